#include "telemetry/operational_events.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <utility>

#include "core/build_constants.hpp"
#include "core/clock.hpp"
#include "core/codec.hpp"
#include "core/config.hpp"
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

namespace {

// `now` + `offset`, held at the ends of the signed 64-bit range instead of wrapping.
std::int64_t saturating_add(std::int64_t now, std::int64_t offset) {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(now, offset, &sum)) return sum;
  return offset < 0 ? std::numeric_limits<std::int64_t>::min()
                    : std::numeric_limits<std::int64_t>::max();
}

bool valid_version(std::string_view version) {
  if (version.empty() || version.size() > 32) return false;
  return std::all_of(version.begin(), version.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
           ch == '.' || ch == '-';
  });
}

// The written text of a record is at most `limit` bytes; a writer that fails counts as too long.
template <class Record>
bool text_within(const Record& record, std::size_t limit) {
  try {
    std::string text;
    text.reserve(128);
    record.write_json(text);
    return text.size() <= limit;
  } catch (...) {
    return false;
  }
}

}  // namespace

bool Event::valid(std::int64_t now) const {
  if (!codec::is_canonical_uuid(id)) return false;
  if (occurred_at < saturating_add(now, -kMaxAgeSeconds) ||
      occurred_at > saturating_add(now, kMaxAheadSeconds)) {
    return false;
  }
  if (duration_ms && *duration_ms > kMaxDurationMs) return false;
  if (!valid_version(version)) return false;
  return text_within(*this, kMaxEventBytes);
}

void Event::write_json(std::string& out) const { json::append_text(out, *this); }

boost::json::value Event::to_value() const { return json::to_value(*this); }

Event Event::from_json(std::string_view text) { return json::from_text<Event>(text); }

Event Event::from_value(const boost::json::value& value) { return json::from_value<Event>(value); }

Event Event::from_bson(std::span<const std::uint8_t> document) {
  return json::from_bson<Event>(document);
}

Event Event::read_json(std::string_view text) { return json::from_text_with_path<Event>(text); }

bool Batch::valid(std::int64_t now) const {
  if (!config::valid_identifier(node_id)) return false;
  if (dropped_count > kMaxLossCount || queued_count > kMaxQueuedCount ||
      events.size() > kMaxBatchEvents) {
    return false;
  }
  if (!buffer_available && (!events.empty() || queued_count != 0)) return false;
  for (const Event& event : events) {
    if (!event.valid(now)) return false;
  }
  for (std::size_t i = 0; i < events.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (events[j].id == events[i].id) return false;
    }
  }
  return text_within(*this, kMaxBatchBytes);
}

void Batch::write_json(std::string& out) const { json::append_text(out, *this); }

Batch Batch::read_json(std::string_view text) { return json::from_text_with_path<Batch>(text); }

void Ack::write_json(std::string& out) const { json::append_text(out, *this); }

Ack Ack::read_json(std::string_view text) { return json::from_text<Ack>(text); }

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
