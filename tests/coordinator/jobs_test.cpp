/*
 * Tests submitting and reading jobs through the coordinator's POST and GET /v1/jobs requests, with
 * a database the tests also query and change directly. JobsTest owns a fixture with one node; its
 * helpers build a JSON body, send it as the producer, and the tests compare status and body text.
 * A submission passes its checks in order: id and kind syntax, telemetry kinds, capability,
 * payload size, repeat of a known id, then queue and capacity limits. Rows written straight into
 * the database stand for states a submission alone does not reach, and a controlled clock makes
 * node freshness exact to the second.
 */
#include "coordinator/jobs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "coordinator/store.hpp"
#include "core/clock.hpp"
#include "core/codec.hpp"
#include "core/crypto.hpp"
#include "job_fixture.hpp"
#include "protocol/job_kinds.hpp"
#include "support/stored_artifacts.hpp"

namespace {

using coordinator::Response;
using job_fixture::Fixture;
using job_fixture::kNow;

// In most tests this id names the job that is already stored, so a refusal under it shows that the
// check ran before the lookup.
constexpr std::string_view kId = "0b3c1b2e-6d1f-4bb2-9a51-2a51a0b2c001";
constexpr std::string_view kOtherId = "7d444840-9dc0-11d1-b245-5ffdce74fad2";
// The media settings of a transcode the media rules accept.
const std::string kProfile = ",\"profile\":\"mp4-h264-720p\"";

// Serves both as node-a's configured capabilities and as what its heartbeat reports. A kind
// missing here, such as convert.v2, is refused with 422.
const std::vector<std::string> kMediaNode = {"sha256", "text_stats", "media.image-preview.v1",
                                             "media.video-transcode.v1", "media.video-poster.v1"};

// The body of a submission.
std::string job_body(std::string_view id, std::string_view kind, std::string_view payload,
                     std::optional<bool> require_available = std::nullopt) {
  // Id and kind are escaped as JSON strings, but the payload is pasted in untouched, so a test
  // controls its exact spacing, key order and number spelling.
  std::string body = "{\"id\":";
  json::write_string(body, id);
  body += ",\"kind\":";
  json::write_string(body, kind);
  body += ",\"payload\":";
  body += payload;
  // An absent field and an explicit false are different requests, so the optional keeps them
  // apart: nullopt writes no field.
  if (require_available) {
    body += *require_available ? ",\"require_available\":true" : ",\"require_available\":false";
  }
  body += "}";
  return body;
}

// A payload text of exactly `bytes` bytes.
std::string payload_of_size(std::size_t bytes) {
  // The frame {"s":""} takes 8 bytes, so 1024 gives 1016 letters. Sizes below 8 are not allowed:
  // the unsigned subtraction would wrap round to a huge length.
  return "{\"s\":\"" + std::string(bytes - 8, 'x') + "\"}";
}

// The message is not escaped, so it must hold no quotes or backslashes.
std::string error_body(std::string_view message) {
  return "{\"error\":\"" + std::string(message) + "\"}";
}

std::string status_body(std::string_view id, std::string_view status) {
  return "{\"id\":\"" + std::string(id) + "\",\"status\":\"" + std::string(status) + "\"}";
}

// Gives each test a fixture of its own, so jobs do not carry over from one test to the next. The
// payload bound is set to 1024 bytes to make its edge cheap to reach, while the default queue
// bounds, 1000 jobs and 256 MiB, are far above what these tests submit. SmallQueueTest passes
// lower ones.
class JobsTest : public ::testing::Test {
 protected:
  explicit JobsTest(std::uint32_t max_queued_jobs = 1000, std::uint64_t max_queue_bytes = 268435456)
      : fixture({{"node-a", kMediaNode}}, [&](config::CoordinatorConfig& config) {
          config.max_payload_bytes = 1024;
          config.max_queued_jobs = max_queued_jobs;
          config.max_queue_bytes = max_queue_bytes;
        }) {}

