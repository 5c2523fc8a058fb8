/*
 * Checks the answers of a storage node to worker history questions, and serves pages from the
 * coordinator's own tables as a fallback. finish() matches an answer to its pending row in
 * `worker_queries`, rebuilds the page from checked values and stores its text; a refused answer
 * writes nothing. fallback() makes a page of the same shape from local samples or stored events.
 * The cursor prefix tells the two sources apart: "m-" comes from a storage node, "c-" from the
 * local event table. maintain() ages the questions out and fails those whose job failed.
 */
#include "coordinator/worker_observations.hpp"

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/string.hpp>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "coordinator/api_error.hpp"
#include "coordinator/coordinator.hpp"
#include "coordinator/coordinator_config.hpp"
#include "coordinator/job_table.hpp"
#include "coordinator/metrics_control.hpp"
#include "coordinator/store.hpp"
#include "core/build_constants.hpp"
#include "core/clock.hpp"
#include "protocol/job_protocol.hpp"
#include "core/rfc3339.hpp"
#include "core/sqlite.hpp"
#include "telemetry/operational_events.hpp"

namespace coordinator::worker_observations {
namespace {

using worker_observations_protocol::QueryRequest;
using worker_observations_protocol::ReceivedEvent;

constexpr std::string_view kStale = "stale worker history query";
// 2^53 - 1: up to here a double holds every whole number exactly, so a count reads the same as
// integer or as double.
constexpr std::int64_t kMaxWhole = 9007199254740991;
// How far a sample may lie before the window and after it.
constexpr std::int64_t kSampleLeadSeconds = 300;
// With a window from 1000 to 4600, samples from 700 to 4605 are accepted.
constexpr std::int64_t kSampleLagSeconds = 5;
constexpr double kMaxPercent = 100;
// 24 hours in milliseconds: 24 * 3600 * 1000.
constexpr double kMaxDurationMs = 86400000;
// With the "m-" that logs_page() puts in front, the longest cursor handed out has 256 bytes.
constexpr std::size_t kMaxStorageCursorBytes = 254;

// The status test makes an answer count once: after the row turns ready or failed, a repeated
// completion finds nothing here.
constexpr std::string_view kPendingPayload =
    "SELECT payload FROM worker_queries WHERE id=?1 AND status='pending'";
constexpr std::string_view kMarkFailed = "UPDATE worker_queries SET status='failed' WHERE id=?1";
constexpr std::string_view kMarkReady =
    "UPDATE worker_queries SET status='ready',result=?1 WHERE id=?2";
constexpr std::string_view kStorageNode = "SELECT last_seen,capabilities FROM nodes WHERE id=?1";
constexpr std::string_view kPurgeQueries = "DELETE FROM worker_queries WHERE created<?1";
// Each pending question looks its own job up by id; no walk over every failed job. Only the
// questions change, so the statement stays with them.
constexpr std::string_view kFailOrphaned =
    "UPDATE worker_queries SET status='failed' WHERE status='pending' AND EXISTS(SELECT 1 FROM "
    "jobs WHERE jobs.id=worker_queries.id AND jobs.status='failed')";

bool cursor_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == ':' || c == '_';
}

// Builds the four members that every page has, in a fixed order. local_events() writes the same
// members by hand, so a change here must be made there too.
boost::json::object page(boost::json::value samples, boost::json::value totals,
                         boost::json::array events, boost::json::value next_cursor) {
  boost::json::object out;
  out["samples"] = std::move(samples);
  out["totals"] = std::move(totals);
  out["events"] = std::move(events);
  out["next_cursor"] = std::move(next_cursor);
  return out;
}

// A JSON number as a double, or nullopt for anything else.
std::optional<double> number(const boost::json::value& value) {
  if (value.is_int64()) return static_cast<double>(value.get_int64());
  if (value.is_uint64()) return static_cast<double>(value.get_uint64());
  if (value.is_double()) return value.get_double();
  return std::nullopt;
}

// A whole number (not null) as an integer.
std::optional<std::int64_t> whole(const boost::json::value& value) {
  // The parser may deliver the same count as signed, unsigned or double, so 7 and 7.0 both give 7.
  // Negative, fractional and too large numbers give nullopt.
  if (value.is_int64()) {
    const std::int64_t n = value.get_int64();
    if (n < 0 || n > kMaxWhole) return std::nullopt;
    return n;
  }
  if (value.is_uint64()) {
    if (value.get_uint64() > static_cast<std::uint64_t>(kMaxWhole)) return std::nullopt;
    return static_cast<std::int64_t>(value.get_uint64());
  }
  if (value.is_double()) {
    const double d = value.get_double();
    // Minus zero compares equal to zero and passes.
    if (!(d >= 0) || d > static_cast<double>(kMaxWhole) || std::trunc(d) != d) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

// null, or a number from 0 to `most`.
bool bounded_or_null(const boost::json::value& value, double most) {
  if (value.is_null()) return true;
  const std::optional<double> n = number(value);
  return n && *n >= 0 && *n <= most;
}

// The member `key`, with a missing one read as null.
const boost::json::value& member(const boost::json::object& object, std::string_view key) {
  // Static, so that the returned reference stays valid after the call.
  static const boost::json::value kNull;
  const boost::json::value* found = object.if_contains(key);
  return found != nullptr ? *found : kNull;
}

// Rebuilds one sample from its known members, so that anything else in the entry is dropped.
// `previous` carries the time of the sample before it across calls, and stays unset until the
// first sample has passed its time check.
boost::json::object render_sample(const boost::json::value& entry, std::int64_t from,
                                  std::int64_t until, std::optional<std::int64_t>& previous) {
  const boost::json::object* sample = entry.if_object();
  if (sample == nullptr) refuse();
  const boost::json::string* at_text = member(*sample, "at").if_string();
  if (at_text == nullptr) refuse();
  const std::optional<std::int64_t> at = timekeeping::parse_rfc3339(*at_text);
  // Times must rise strictly: a duplicate or an earlier time refuses the whole answer, not just
  // this sample.
  if (!at || *at < from - kSampleLeadSeconds || *at > until + kSampleLagSeconds ||
      (previous && *at <= *previous)) {
    refuse();
  }
  previous = at;
  boost::json::object out;
  out["at"] = iso(*at);
  for (std::string_view key : {"active_jobs", "completed_jobs", "failed_jobs"}) {
    const std::optional<std::int64_t> count = whole(member(*sample, key));
    // Counts are required, so null is refused here; the readings below may be null.
    if (!count) refuse();
    out[key] = *count;
  }
  for (std::string_view key : {"cpu_percent", "memory_percent"}) {
    const boost::json::value& reading = member(*sample, key);
    if (!bounded_or_null(reading, kMaxPercent)) refuse();
    // The value is copied as it came, so an integer reading stays an integer in the page.
    out[key] = reading;
  }
  return out;
}

// Rebuilds the totals from their known members. Each number may be null or missing and is then
// written as null, but the scope and the method must be present with an expected text.
boost::json::object render_totals(const boost::json::value& value) {
  const boost::json::object* totals = value.if_object();
  if (totals == nullptr) refuse();
  boost::json::object out;
  for (std::string_view key : {"completed_jobs", "failed_jobs", "job_count"}) {
    const boost::json::value& count = member(*totals, key);
    if (!whole_or_null(count)) refuse();
    // Writes the count as an integer even when it came as a double: 3.0 is stored as 3.
    out[key] = count.is_null() ? boost::json::value(nullptr) : boost::json::value(*whole(count));
  }
  for (std::string_view key : {"mean_duration_ms", "p95_duration_ms"}) {
    const boost::json::value& duration = member(*totals, key);
    if (!bounded_or_null(duration, kMaxDurationMs)) refuse();
    out[key] = duration;
  }
  const boost::json::string* scope = member(*totals, "duration_scope").if_string();
  if (scope == nullptr || *scope != "worker_attempts") refuse();
  out["duration_scope"] = "worker_attempts";
  const boost::json::string* method = member(*totals, "percentile_method").if_string();
  if (method == nullptr || (*method != "approximate" && *method != "unavailable")) refuse();
  out["percentile_method"] = *method;
  // An unavailable percentile must not come with a value. The test reads the member that the loop
  // above has set, so it has to stay after that loop.
  if (*method == "unavailable" && !out["p95_duration_ms"].is_null()) refuse();
  return out;
}

boost::json::object stats_page(const boost::json::object& result, std::int64_t from,
                               std::int64_t until) {
  const boost::json::array* samples = member(result, "samples").if_array();
  if (samples == nullptr || samples->size() > kMaxSamples) refuse();
  boost::json::array rendered;
  // Shared by all calls in the loop; resetting it per entry would lose the check that times rise.
  std::optional<std::int64_t> previous;
  for (const boost::json::value& entry : *samples) {
    rendered.push_back(render_sample(entry, from, until, previous));
  }
  return page(std::move(rendered), render_totals(member(result, "totals")), {}, nullptr);
}

// Checks a page of events against the question asked and renders it. One bad event refuses the
// whole page, so a reader never gets a page with silent gaps.
boost::json::object logs_page(const boost::json::object& result, const QueryRequest& asked) {
  const boost::json::array* events = member(result, "events").if_array();
  if (events == nullptr || events->size() > kPageEvents) refuse();
  boost::json::array rendered;
  std::unordered_set<std::string> seen;
  for (const boost::json::value& entry : *events) {
    ReceivedEvent received;
    try {
      // A decoding failure is the sender's fault, so it is turned into the same 400 as the other
      // checks.
      received = ReceivedEvent::from_value(entry);
    } catch (const errors::Error&) {
      refuse();
    }
    // An id may occur once per page, and node and receipt time must fit the question, both ends of
    // the window included. The event itself is judged at the time it was received, not at the
    // present time.
    if (!seen.insert(received.event.id).second || received.node_id != asked.node_id ||
        received.received_at < asked.from || received.received_at > asked.until ||
        !received.event.valid(received.received_at)) {
      refuse();
    }
    rendered.push_back(render_event(received));
  }
  boost::json::value next = nullptr;
  const boost::json::value& cursor = member(result, "next_cursor");
  if (!cursor.is_null()) {
    const boost::json::string* text = cursor.if_string();
    if (text == nullptr || !valid_cursor(*text)) refuse();
    // The prefix marks the cursor as the storage node's; storage_cursor() takes it off again
    // before the cursor goes back.
    next = "m-" + std::string(*text);
  }
  return page(boost::json::array(), nullptr, std::move(rendered), std::move(next));
}

// The upper bound of a "c-" cursor: a decimal 64-bit integer above 0 after the prefix, with one
// optional sign.
std::int64_t local_bound(std::string_view cursor) {
  // The caller has already found the "c-" prefix, so two bytes can be cut. "c-42" and "c-+42" give
  // 42; "c-", "c-0", "c--5" and "c-4x" are refused.
  std::string_view digits = cursor.substr(2);
  bool negative = false;
  // The sign is taken off by hand because std::from_chars accepts no plus.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    refuse();
  }
  std::int64_t bound = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), bound);
  // A number above the 64-bit range comes back as an error from std::from_chars and is refused
  // here as well.
  if (error != std::errc() || end != digits.data() + digits.size() || negative || bound <= 0) {
    refuse();
  }
  return bound;
}

