// Operational events: the structured record of one thing that happened on a worker (start-up,
// readiness, coordinator contact lost and regained, a rebuilt transport, the start and end of a
// job, an update), its wire forms, the upload batch with its reply, and the recorder every worker
// task hands its events to.
//
// Every writer produces one canonical compact JSON text per event: all nine members in declaration
// order, absent ones as null. Readers (JSON text, JSON value, BSON) share one set of rules: the
// object form with keys in any order, or the array of the nine members in order; an enumeration
// as its text or as the one-key object {"warning":null}. Decoding only establishes the shape;
// callers apply `valid` against their own time afterwards.
//
// The Recorder is the worker's sealed event buffer: a private SQLite file beside the worker
// database ("<name>.events.sqlite3") with its own content key, bounded to 50000 events, 32 MiB of
// envelopes and 7 days of age, counting every event it loses. emit never fails its caller: a
// failure becomes a drop, counted in memory until a later commit moves it into the buffer. batch
// and acknowledge serve the single upload task. A recorder whose buffer cannot be opened runs
// disabled and only counts its losses; a recorder built on a sink (tests, observers) hands each
// event to it and buffers nothing.
//
// Events are plain values. A Recorder is a cheap shared handle: copies share one buffer, one
// reporting switch and one drop count, and any thread may use any copy at once. Buffer work is
// serialised by one mutex, held for a whole transaction and never together with another lock;
// an unexpected fault escaping while it is held makes the buffer unusable ("event journal
// unavailable") for the rest of the process. Operations on the buffer block on SQLite: async
// callers run them on the blocking pool.
#pragma once

#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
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
VELNOR_WIRE_ENUM_OBJECT_FORM(Code)

enum class Level { info, warning, error };
VELNOR_WIRE_ENUM(Level, "info", "warning", "error")
VELNOR_WIRE_ENUM_OBJECT_FORM(Level)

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
VELNOR_WIRE_ENUM_OBJECT_FORM(EventKind)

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
VELNOR_WIRE_ENUM_OBJECT_FORM(EventOutcome)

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
VELNOR_WIRE_ENUM_OBJECT_FORM(EventReason)

// Longest duration an event carries: 24 hours.
inline constexpr std::uint64_t kMaxDurationMs = 86400000;
// How far an event may lie behind (7 days) or ahead of (60 s) the time it is checked against.
inline constexpr std::int64_t kMaxAgeSeconds = 604800;
inline constexpr std::int64_t kMaxAheadSeconds = 60;
// Longest canonical text of an accepted event.
inline constexpr std::size_t kMaxEventBytes = 1024;
// Bounds of an upload batch.
inline constexpr std::size_t kMaxBatchEvents = 32;
inline constexpr std::uint32_t kMaxQueuedCount = 50000;
inline constexpr std::size_t kMaxBatchBytes = 32768;
// Loss counters that travel in JSON stay exact in every reader: they saturate at 2^53 - 1.
inline constexpr std::uint64_t kMaxLossCount = 9007199254740991;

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

  // True when the event may be accepted at unix time `now`: a canonical lower-case UUID id,
  // occurred_at within [now - 7 days, now + 60 s], a duration of at most 24 hours, a version of
  // 1 to 32 ASCII letters, digits, "." and "-", and a canonical text of at most 1024 bytes.
  bool valid(std::int64_t now) const;
  // Appends the canonical JSON text to `out`; throws only when `out` cannot grow.
  void write_json(std::string& out) const;
  // The JSON value form: the nine members in canonical order and with canonical values.
  boost::json::value to_value() const;

  // Decoders; each throws json::DecodeError and never yields a partial event. Text may be
  // followed only by white space, and its errors carry line and column.
  static Event from_json(std::string_view text);
  static Event from_value(const boost::json::value& value);
  static Event from_bson(std::span<const std::uint8_t> document);
  // As from_json, the message also led by the path of the member that failed.
  static Event read_json(std::string_view text);

  friend bool operator==(const Event&, const Event&) = default;
};
BOOST_DESCRIBE_STRUCT(Event, (),
                      (id, occurred_at, code, level, kind, outcome, reason, duration_ms, version))