  Response submit(const std::string& body) const {
    return fixture.request("POST", "/v1/jobs", fixture.producer(), body);
  }
  // The id goes into the path as it stands, including the braces and colons of the longer UUID
  // forms.
  Response read(std::string_view id) const {
    return fixture.request("GET", "/v1/jobs/" + std::string(id), fixture.producer());
  }
  // Makes node-a fresh, with two free slots.
  void heartbeat() const { fixture.heartbeat_row("node-a", kMediaNode, 2, fixture.now()); }

  Fixture fixture;
};

// Each refused body breaks one rule or several at once, and the answer must name the earliest: 400
// for syntax, 403 for telemetry, 422 for capability, 413 for size. Bodies under kId differ from
// the stored job, so looking up the id first would have answered 409 instead.
TEST_F(JobsTest, RefusalsComeInStepOrderAndBeforeTheIdIsLookedUp) {
  ASSERT_EQ(submit(job_body(kId, "sha256", "{}")).status, 202);
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string message;
  };
  // 80 bytes is the longest kind the syntax check lets through: this one gets as far as the
  // capability check and its 422, while one more letter gives 400.
  const std::string kind80(80, 'k');
  const std::vector<Case> cases = {
      {"id that is no UUID", job_body("job-1", "sha256", "{}"), 400, "invalid job id or kind"},
      {"empty kind", job_body(kOtherId, "", "{}"), 400, "invalid job id or kind"},
      {"kind of 81 bytes", job_body(kOtherId, kind80 + "k", "{}"), 400, "invalid job id or kind"},
      {"kind with a space", job_body(kOtherId, "sha 256", "{}"), 400, "invalid job id or kind"},
      {"kind with a slash", job_body(kOtherId, "media/x", "{}"), 400, "invalid job id or kind"},
      {"kind not ASCII", job_body(kOtherId, "sh\xc3\xa4", "{}"), 400, "invalid job id or kind"},
      {"bad id before a telemetry kind", job_body("x", "metrics.store.v1", "{}"), 400,
       "invalid job id or kind"},
      {"metrics storage", job_body(kOtherId, "metrics.store.v1", "{}"), 403,
       "telemetry jobs are coordinator managed"},
      {"event storage", job_body(kOtherId, "events.store.v1", "{}"), 403,
       "telemetry jobs are coordinator managed"},
      {"event query over a large payload", job_body(kId, "events.query.v1", payload_of_size(1025)),
       403, "telemetry jobs are coordinator managed"},
      {"kind of 80 bytes no node lists", job_body(kOtherId, kind80, "{}"), 422,
       "no enrolled node supports capability"},
      {"unlisted kind under an existing id", job_body(kId, "convert.v2", "{}"), 422,
       "no enrolled node supports capability"},
      {"payload over the bound", job_body(kOtherId, "sha256", payload_of_size(1025)), 413,
       "payload too large"},
      {"payload over the bound under an existing id",
       job_body(kId, "sha256", payload_of_size(1025)), 413, "payload too large"},
  };
  for (const Case& test : cases) {
    Response answer = submit(test.body);
    EXPECT_EQ(answer.status, test.status) << test.name;
    EXPECT_EQ(answer.body, error_body(test.message)) << test.name;
  }
  EXPECT_EQ(submit(job_body(kOtherId, "sha256", payload_of_size(1024))).status, 202)
      << "a payload of exactly the bound passes";
  // The body is a valid repeat that the producer would get 200 for, so the 401 comes from the
  // caller being a node.
  EXPECT_EQ(
      fixture.request("POST", "/v1/jobs", fixture.node("node-a"), job_body(kId, "sha256", "{}"))
          .status,
      401);
  // The two rows are the first job and the one of exactly 1024 bytes; no refused submission left a
  // row behind.
  EXPECT_EQ(fixture.value<std::int64_t>("SELECT COUNT(*) FROM jobs"), 2);
}

