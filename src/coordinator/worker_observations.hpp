// The history of one worker for an operator (POST /v1/worker-observations): its per-minute
// statistics or its operational events over the last hour, day or week. The full history lives
// with the designated storage node, which the coordinator asks through `events.query.v1` jobs;
// the route never waits for it. Each call either serves a result the storage node returned for the
// same question at most 30 s after it was asked, or queues the question (at most one per distinct
// question, at most 64 questions in the cache `worker_queries`) and answers at once with the
// coordinator's own data, marked "pending" or "unavailable". The client polls until "ready".
//
// A result from the storage node is checked against the question with fixed bounds and rendered
// before it is kept; a result breaking any rule is refused (400) and kept nowhere. Questions live
// at most 120 s, with their jobs.
//
// The route itself, coordinator::worker_observations::query, lives in
// worker_observations_route.hpp: it reaps before it answers, and the reaping runs maintain() of
// this module, so the route sits above the upkeep and this module below it.
//
// Every function here takes the caller's connection inside its transaction, with the lock held.
// Database failures are sqlite::Error unless noted.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "coordinator/api_error.hpp"
#include "core/json.hpp"
#include "core/sqlite.hpp"
#include "protocol/job_protocol.hpp"
#include "protocol/wire_enums.hpp"
#include "telemetry/worker_observations_protocol.hpp"

namespace timekeeping {
class Clock;
}

namespace coordinator {

class Coordinator;

namespace store {
struct WorkerQuery;
}

namespace worker_observations {

// The one refusal of a bad question or a bad result.
inline constexpr std::string_view kInvalid = "invalid worker history request or result";

// Events on one page, and samples in one statistics result.
inline constexpr std::size_t kPageEvents = 100;
inline constexpr std::size_t kMaxSamples = 1440;
// The rows of a local events page and one more, latest arrival first: ?1 node, ?2 start of the
// window, ?3 the bound below which a page's `seq` lie (the benchmark runs it as the route's
// reference).
inline constexpr std::string_view kLocalEvents =
    "SELECT seq,received,payload FROM operational_events WHERE node_id=?1 AND received>=?2 AND "
    "seq<?3 ORDER BY seq DESC LIMIT 101";
// Longest compact text of a storage node's result.
inline constexpr std::size_t kMaxResultBytes = 262144;
// Most questions the cache holds.
inline constexpr std::int64_t kMaxQueries = 64;
// Ages of a cached question: a result is served until 30 s after the question was asked, a
// pending question is waited for 60 s, a failure answered for 5 s; every question ends at 120 s.
inline constexpr std::int64_t kReadySeconds = 30;
inline constexpr std::int64_t kPendingSeconds = 60;
inline constexpr std::int64_t kFailureSeconds = 5;
inline constexpr std::int64_t kQueryLifetimeSeconds = 120;

// The body of the route: the worker, the window, the view, and for further `logs` pages the
// `next_cursor` of the page before ("c-" pages of the coordinator's copies, "m-" pages of the
// storage node's history).
struct Request {
  std::string node_id;
  wire::HistoryRange range = wire::HistoryRange::hour;
  wire::HistoryView view = wire::HistoryView::stats;
  std::optional<std::string> cursor;
};
BOOST_DESCRIBE_STRUCT(Request, (), (node_id, range, view, cursor))

// Applies the storage node's outcome of a history query job: an error marks the question failed,
// a result passing every rule becomes its page. 409 "stale worker history query" when the question
// is no longer pending, 400 kInvalid for a refused result; nothing changes on a refusal.
void finish(sqlite::Database& db, const Completion& report);

// A history page as its compact JSON text (json::serialize's form of the page object).
struct PageText {
  std::string text;
  // True when the page's "samples" is an array holding at least one sample.
  bool has_samples = false;
};

// The page of the coordinator's own data at `now`: the last hour of samples for `stats`, a page of
// the stored event copies, latest arrival first, for `logs`. A stored copy in the canonical text is
// checked and written into the page without being built as a value. Throws ApiError 400 kInvalid
// for a bad "c-" cursor or a stored event that no longer decodes, 500 "database unavailable".
PageText fallback(sqlite::Database& db, const Request& request, std::int64_t now);

// True when the designated storage node is the configured metrics node, may take `kind` by the
// configuration and by its last heartbeat, and heartbeated within 30 s.
bool available(const Coordinator& state, sqlite::Database& db, std::string_view kind);

// The cache upkeep, in its own savepoint: questions asked more than 120 s ago go with their jobs;
// pending questions whose job failed become failed.
void maintain(sqlite::Database& db, const timekeeping::Clock& clock);

// The event object of a page.
boost::json::object render_event(const worker_observations_protocol::ReceivedEvent& received);

// Throws the one refusal of a bad question or a bad result: 400 kInvalid.
[[noreturn]] void refuse();

// Runs a database step of the route or of a result's intake; an sqlite::Error from it becomes
// 500 "database unavailable".
template <class F>
decltype(auto) database(F&& fn) {
  try {
    return fn();
  } catch (const sqlite::Error&) {
    throw ApiError(500, "database unavailable", std::current_exception());
  }
}

// True for null or a whole number from 0 to 2^53 - 1 (minus zero included).
bool whole_or_null(const boost::json::value& value);

// True for 1 to `longest` bytes, each an ASCII letter, digit, "-", ":" or "_": the syntax of every
// cursor, the route's and the storage node's.
bool cursor_text(std::string_view text, std::size_t longest);

// True for a storage node's continuation text: 1 to 254 ASCII letters, digits, "-", ":" or "_".
bool valid_cursor(std::string_view text);

// The storage node's continuation text of an "m-" cursor.
std::string_view storage_cursor(std::string_view cursor);

// The cache key: the compact JSON array [node, range, view, cursor or null].
std::string cache_key(const Request& request);

// True when a cursor is present, at least 2 bytes long and begins with `prefix`.
bool cursor_starts_with(const std::optional<std::string>& cursor, std::string_view prefix);

// True when a cursor is present and begins with "c-".
bool is_local_cursor(const std::optional<std::string>& cursor);
// True for a pending cached question asked at most 60 s before `now`.
bool is_pending_recent(const std::optional<store::WorkerQuery>& row, std::int64_t now);
// True for a failed cached question asked less than 5 s before `now`.
bool is_recent_failure(const std::optional<store::WorkerQuery>& row, std::int64_t now);

}  // namespace worker_observations
}  // namespace coordinator
