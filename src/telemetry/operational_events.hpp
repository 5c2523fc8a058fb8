// Operational events: the structured record of one thing that happened on a worker (start-up,
// readiness, coordinator contact lost and regained, a rebuilt transport, the start and end of a
// job, an update) and the recorder every worker task hands its events to.
//
// The sealed event buffer and its upload are not part of this build. A Recorder either drops
// every event (the disabled recorder, what the worker runs with until the buffer exists) or hands
// each event to the sink it was built with. Emitting never fails and never blocks for long.
//
// Events are plain values. A Recorder is a cheap shared handle: copies share one sink and one
// reporting switch, and any thread may use any copy at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace operational_events {

enum class Code {
  worker_started,
  worker_ready,
  coordinator_unavailable,
  coordinator_reconnected,
  transport_refreshed,
  job_started,
  job_completed,
  job_failed,
  update_activated,
  update_failed,
  media_upload_retry,
  postgres_discovered,
  postgres_granted,
  postgres_ready,
  postgres_failed,
  control_requested,
  control_executing,
  control_failed,
  mongo_ready,
  mongo_failed,
  event_buffer_pressure,
};
VELNOR_WIRE_ENUM(Code, "worker_started", "worker_ready", "coordinator_unavailable",
                 "coordinator_reconnected", "transport_refreshed", "job_started", "job_completed",
                 "job_failed", "update_activated", "update_failed", "media_upload_retry",
                 "postgres_discovered", "postgres_granted", "postgres_ready", "postgres_failed",
                 "control_requested", "control_executing", "control_failed", "mongo_ready",
                 "mongo_failed", "event_buffer_pressure")

enum class Level { info, warning, error };
VELNOR_WIRE_ENUM(Level, "info", "warning", "error")

enum class EventKind {
  sha256,
  text_stats,
  image_preview,
  video_transcode,
  video_poster,
  metrics_store,
  event_store,
  event_query,
  other,
};
VELNOR_WIRE_ENUM(EventKind, "sha256", "text_stats", "image_preview", "video_transcode",
                 "video_poster", "metrics_store", "event_store", "event_query", "other")

enum class EventOutcome {
  succeeded,
  failed,
  unavailable,
  denied,
  timeout,
  retrying,
  cancelled,
  suppressed
};
VELNOR_WIRE_ENUM(EventOutcome, "succeeded", "failed", "unavailable", "denied", "timeout",
                 "retrying", "cancelled", "suppressed")

enum class EventReason {
  authentication,
  tls_trust,
  permission,
  unavailable,
  expired,
  fenced,
  limit,
  storage,
  unknown
};
VELNOR_WIRE_ENUM(EventReason, "authentication", "tls_trust", "permission", "unavailable", "expired",
                 "fenced", "limit", "storage", "unknown")

// Longest duration an event carries: 24 hours.
inline constexpr std::uint64_t kMaxDurationMs = 86400000;

struct Event {
  std::string id;
  std::int64_t occurred_at = 0;
  Code code = Code::worker_started;
  Level level = Level::info;
  std::optional<EventKind> kind;
  std::optional<EventOutcome> outcome;
  std::optional<EventReason> reason;
  std::optional<std::uint64_t> duration_ms;
  std::string version;

  // A new event of `code` now: a random version-4 id, the code's level, this program's version.
  static Event make(Code code);
  // A job event: `code` with the event kind of `job_kind`, the outcome of a completed or failed
  // job, and `elapsed` in whole milliseconds (capped at 24 hours) when given.
  static Event job(Code code, std::string_view job_kind,
                   std::optional<std::chrono::nanoseconds> elapsed);
};
BOOST_DESCRIBE_STRUCT(Event, (),
                      (id, occurred_at, code, level, kind, outcome, reason, duration_ms, version))

// The level an event of `code` is created with.
Level level_of(Code code);
// The event kind of a job kind; `other` for anything not listed (command capabilities).
EventKind kind_of(std::string_view job_kind);

class Recorder {
 public:
  // The disabled recorder: every event is dropped.
  Recorder();
  // A recorder that hands every event to `sink`; the sink must not throw and may be called from
  // any thread at once.
  explicit Recorder(std::function<void(Event)> sink);

  // Records one event; never fails.
  void emit(Event event) const;
  // The event-reporting switch that the heartbeat sets from the coordinator's reply.
  void set_reporting(bool on) const;
  bool reporting() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace operational_events