// Ids are checked as UUIDs but stored and compared as plain text. All the accepted forms spell one
// UUID, yet each gets 202, not the 200 of a repeat, and is read back under its own spelling.
TEST_F(JobsTest, AcceptsEveryUuidFormAndKeepsTheTextAsSent) {
  const std::vector<std::string> forms = {
      "0b3c1b2e6d1f4bb29a512a51a0b2c001",
      "0B3C1B2E6D1F4BB29A512A51A0B2C001",
      "0B3C1B2E-6D1F-4BB2-9A51-2A51A0B2C001",
      "0b3c1b2e-6D1F-4bb2-9A51-2a51a0b2c001",
      "{0b3c1b2e-6d1f-4bb2-9a51-2a51a0b2c001}",
      "urn:uuid:0b3c1b2e-6d1f-4bb2-9a51-2a51a0b2c001",
      std::string(kId),
  };
  for (const std::string& id : forms) {
    Response answer = submit(job_body(id, "sha256", "{}"));
    EXPECT_EQ(answer.status, 202) << id;
    EXPECT_EQ(answer.body, status_body(id, "queued")) << id;
    EXPECT_EQ(fixture.value<std::string>("SELECT id FROM jobs WHERE id=?1", id), id);
    Response shown = read(id);
    EXPECT_EQ(shown.status, 200) << id;
    EXPECT_EQ(shown.body,
              "{\"id\":\"" + id + "\",\"status\":\"queued\",\"result\":null,\"error\":null}");
  }
  // The same UUID in each form is a job of its own.
  EXPECT_EQ(fixture.value<std::int64_t>("SELECT COUNT(*) FROM jobs"),
            static_cast<std::int64_t>(forms.size()));
  // This mix of cases was not among the submitted forms, so it finds nothing even though the UUID
  // is the same.
  EXPECT_EQ(read("0b3c1b2e-6d1f-4bb2-9a51-2A51A0B2C001").status, 404);

  // Near misses of the accepted forms: empty, 31 and 33 digits, a letter that is no hex digit, a
  // hyphen one place late, an unclosed brace, wrong brackets, the urn prefix combined with braces,
  // and a leading space.
  const std::vector<std::string> not_ids = {
      "",
      "0b3c1b2e6d1f4bb29a512a51a0b2c00",
      "0b3c1b2e6d1f4bb29a512a51a0b2c0011",
      "0b3c1b2e-6d1f-4bb2-9a51-2a51a0b2c00g",
      "0b3c1b2e6-d1f-4bb2-9a51-2a51a0b2c001",
      "{0b3c1b2e-6d1f-4bb2-9a51-2a51a0b2c001",
      "(0b3c1b2e-6d1f-4bb2-9a51-2a51a0b2c001)",
      "urn:uuid:{0b3c1b2e-6d1f-4bb2-9a51-2a51a0b2c001}",
      " 0b3c1b2e-6d1f-4bb2-9a51-2a51a0b2c001",
  };
  for (const std::string& id : not_ids) {
    Response answer = submit(job_body(id, "sha256", "{}"));
    EXPECT_EQ(answer.status, 400) << id;
    EXPECT_EQ(answer.body, error_body("invalid job id or kind")) << id;
  }
}

TEST_F(JobsTest, ThePayloadTextAsSentIsTheJobsIdentity) {
  ASSERT_EQ(submit(job_body(kId, "sha256", R"({ "a" : 1 , "b" : [ 1.0 , "x" ] })")).status, 202);
  const std::string stored = R"({"a":1,"b":[1.0,"x"]})";
  EXPECT_EQ(fixture.value<std::string>("SELECT payload FROM jobs WHERE id=?1", kId), stored);
  // The hash covers the compact text as stored, not the spaced text that was sent.
  EXPECT_EQ(fixture.value<std::string>("SELECT payload_hash FROM jobs WHERE id=?1", kId),
            codec::hex_digest(crypto::sha256(stored)));

  struct Case {
    std::string payload;
    int status;
  };
  const std::vector<Case> repeats = {
      {R"({"a":1,"b":[1.0,"x"]})", 200},      {"{\"a\":1,\n  \"b\":[1.0,\"x\"]}\n", 200},
      {R"({"a":1,"b":[1.0,"\u0078"]})", 200}, {R"({"b":[1.0,"x"],"a":1})", 409},
      {R"({"a":1.0,"b":[1.0,"x"]})", 409},    {R"({"a":1,"b":[1,"x"]})", 409},
      {R"({"a":1e0,"b":[1.0,"x"]})", 409},    {R"({"a":1,"b":[1.0,"x"],"c":null})", 409},
  };
  for (const Case& test : repeats) {
    Response answer = submit(job_body(kId, "sha256", test.payload));
    EXPECT_EQ(answer.status, test.status) << test.payload;
    EXPECT_EQ(answer.body, test.status == 200
                               ? status_body(kId, "queued")
                               : error_body("idempotency id belongs to different input"))
        << test.payload;
  }
  EXPECT_EQ(submit(job_body(kId, "text_stats", stored)).status, 409) << "same payload, other kind";
  EXPECT_EQ(submit(job_body(kId, "sha256", stored, true)).status, 200)
      << "require_available takes no part";

  // Numbers are stored exactly as the producer wrote them.
  const std::string numbers = "[12345678901234567890123,1E5,-0,0.10,2.5e-3]";
  // The first number has 23 digits, more than a 64-bit integer or a double can hold exactly, so
  // passing numbers through either type would change the stored text.
  ASSERT_EQ(submit(job_body(kOtherId, "sha256", numbers)).status, 202);
  EXPECT_EQ(fixture.value<std::string>("SELECT payload FROM jobs WHERE id=?1", kOtherId), numbers);
}