// Reads the text Event::write_json makes, in place: the nine members in their order without white
// space, every text of printable ASCII without escapes, numbers as plain integers. Anything else,
// though it may still be an event, is left to the full decoder.
class CanonicalEvent {
 public:
  // Keeps a view, not a copy: the text must outlive this object and the members read from it.
  explicit CanonicalEvent(std::string_view text) : rest_(text) {}

  // True when the whole text is in the canonical form; the members are then set.
  bool read() {
    // Each step consumes its piece from the front of rest_, and the first mismatch ends the chain.
    // After false, some members may already be set and must not be used. The final empty() refuses
    // trailing bytes.
    return literal(R"({"id":)") && text(id) && literal(R"(,"occurred_at":)") &&
           integer(occurred_at) && literal(R"(,"code":)") && name<operational_events::Code>(code) &&
           literal(R"(,"level":)") && name<operational_events::Level>(level) &&
           literal(R"(,"kind":)") && name_or_null<operational_events::EventKind>(kind) &&
           literal(R"(,"outcome":)") && name_or_null<operational_events::EventOutcome>(outcome) &&
           literal(R"(,"reason":)") && name_or_null<operational_events::EventReason>(reason) &&
           literal(R"(,"duration_ms":)") && duration_or_null() && literal(R"(,"version":)") &&
           text(version) && literal("}") && rest_.empty();
  }