// The body of a worker's event upload: up to 32 buffered events with the state of the buffer they
// came from. A batch without events still reports the counters.
struct Batch {
  std::string node_id;
  // Oldest first, as they entered the buffer.
  std::vector<Event> events;
  // Events the buffer lost in total (refused, evicted, expired before upload).
  std::uint64_t dropped_count = 0;
  // Events the buffer still holds.
  std::uint32_t queued_count = 0;
  // False when the worker runs without its buffer; then no events and nothing queued.
  bool buffer_available = true;

  // True when the coordinator may accept the batch at unix time `now`: a valid node id, counters
  // and event count within bounds, no events or backlog without a buffer, every event valid at
  // `now`, distinct event ids, and a JSON text of at most 32768 bytes.
  bool valid(std::int64_t now) const;
  // Appends the compact JSON text (events in their canonical text) to `out`.
  void write_json(std::string& out) const;
  // Strict reader: the five keys in any order (buffer_available may be left out and then is
  // true) or the five values as an array; errors led by the path of the member that failed.
  static Batch read_json(std::string_view text);

  friend bool operator==(const Batch&, const Batch&) = default;
};
BOOST_DESCRIBE_STRUCT(Batch, (), (node_id, events, dropped_count, queued_count, buffer_available))
constexpr json::Options json_options(const Batch*) { return {.defaulted = "buffer_available"}; }

// The coordinator's reply to an upload: the ids of the events it keeps, which the worker may then
// delete from its buffer.
struct Ack {
  std::vector<std::string> acknowledged_ids;

  // Appends the compact JSON text to `out`.
  void write_json(std::string& out) const;
  // Strict reader: the object with exactly the one key, or the one-element array holding the list.
  static Ack read_json(std::string_view text);
};
BOOST_DESCRIBE_STRUCT(Ack, (), (acknowledged_ids))

// The level an event of `code` is created with.
Level level_of(Code code);
// The event kind of a job kind; `other` for anything not listed (command capabilities).
EventKind kind_of(std::string_view job_kind);

// Bounds of the worker's event buffer.
inline constexpr std::int64_t kMaxBufferedEvents = 50000;
inline constexpr std::int64_t kMaxBufferedBytes = 33554432;
// Envelope bytes one upload batch carries at most.
inline constexpr std::size_t kMaxBatchEnvelopeBytes = 31744;
// How long the buffer waits for another connection's lock.
inline constexpr std::chrono::milliseconds kBufferBusyTimeout{2000};

class Recorder {
 public:
  // The disabled recorder: every event is dropped and counted.
  Recorder();
  // A recorder that hands every event to `sink` and buffers nothing; the sink must not throw and
  // may be called from any thread at once.
  explicit Recorder(std::function<void(Event)> sink);

  // Opens or creates the buffer at `path` in a private directory: takes its lock, creates the
  // file 0600, sets up the schema and counters, opens the buffer's own content key, seals rows an
  // older version kept in plain text and compacts once. `clock` must outlive the recorder.
  static Recorder open(const std::filesystem::path& path,
                       const timekeeping::Clock& clock = timekeeping::system_clock());
  // As open; on any failure prints "operational event buffer unavailable; compute remains
  // enabled" and answers a disabled recorder. Never fails.
  static Recorder open_or_disabled(const std::filesystem::path& path,
                                   const timekeeping::Clock& clock = timekeeping::system_clock());

  // Records one event; never fails. An event that cannot be buffered counts as a drop.
  void emit(Event event) const;

  // The next upload batch for `node_id`: the oldest events (at most 32 and 31744 envelope bytes)
  // with the buffer's counters. Removes only expired events and rows that no longer open, both
  // counted as dropped. A disabled recorder answers its drop count with buffer_available false.
  Batch batch(std::string_view node_id) const;

  // Deletes the events of `batch` that `ids` names, all or none. Ids not in the batch, repeated,
  // or more than the batch holds fail with "event acknowledgment mismatch" and delete nothing.
  void acknowledge(const Batch& batch, const std::vector<std::string>& ids) const;

  // The event-reporting switch that the heartbeat sets from the coordinator's reply; the recorder
  // itself never looks at it.
  void set_reporting(bool on) const;
  bool reporting() const;

  // True when the recorder has a buffer (opened, not disabled and not a sink).
  bool buffered() const;

 private:
  struct State;
  explicit Recorder(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

}  // namespace operational_events