// A producer that retries must learn the state of its job even when a new job would be turned
// away, so the lookup has to come before the capacity check.
TEST_F(JobsTest, ARepeatIsAnsweredWithTheCurrentStatusBeforeAnyLoadCheck) {
  heartbeat();
  const std::string payload =
      support::video_payload(support::store_input(fixture.state, std::string(kId), kNow), kProfile);
  // Both payloads are prepared while the clock still stands at kNow; only the second submission is
  // made after the node has gone stale.
  const std::string other = support::video_payload(
      support::store_input(fixture.state, std::string(kOtherId), kNow), kProfile);
  ASSERT_EQ(submit(job_body(kId, "media.video-transcode.v1", payload)).status, 202);
  // The node goes silent: new media jobs find no capacity, the repeat is still answered.
  fixture.set_now(kNow + 31);
  EXPECT_EQ(submit(job_body(kOtherId, "media.video-transcode.v1", other)).body,
            error_body("no available compute capacity"));
  // The status is written straight into the row, and the repeat even asks for available capacity,
  // which must not turn its 200 into a 429.
  for (std::string status : {"queued", "running", "completed", "failed"}) {
    fixture.execute("UPDATE jobs SET status=?1 WHERE id=?2", status, kId);
    Response answer = submit(job_body(kId, "media.video-transcode.v1", payload, true));
    EXPECT_EQ(answer.status, 200) << status;
    EXPECT_EQ(answer.body, status_body(kId, status));
  }
}

class SmallQueueTest : public JobsTest {
 protected:
  SmallQueueTest() : JobsTest(/*max_queued_jobs=*/3, /*max_queue_bytes=*/2048) {}
};

// The finished jobs and the two telemetry jobs would already break both limits if they counted:
// five rows against a bound of 3, and a 4000 byte payload against 2048. The first submission
// succeeds because just the row named running counts, with its 1000 bytes.
TEST_F(SmallQueueTest, QueueBoundsCountOnlyOrdinaryWorkThatIsQueuedOrRunning) {
  fixture.job({.id = "done", .status = "completed"});
  fixture.job({.id = "broken", .status = "failed"});
  fixture.job({.id = "metrics", .kind = "metrics.store.v1", .payload = payload_of_size(4000)});
  fixture.job({.id = "query", .kind = "events.query.v1", .status = "running"});
  fixture.job({.id = "running", .status = "running", .payload = payload_of_size(1000)});
  ASSERT_EQ(submit(job_body(kId, "sha256", payload_of_size(1000))).status, 202);

  // 2000 bytes are queued or running: a payload that brings the total to exactly 2048 passes.
  EXPECT_EQ(submit(job_body(kOtherId, "sha256", payload_of_size(49))).body,
            error_body("queue full"));
  EXPECT_EQ(submit(job_body(kOtherId, "sha256", payload_of_size(48))).status, 202);
  // Three jobs are queued or running now: the count bound refuses the next one, not a repeat.
  const std::string third = "1d0f3c52-2a8e-4d0e-8c3b-5e0f6e0a7b11";
  EXPECT_EQ(submit(job_body(third, "sha256", "1")).body, error_body("queue full"));
  // The repeat adds neither a job nor bytes, so it is answered although its 1000 bytes would not
  // fit.
  EXPECT_EQ(submit(job_body(kId, "sha256", payload_of_size(1000))).status, 200);
  // Finishing one frees a place.
  fixture.execute("UPDATE jobs SET status='completed' WHERE id='running'");
  // With the finished job gone from the sums, 1000 + 48 + 1 = 1049 bytes and three jobs are open,
  // which meets the count bound exactly.
  EXPECT_EQ(submit(job_body(third, "sha256", "1")).status, 202);
}