  // Views into the payload, without the surrounding quotes.
  std::string_view id;
  std::int64_t occurred_at = 0;
  std::string_view code;
  std::string_view level;
  // Absent members hold "null" as written; names their text without quotes.
  std::string_view kind;
  std::string_view outcome;
  std::string_view reason;
  std::string_view duration_ms;
  std::string_view version;

 private:
  // Consumes the expected bytes or nothing, so a caller can try "null" first and then another
  // form.
  bool literal(std::string_view expected) {
    if (!rest_.starts_with(expected)) return false;
    rest_.remove_prefix(expected.size());
    return true;
  }

  // A text that the writer copies as it stands: no byte needs escaping or UTF-8 checking.
  bool text(std::string_view& out) {
    if (rest_.empty() || rest_.front() != '"') return false;
    for (std::size_t i = 1; i < rest_.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(rest_[i]);
      if (c == '"') {
        out = rest_.substr(1, i - 1);
        rest_.remove_prefix(i + 1);
        return true;
      }
      // Any byte that JSON would escape, or that is not ASCII, ends the fast path. Because of
      // this, the text can later be copied between quotes unchanged.
      if (c < 0x20 || c > 0x7e || c == '\\') return false;
    }
    return false;
  }

  // Digits without a leading zero (a lone 0 aside), after an optional minus for `signed_value`.
  std::string_view digits(bool signed_value) {
    // `first` is the index of the first digit: 0, or 1 after a minus.
    std::size_t length = signed_value && !rest_.empty() && rest_.front() == '-' ? 1 : 0;
    const std::size_t first = length;
    while (length < rest_.size() && rest_[length] >= '0' && rest_[length] <= '9') ++length;
    // Refuses no digits at all, a leading zero as in "07", and a zero after a minus as in "-0" or
    // "-05"; a lone "0" passes. Nothing is consumed on refusal.
    if (length == first || (rest_[first] == '0' && (length > first + 1 || first == 1))) return {};
    const std::string_view found = rest_.substr(0, length);
    rest_.remove_prefix(length);
    return found;
  }

