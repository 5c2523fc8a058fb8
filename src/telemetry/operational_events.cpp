#include "telemetry/operational_events.hpp"

#include <algorithm>
#include <atomic>
#include <utility>

#include "core/build_constants.hpp"
#include "core/clock.hpp"
#include "core/codec.hpp"
#include "core/job_kinds.hpp"

namespace operational_events {

Level level_of(Code code) {
  switch (code) {
    case Code::coordinator_unavailable:
    case Code::transport_refreshed:
    case Code::update_failed:
    case Code::media_upload_retry:
    case Code::event_buffer_pressure:
      return Level::warning;
    case Code::job_failed:
    case Code::postgres_failed:
    case Code::control_failed:
    case Code::mongo_failed:
      return Level::error;
    default:
      return Level::info;
  }
}

EventKind kind_of(std::string_view job_kind) {
  static constexpr std::pair<std::string_view, EventKind> kKinds[] = {
      {job_kinds::kSha256, EventKind::sha256},
      {job_kinds::kTextStats, EventKind::text_stats},
      {job_kinds::kImagePreview, EventKind::image_preview},
      {job_kinds::kVideoTranscode, EventKind::video_transcode},
      {job_kinds::kVideoPoster, EventKind::video_poster},
      {job_kinds::kMetricsStore, EventKind::metrics_store},
      {job_kinds::kEventsStore, EventKind::event_store},
      {job_kinds::kEventsQuery, EventKind::event_query},
  };
  for (const auto& [text, kind] : kKinds) {
    if (text == job_kind) return kind;
  }
  return EventKind::other;
}

Event Event::make(Code code) {
  Event event;
  event.id = codec::new_uuid_v4();
  event.occurred_at = timekeeping::system_clock().now_unix();
  event.code = code;
  event.level = level_of(code);
  event.version = std::string(build::kVersion);
  return event;
}

Event Event::job(Code code, std::string_view job_kind,
                 std::optional<std::chrono::nanoseconds> elapsed) {
  Event event = make(code);
  event.kind = kind_of(job_kind);
  if (elapsed) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*elapsed).count();
    event.duration_ms = std::min<std::uint64_t>(
        static_cast<std::uint64_t>(std::max<std::int64_t>(ms, 0)), kMaxDurationMs);
  }
  if (code == Code::job_completed) event.outcome = EventOutcome::succeeded;
  if (code == Code::job_failed) event.outcome = EventOutcome::failed;
  return event;
}

struct Recorder::State {
  std::function<void(Event)> sink;
  std::atomic<bool> reporting{false};
};

Recorder::Recorder() : state_(std::make_shared<State>()) {}

Recorder::Recorder(std::function<void(Event)> sink) : state_(std::make_shared<State>()) {
  state_->sink = std::move(sink);
}

void Recorder::emit(Event event) const {
  if (state_->sink) state_->sink(std::move(event));
}

void Recorder::set_reporting(bool on) const { state_->reporting.store(on); }

bool Recorder::reporting() const { return state_->reporting.load(); }

}  // namespace operational_events