// Ordinary kinds are checked for capacity when require_available is true; media kinds are checked
// regardless, even when it is false. The cases without a fresh node must stay first, because a
// heartbeat is not undone between cases.
TEST_F(JobsTest, CapacityIsCheckedForMediaKindsAndWhenAskedFor) {
  struct Case {
    std::string kind;
    std::optional<bool> require_available;
    bool fresh_node;
    int status;
  };
  const std::vector<Case> cases = {
      {"sha256", true, false, 429},
      {"sha256", false, false, 202},
      {"sha256", std::nullopt, false, 202},
      {"media.image-preview.v1", std::nullopt, false, 429},
      {"media.video-poster.v1", false, false, 429},
      {"sha256", true, true, 202},
      {"media.video-transcode.v1", std::nullopt, true, 202},
  };
  int n = 0;
  for (const Case& test : cases) {
    if (test.fresh_node) heartbeat();
    const std::string id = codec::new_uuid_v4();
    // The counter makes each payload different and numbers the case in failure messages. For the
    // poster it is also the time asked for: case 5 sends time_seconds 5.
    std::string payload = "{\"n\":" + std::to_string(++n) + "}";
    if (job_kinds::is_video(test.kind)) {
      // A video job names its stored input and what to render from it.
      payload = support::video_payload(support::store_input(fixture.state, id, kNow),
                                       test.kind == job_kinds::kVideoPoster
                                           ? ",\"time_seconds\":" + std::to_string(n)
                                           : kProfile);
    }
    Response answer = submit(job_body(id, test.kind, payload, test.require_available));
    EXPECT_EQ(answer.status, test.status) << test.kind << " case " << n;
    if (test.status == 429) {
      EXPECT_EQ(answer.body, error_body("no available compute capacity"));
    }
    // Emptying the table keeps a job accepted in one case from weighing on the answer to the next.
    fixture.execute("DELETE FROM jobs");
  }
}

// A clock one second further at every reading, from where the test starts it.
class SecondPerReadingClock final : public timekeeping::Clock {
 public:
  void start_at(std::int64_t unix_seconds) { next_ = unix_seconds; }
  // Returns the current value and then moves on: started at 100, the readings are 100, 101, 102.
  // The counter is mutable because the interface makes reading const, and atomic so that threads
  // may share it.
  std::int64_t now_unix() const override { return next_.fetch_add(1); }
  // Reads the same counter without advancing it, so steady readings do not use up seconds.
  std::chrono::steady_clock::time_point now_steady() const override {
    return std::chrono::steady_clock::time_point(std::chrono::seconds(next_.load()));
  }

 private:
  mutable std::atomic<std::int64_t> next_{0};
};