  bool integer(std::int64_t& out) {
    const std::string_view found = digits(true);
    if (found.empty()) return false;
    const auto [end, error] = std::from_chars(found.data(), found.data() + found.size(), out);
    // The lowest value has no positive twin; the full decoder judges it.
    return error == std::errc() && end == found.data() + found.size() &&
           out != std::numeric_limits<std::int64_t>::min();
  }

  // Keeps the digits as text, since they are copied to the output as they stand. The conversion
  // serves as a range check: a number beyond 64 bits goes to the full decoder.
  bool duration_or_null() {
    if (literal("null")) {
      duration_ms = "null";
      return true;
    }
    duration_ms = digits(false);
    std::uint64_t value = 0;
    const auto [end, error] =
        std::from_chars(duration_ms.data(), duration_ms.data() + duration_ms.size(), value);
    return !duration_ms.empty() && error == std::errc() &&
           end == duration_ms.data() + duration_ms.size();
  }

  template <class Enum>
  bool name(std::string_view& out) {
    if (!text(out)) return false;
    // The null pointer carries just the enum type that selects the list of names. A name outside
    // the list leaves the fast path.
    const auto names = json_enum_texts(static_cast<const Enum*>(nullptr));
    return std::find(names.begin(), names.end(), out) != names.end();
  }

  template <class Enum>
  bool name_or_null(std::string_view& out) {
    if (literal("null")) {
      // The bare word stands for an absent value; write_quoted_or_null() recognises it and leaves
      // the quotes off.
      out = "null";
      return true;
    }
    return name<Enum>(out);
  }

  std::string_view rest_;
};

// The last time written, kept because neighbouring rows mostly share their seconds.
class IsoText {
 public:
  // The reference stays good until the next call with a different time, which overwrites the text.
  // `written_` is needed because 0 is a real time and cannot mark an empty cache.
  const std::string& of(std::int64_t unix_seconds) {
    if (!written_ || unix_seconds != seconds_) {
      text_ = iso(unix_seconds);
      seconds_ = unix_seconds;
      written_ = true;
    }
    return text_;
  }