// A job accepted for the capacity of a node that was fresh at the clock's reading is stored as
// made at that reading, even when the clock moves on while the submission runs: starting the
// clock a second later each time walks that reading past the last second the node is fresh.
TEST(SubmissionTime, IsTheReadingTheCapacityWasCheckedAt) {
  // Declared before the fixture, which takes it at construction, so that it is destroyed after it.
  SecondPerReadingClock clock;
  const Fixture fixture({{"node-a", {"sha256"}}}, clock);
  fixture.heartbeat_row("node-a", {"sha256"}, 2, kNow);
  const std::int64_t last_fresh = kNow + coordinator::store::kFreshHeartbeatSeconds;
  std::vector<std::int64_t> created;
  // The start lies well before the limit because a request may read the clock several times before
  // it checks capacity. If that check were the third reading, starting at last_fresh - 2 would
  // make it read last_fresh.
  for (std::int64_t start = kNow - 60; start <= last_fresh; ++start) {
    clock.start_at(start);
    const std::string id = codec::new_uuid_v4();
    const Response answer =
        fixture.request("POST", "/v1/jobs", fixture.producer(), job_body(id, "sha256", "{}", true));
    // Here the capacity reading fell outside the node's fresh time, so there is no job to look at.
    if (answer.status == 429) continue;
    ASSERT_EQ(answer.status, 202) << answer.body;
    created.push_back(*fixture.value<std::int64_t>("SELECT created FROM jobs WHERE id=?1", id));
    fixture.execute("DELETE FROM jobs");
  }
  // Without an accepted job the maximum below would dereference the end of an empty vector.
  ASSERT_FALSE(created.empty());
  // The last accepted job was checked at the node's last fresh second, and made then.
  EXPECT_EQ(*std::max_element(created.begin(), created.end()), last_fresh);
}

// The extra fields depend on kind and status together: a running transcode or poster shows them,
// with null for unset columns, while a running image preview or a completed transcode does not,
// even with a lease in its row. A stored result keeps its number spelling, and one that is not
// JSON reads as null.
TEST_F(JobsTest, ReadShowsTheLeaseOnlyWhileAVideoJobRuns) {
  heartbeat();
  const std::int64_t lease = kNow + 180;
  struct Case {
    Fixture::Job job;
    std::string body;
  };
  const std::vector<Case> cases = {
      {{.id = "q", .payload = "{}"}, R"({"id":"q","status":"queued","result":null,"error":null})"},
      {{.id = "r",
        .status = "running",
        .node_id = "node-a",
        .claim_id = "c1",
        .lease_until = lease},
       R"({"id":"r","status":"running","result":null,"error":null})"},
      {{.id = "t",
        .kind = "media.video-transcode.v1",
        .status = "running",
        .node_id = "node-a",
        .claim_id = "c2",
        .lease_until = lease},
       R"({"id":"t","status":"running","result":null,"error":null,"kind":"media.video-transcode.v1","node_id":"node-a","claim_id":"c2","lease_expires_at":1700000180})"},
      {{.id = "p", .kind = "media.video-poster.v1", .status = "running"},
       R"({"id":"p","status":"running","result":null,"error":null,"kind":"media.video-poster.v1","node_id":null,"claim_id":null,"lease_expires_at":null})"},
      {{.id = "i",
        .kind = "media.image-preview.v1",
        .status = "running",
        .node_id = "node-a",
        .claim_id = "c3",
        .lease_until = lease},
       R"({"id":"i","status":"running","result":null,"error":null})"},
      {{.id = "d",
        .kind = "media.video-transcode.v1",
        .status = "completed",
        .node_id = "node-a",
        .claim_id = "c4",
        .lease_until = lease,
        .result = R"({"size":1.0,"x":[1E5]})"},
       R"({"id":"d","status":"completed","result":{"size":1.0,"x":[1E5]},"error":null})"},
      {{.id = "u", .status = "completed", .result = "not json"},
       R"({"id":"u","status":"completed","result":null,"error":null})"},
      {{.id = "f", .status = "failed", .payload = "null", .error = "handler \"x\" failed"},
       R"({"id":"f","status":"failed","result":null,"error":"handler \"x\" failed"})"},
  };
  for (const Case& test : cases) {
    // Rows go in directly, which allows ids such as q that a submission would refuse; reading does
    // not demand a UUID, so an unknown id gives 404 rather than 400.
    fixture.job(test.job);
    Response answer = read(test.job.id);
    EXPECT_EQ(answer.status, 200) << test.job.id;
    EXPECT_EQ(answer.body, test.body);
  }
  EXPECT_EQ(read("missing").body, error_body("job not found"));
  EXPECT_EQ(read("missing").status, 404);
  EXPECT_EQ(fixture.request("GET", "/v1/jobs/q", fixture.node("node-a")).status, 401);
}

}  // namespace