 private:
  bool written_ = false;
  std::int64_t seconds_ = 0;
  std::string text_;
};

void write_quoted_or_null(std::string& out, std::string_view name) {
  if (name == "null") {
    out += name;
  } else {
    out += '"';
    out += name;
    out += '"';
  }
}

// Appends the event object of a stored copy received at `received`: straight from the stored text
// when it is canonical, else through the full decoder and render_event; 400 kInvalid when the text
// does not decode.
void write_stored_event(std::string& out, std::int64_t received, std::string_view payload,
                        IsoText& occurred_text, IsoText& received_text) {
  // Reading the whole text comes before any output, so falling back to the full decoder leaves
  // nothing half written in `out`.
  CanonicalEvent event(payload);
  if (!event.read()) {
    // Only the event and its receipt time are filled in, which is all that render_event() reads.
    ReceivedEvent decoded{{}, received, {}};
    try {
      decoded.event = operational_events::Event::from_json(payload);
    } catch (const errors::Error&) {
      refuse();
    }
    json::write_value(out, render_event(decoded));
    return;
  }
  // The members of render_event, written as json::write_value writes them.
  out += R"({"id":")";
  out += event.id;
  out += R"(","at":")";
  // The two times have a cache each; with a shared one, the alternating calls would keep
  // overwriting the text.
  out += occurred_text.of(event.occurred_at);
  out += R"(","received_at":")";
  out += received_text.of(received);
  out += R"(","code":")";
  out += event.code;
  out += R"(","level":")";
  out += event.level;
  out += R"(","kind":)";
  write_quoted_or_null(out, event.kind);
  out += R"(,"outcome":)";
  write_quoted_or_null(out, event.outcome);
  out += R"(,"reason":)";
  write_quoted_or_null(out, event.reason);
  out += R"(,"duration_ms":)";
  out += event.duration_ms;
  out += R"(,"version":")";
  out += event.version;
  out += R"("})";
}

// Serves one page of the node's stored events. Reading takes place inside database(); the page
// text is built afterwards from copied rows, so a payload that does not decode ends as a 400 and
// not as a database failure.
PageText local_events(sqlite::Database& db, const Request& request, std::int64_t now) {
  // Without a cursor the bound is the largest integer, so the first page has no upper limit.
  std::int64_t bound = std::numeric_limits<std::int64_t>::max();
  if (request.cursor) {
    // A storage node's cursor has no local page.
    if (!is_local_cursor(request.cursor)) {
      return {json::serialize(page(boost::json::array(), nullptr, {}, nullptr)), false};
    }
    bound = local_bound(*request.cursor);
  }
  struct Row {
    std::int64_t seq;
    std::int64_t received;
    std::string payload;
  };
  std::vector<Row> rows = database([&] {
    std::vector<Row> read;
    // Room for one row beyond a full page: that extra row is how the code below learns that more
    // events follow.
    read.reserve(kPageEvents + 1);
    sqlite::Statement select = db.prepare(kLocalEvents);
    for (bool more = select.query(request.node_id, now - wire::range_seconds(request.range), bound);
         more; more = select.step()) {
      read.push_back({select.column<std::int64_t>(0), select.column<std::int64_t>(1),
                      select.column<std::string>(2)});
    }
    return read;
  });
  const bool further = rows.size() > kPageEvents;
  // The extra row is dropped before the cursor is made, so the cursor names the last event shown
  // and the dropped one can appear on the next page.
  if (further) rows.resize(kPageEvents);
  // The page as json::serialize writes it: the stored texts are spliced in, never built as values.
  std::string text = R"({"samples":[],"totals":null,"events":[)";
  std::size_t payload_bytes = 0;
  for (const Row& row : rows) payload_bytes += row.payload.size();
  // An estimate that spares most reallocations: the stored texts plus 64 bytes for each event and
  // 64 for the page's end. A wrong estimate costs time, not correctness.
  text.reserve(text.size() + payload_bytes + rows.size() * 64 + 64);
  IsoText occurred_text;
  IsoText received_text;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i != 0) text += ',';
    write_stored_event(text, rows[i].received, rows[i].payload, occurred_text, received_text);
  }
  text += R"(],"next_cursor":)";
  if (further) {
    // If the last row shown has seq 42, the cursor is "c-42", which local_bound() turns back into
    // 42.
    json::write_string(text, "c-" + std::to_string(rows.back().seq));
  } else {
    text += "null";
  }
  text += '}';
  return {std::move(text), false};
}

boost::json::value name_or_null(const auto& value) {
  if (!value) return nullptr;
  return boost::json::string(json::enum_text(*value));
}

}  // namespace

// One answer for every malformed input, so the caller cannot tell which check failed. It always
// throws, and the checks above rely on that when they use a pointer or optional right after it.
void refuse() { throw ApiError(400, std::string(kInvalid)); }

// Turns a worker's completion report into the final state of its question. The order matters: the
// question must still be pending, then a reported error settles it, and only then is the result
// looked at. A refusal throws before any update here.
void finish(sqlite::Database& db, const Completion& report) {
  const std::optional<std::string> payload =
      database([&] { return db.query_value<std::string>(kPendingPayload, report.job_id); });
  if (!payload) throw ApiError(409, std::string(kStale));
  QueryRequest asked;
  try {
    asked = json::from_text<QueryRequest>(*payload);
  } catch (const errors::Error&) {
    refuse();
  }
  // A reported error wins over a result sent with it, which is then ignored.
  if (report.error) {
    database([&] {
      db.execute(kMarkFailed, report.job_id);
      return 0;
    });
    return;
  }
  if (!report.result) refuse();
  std::string text;
  try {
    text = json::serialize(*report.result);
  } catch (const errors::Error&) {
    refuse();
  }
  // The limit applies to the whole serialised answer, before the page is built, so members that
  // the page would drop count too.
  if (text.size() > kMaxResultBytes) refuse();
  const boost::json::object* result = report.result->if_object();
  if (result == nullptr) refuse();
  const boost::json::string* query_id = member(*result, "query_id").if_string();
  // The answer must repeat the id of the question, so a result made for another query is not
  // stored under this job.
  if (query_id == nullptr || *query_id != asked.query_id) refuse();
  // The question's own view picks the checks, not anything the answer says. What gets stored is
  // the rebuilt page, never the worker's text.
  const boost::json::object rendered = asked.view == wire::HistoryView::stats
                                           ? stats_page(*result, asked.from, asked.until)
                                           : logs_page(*result, asked);
  std::string stored;
  try {
    stored = json::serialize(rendered);
  } catch (const errors::Error&) {
    refuse();
  }
  database([&] {
    db.execute(kMarkReady, stored, report.job_id);
    return 0;
  });
}

// Answers from the coordinator's own data. The flag in the result tells whether the page holds
// samples; pages of events return it as false.
PageText fallback(sqlite::Database& db, const Request& request, std::int64_t now) {
  if (request.view == wire::HistoryView::stats) {
    boost::json::object summary =
        database([&] { return metrics_control::node_summary(db, request.node_id, now); });
    // Stays null when the summary has no samples member, which the page shows as null, unlike an
    // empty array.
    boost::json::value samples = nullptr;
    if (boost::json::value* found = summary.if_contains("samples")) samples = std::move(*found);
    // Worked out before the next line moves the samples away.
    const bool has_samples = samples.is_array() && !samples.get_array().empty();
    return {json::serialize(page(std::move(samples), nullptr, {}, nullptr)), has_samples};
  }
  return local_events(db, request, now);
}

// Tells whether the designated storage node can take a job of this kind now. It must be the
// configured node, be enrolled with the capability, have a recent heartbeat and list the
// capability itself. Configuration comes first, so a setup without storage costs no database read.
bool available(const Coordinator& state, sqlite::Database& db, std::string_view kind) {
  const config::CoordinatorConfig& config = state.config();
  if (config.metrics_storage_node != build::kDesignatedStorageNode) return false;
  const auto node = config.nodes.find(std::string(build::kDesignatedStorageNode));
  if (node == config.nodes.end() ||
      std::find(node->second.capabilities.begin(), node->second.capabilities.end(), kind) ==
          node->second.capabilities.end()) {
    return false;
  }
  sqlite::Statement row = db.prepare(kStorageNode);
  if (!row.query(build::kDesignatedStorageNode)) return false;
  const auto last_seen = row.column<std::int64_t>(0);
  const auto capabilities = row.column<std::optional<std::string>>(1);
  row.reset();
  // A heartbeat exactly kFreshHeartbeatSeconds old still counts. A node that has stored no
  // capabilities is treated as unable.
  if (last_seen < state.clock().now_unix() - store::kFreshHeartbeatSeconds || !capabilities)
    return false;
  try {
    const auto names = json::from_text<std::vector<std::string>>(*capabilities);
    return std::find(names.begin(), names.end(), kind) != names.end();
  } catch (const errors::Error&) {
    // Stored capabilities that do not decode make the node unavailable instead of failing the
    // request.
    return false;
  }
}

void maintain(sqlite::Database& db, const timekeeping::Clock& clock) {
  // The three steps run inside one savepoint, released after the last has succeeded. Old questions
  // go first, so the failure mark touches just those that stay.
  sqlite::Savepoint savepoint(db, "worker_query_maintenance");
  job_table::purge_history_queries(db, clock.now_unix() - kQueryLifetimeSeconds);
  db.execute(kPurgeQueries, clock.now_unix() - kQueryLifetimeSeconds);
  db.execute(kFailOrphaned);
  savepoint.release();
}

// The member order here is repeated by hand in write_stored_event(). Change both together, or
// events read by the fast path and by the full decoder will look different.
boost::json::object render_event(const ReceivedEvent& received) {
  const operational_events::Event& event = received.event;
  boost::json::object out;
  out["id"] = event.id;
  out["at"] = iso(event.occurred_at);
  out["received_at"] = iso(received.received_at);
  out["code"] = json::enum_text(event.code);
  out["level"] = json::enum_text(event.level);
  out["kind"] = name_or_null(event.kind);
  out["outcome"] = name_or_null(event.outcome);
  out["reason"] = name_or_null(event.reason);
  out["duration_ms"] = event.duration_ms ? boost::json::value(*event.duration_ms) : nullptr;
  out["version"] = event.version;
  return out;
}

bool whole_or_null(const boost::json::value& value) {
  return value.is_null() || whole(value).has_value();
}

// Length and alphabet check for a cursor. An empty text is refused explicitly, because std::all_of
// is true for an empty range.
bool cursor_text(std::string_view text, std::size_t longest) {
  return !text.empty() && text.size() <= longest &&
         std::all_of(text.begin(), text.end(), cursor_byte);
}

bool valid_cursor(std::string_view text) { return cursor_text(text, kMaxStorageCursorBytes); }

// Cuts the two-byte prefix: "m-abc" gives "abc". The cursor must have at least two bytes, or
// substr throws std::out_of_range.
std::string_view storage_cursor(std::string_view cursor) { return cursor.substr(2); }

// A JSON array keeps the parts apart whatever bytes they hold, which plain joining would not. No
// cursor is written as null and a cursor as a quoted string, so the two cannot collide.
std::string cache_key(const Request& request) {
  boost::json::array key;
  key.emplace_back(request.node_id);
  key.emplace_back(json::enum_text(request.range));
  key.emplace_back(json::enum_text(request.view));
  if (request.cursor) {
    key.emplace_back(*request.cursor);
  } else {
    key.emplace_back(nullptr);
  }
  return json::serialize(key);
}

bool cursor_starts_with(const std::optional<std::string>& cursor, std::string_view prefix) {
  return cursor && cursor->size() >= 2 && cursor->starts_with(prefix);
}

bool is_local_cursor(const std::optional<std::string>& cursor) {
  return cursor_starts_with(cursor, "c-");
}

// A question exactly kPendingSeconds old still counts as pending.
bool is_pending_recent(const std::optional<store::WorkerQuery>& row, std::int64_t now) {
  return row && row->status == "pending" && row->created >= now - kPendingSeconds;
}

// The bound is strict here: a failure exactly kFailureSeconds old is no longer recent. The age
// runs from the question's creation, not from the moment it failed.
bool is_recent_failure(const std::optional<store::WorkerQuery>& row, std::int64_t now) {
  return row && row->status == "failed" && row->created > now - kFailureSeconds;
}

}  // namespace coordinator::worker_observations
