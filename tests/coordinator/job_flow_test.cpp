// Claim, completion, lease reaping and the status summary over a real coordinator database, with
// the handlers called directly and time on a manual clock.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "coordinator/api_error.hpp"
#include "coordinator/claim.hpp"
#include "coordinator/completion.hpp"
#include "coordinator/coordinator.hpp"
#include "coordinator/http_message.hpp"
#include "coordinator/lease_reaping.hpp"
#include "coordinator/router.hpp"
#include "coordinator/status.hpp"
#include "coordinator/upkeep.hpp"
#include "core/build_constants.hpp"
#include "core/codec.hpp"
#include "core/json.hpp"
#include "job_fixture.hpp"
#include "protocol/job_protocol.hpp"
#include "support/coordinator_setup.hpp"

namespace {

using job_fixture::kNow;

using namespace std::chrono_literals;
using coordinator::ApiError;
using coordinator::Coordinator;
using coordinator::Headers;
using coordinator::Response;

// Ids for the cases where the choice of id does not matter. Cases that tell jobs apart by the
// first character of the id use ids of one repeated digit instead.
constexpr const char* kJob = "6f1c1f5e-2f7d-4c39-9d0e-2b3c4d5e6f70";
constexpr const char* kOther = "7a2b3c4d-5e6f-4a1b-8c2d-3e4f5a6b7c8d";
// A kind whose failed or abandoned lease goes back to the queue with a mark against the node in
// media_failed_nodes, where a failed sha256 job ends as failed at once.
constexpr const char* kTranscode = "media.video-transcode.v1";

Headers bearer(const std::string& token) {
  Headers headers;
  headers.add("authorization", "Bearer " + token);
  return headers;
}

// The refusal a call throws, as "status message"; "ok" when it does not throw.
template <class F>
std::string refusal(F&& fn) {
  // "ok" says only that nothing was thrown; what fn returns, a Response with its status included,
  // is dropped. An exception other than ApiError passes through and fails the test, so a
  // std::out_of_range from a token lookup is not mistaken for a refusal.
  try {
    fn();
    return "ok";
  } catch (const ApiError& error) {
    return std::to_string(error.status()) + " " + error.message();
  }
}

// Each test sets up rows by SQL through heard(), queue() and running(), calls a handler or a
// reaping function on the coordinator, and reads the outcome back with row() or value(). All of
// them take the time from the one manual clock, so the ages and lease ends written here and the
// coordinator's own view of now agree, and time moves only where a test advances it.
class JobFlow : public ::testing::Test {
 protected:
  JobFlow() : clock(kNow) { reopen(setup.record()); }

  // Opens the coordinator on the given configuration; a test calls it again to change a limit.
  // Settings have to be in the record before the call.
  void reopen(config::CoordinatorConfig record) {
    // The old coordinator must be gone before the new one opens the same database. emplace() alone
    // would not do: its argument, the newly opened coordinator, is evaluated before the old value
    // is destroyed, so both would be open at once.
    state.reset();
    state.emplace(Coordinator::open(std::move(record), clock));
  }

  // Looked up afresh at each use, because reopen() destroys the object an earlier reference would
  // point to.
  Coordinator& coordinator() { return *state; }

  // A heartbeat row of `node` seen `age` seconds ago.
  void heard(const std::string& node, std::int64_t age = 0,
             const std::string& capabilities = R"(["sha256","text_stats"])") {
    // The values are positional, so they follow the column order of the table. On a second call
    // for the same node only last_seen and the capabilities change; the label, the version, the 2
    // slots and the cursor of 7 stay from the first insert. A test that moves the clock by more
    // than 30 s has to call this again before the node can claim.
    coordinator().db([&](sqlite::Database& db) {
      db.execute(
          "INSERT INTO nodes VALUES(?1,?2,?3,?4,'1.0',2,0,7) ON CONFLICT(id)DO UPDATE SET "
          "last_seen=excluded.last_seen,capabilities=excluded.capabilities",
          node, "label " + node, clock.now_unix() - age, capabilities);
    });
  }

  void queue(const std::string& id, const std::string& kind = "sha256",
             const std::string& payload = R"({"text":"abc","b":1,"a":2})") {
    // The status, the attempts and the lease columns are left to the table's defaults, which make
    // the job claimable with no attempt counted. The clock's present time serves as both created
    // and updated, and it is what the deadlines and the retention are later measured from.
    coordinator().db([&](sqlite::Database& db) {
      db.execute(
          "INSERT INTO jobs(id,kind,payload,payload_hash,created,updated)VALUES(?1,?2,?3,'h',?4,"
          "?4)",
          id, kind, payload, clock.now_unix());
    });
  }

  // A job leased directly, bypassing the scheduler.
  void running(const std::string& id, const std::string& kind, const std::string& node,
               const std::string& claim, std::int64_t lease_until, int attempts = 1) {
    // The row is queued first and then turned into a leased one, so no capability or heartbeat is
    // checked: a node can be given a kind it could never claim. lease_until is an absolute time in
    // Unix seconds, and one at or before the clock's present time makes a lease that is already
    // over.
    queue(id, kind);
    exec(
        "UPDATE jobs SET status='running',node_id=?1,claim_id=?2,lease_until=?3,attempts=?4 "
        "WHERE id=?5",
        node, claim, lease_until, attempts, id);
  }

  template <class... Args>
  void exec(std::string_view sql, const Args&... args) {
    coordinator().db([&](sqlite::Database& db) { db.execute(sql, args...); });
  }

  // The query has to yield a value, as the optional is dereferenced unchecked. COUNT(*) gives one
  // even for an empty table, while group_concat over no rows gives NULL and needs a COALESCE if
  // that can happen.
  template <class T, class... Args>
  T value(std::string_view sql, const Args&... args) {
    return coordinator().db([&](sqlite::Database& db) { return *db.query_value<T>(sql, args...); });
  }

  // status/node/claim/lease/attempts/error/payload of a job.
  std::string row(const std::string& id) {
    // Joining with || makes the whole text NULL if one part is, hence the COALESCE to '-' on the
    // nullable columns. A job requeued after one attempt reads "queued/-/-/-/1/-/{...}". The
    // payload comes last, so tests can compare a prefix without it. The result is not part of the
    // text and is read separately.
    return value<std::string>(
        "SELECT status||'/'||COALESCE(node_id,'-')||'/'||COALESCE(claim_id,'-')||'/'||"
        "COALESCE(lease_until,'-')||'/'||attempts||'/'||COALESCE(error,'-')||'/'||payload FROM "
        "jobs WHERE id=?1",
        id);
  }

  Response claim(const std::string& node, const std::string& token_of = "") {
    // An empty token_of means the node's own token; naming another node presents a token that does
    // not belong to the claimed node. Both names must be enrolled in setup, since at() throws for
    // others.
    const std::string& token = setup.node_tokens.at(token_of.empty() ? node : token_of);
    return coordinator::settle(
        coordinator(), coordinator::claim(coordinator(), bearer(token), ClaimRequest{node}));
  }

  // Claims for `node` and returns the claim.
  Claim claimed(const std::string& node) {
    // Needs work that the node can take to be queued. An empty claim answers 200 as well, with a
    // null job, so the status check alone does not prove that a lease was granted.
    const Response answer = claim(node);
    EXPECT_EQ(answer.status, 200);
    const auto value = boost::json::parse(answer.body);
    return json::from_value<Claim>(value.at("job"));
  }

  // The report as a worker sends it and the route reads it.
  Response complete(const Completion& report, const std::string& token_of = "") {
    return complete_text(json::to_text(report), token_of.empty() ? report.node_id : token_of);
  }

  // A report's text, read as the route reads it, with the token of `token_of`.
  Response complete_text(std::string_view text, const std::string& token_of) {
    // The text is read inside this call with the coordinator's own reading rules, so a refusal
    // raised while reading and one raised while completing both reach refusal() in the same way.
    CompletionText report;
    json::decode_text(text, report, coordinator::report_reading(coordinator()));
    return coordinator::settle(
        coordinator(), coordinator::complete(coordinator(), bearer(setup.node_tokens.at(token_of)),
                                             std::move(report)));
  }

  // A report must carry exactly one of result and error; this one leaves the error empty and
  // failure() leaves the result empty. The ids come from the claim here, whereas failure() takes
  // them one by one so that a test can pass a wrong claim or node.
  static Completion success(const Claim& claim, const std::string& node,
                            boost::json::value result = boost::json::object{{"digest", "x"}}) {
    return Completion{node, claim.job_id, claim.claim_id, std::move(result), std::nullopt};
  }
  static Completion failure(const std::string& node, const std::string& job,
                            const std::string& claim, std::string error = "boom") {
    return Completion{node, job, claim, std::nullopt, std::move(error)};
  }

  // Status is read with the observer's token; a node or job test that used the producer's would
  // get a 401.
  boost::json::value status() {
    const Response answer = coordinator::status(coordinator(), bearer(setup.observer_token));
    EXPECT_EQ(answer.status, 200);
    return boost::json::parse(answer.body);
  }

  // The order of these three members matters. The coordinator keeps reading the clock it was
  // opened with, so the clock is declared before it and destroyed after it. The constructor's body
  // opens the coordinator once all three exist.
  support::CoordinatorSetup setup{{"node-a", "node-b"}};
  timekeeping::ManualClock clock;
  std::optional<Coordinator> state;
};

// ---- claim

TEST_F(JobFlow, ClaimLeasesTheJobWithItsPayloadInStoredOrder) {
  heard("node-a");
  queue(kJob);
  const Response answer = claim("node-a");
  ASSERT_EQ(answer.status, 200);
  const Claim granted = json::from_value<Claim>(boost::json::parse(answer.body).at("job"));
  EXPECT_EQ(granted.job_id, kJob);
  EXPECT_EQ(granted.kind, "sha256");
  EXPECT_TRUE(codec::is_canonical_uuid(granted.claim_id));
  // A lease lasts 180 s from the claim: 1700000000 + 180 = 1700000180, the number seen again in
  // the row below, next to an attempt count raised from 0 to 1.
  EXPECT_EQ(granted.lease_expires_at, kNow + 180);
  // Searched in the raw answer because the order is the point: "b" stands before "a" in the stored
  // payload, and a writer that sorted the keys would swap them.
  EXPECT_NE(answer.body.find(R"("payload":{"text":"abc","b":1,"a":2})"), std::string::npos)
      << answer.body;
  EXPECT_EQ(row(kJob), "running/node-a/" + granted.claim_id + "/1700000180/1/-/" +
                           R"({"text":"abc","b":1,"a":2})");
}

// The payload's text is its identity: the claim hands it on without re-spelling any number.
TEST_F(JobFlow, ClaimSendsNumbersExactlyAsTheProducerWroteThem) {
  heard("node-a");
  // Numbers that parsing and writing again could respell: 1.50 has a trailing zero, 1E5 an
  // exponent, -0 a sign, and 18446744073709551616 is 2^64, one more than an unsigned 64-bit
  // integer holds.
  const std::string payload = R"({"z":1.50,"a":[1E5,1.0,-0,18446744073709551616]})";
  queue(kJob, "sha256", payload);
  const Response answer = claim("node-a");
  ASSERT_EQ(answer.status, 200);
  // The comma after the payload pins its end too, so nothing may be added to it.
  EXPECT_NE(answer.body.find(R"("payload":)" + payload + ","), std::string::npos) << answer.body;
}

TEST_F(JobFlow, ClaimRefusalsInOrder) {
  // node-a has no heartbeat row at all here, which is told apart from the stale row further down.
  // In the next check node-b has no row either but gets the 401, so the token is judged before the
  // heartbeat.
  EXPECT_EQ(refusal([&] { claim("node-a"); }), "409 heartbeat required");
  EXPECT_EQ(refusal([&] { claim("node-b", "node-a"); }), "401 unauthorized");
  EXPECT_EQ(refusal([&] {
              // Calls the handler itself, since claim() would look up a token for the unenrolled
              // node-z and throw before any request was made.
              coordinator::claim(coordinator(), bearer(setup.node_tokens.at("node-a")),
                                 ClaimRequest{"node-z"});
            }),
            "401 unauthorized");
  // The bound is inclusive: a heartbeat 30 s old still counts as fresh, and one 31 s old does not.
  heard("node-a", 30);
  queue(kJob);
  EXPECT_EQ(refusal([&] { claim("node-a"); }), "ok");
  heard("node-b", 31);
  EXPECT_EQ(refusal([&] { claim("node-b"); }), "409 fresh heartbeat required");
}

TEST_F(JobFlow, NothingToRunAnswersNullAndKeepsOnlyTheReaping) {
  heard("node-a");
  // An expired lease is taken back by reaping, which the claim's write group commits.
  running(kJob, "other.kind", "node-b", "c1", kNow - 1);
  // Reaping requeues it, but node-a cannot take its kind: the answer is null and the claim itself
  // leaves nothing (no lease, no attempt).
  const Response answer = claim("node-a");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"job":null})");
  // The attempt of the lost lease stays counted. It is still 1, as running() set it, and not 2 as
  // it would be had this claim been granted.
  EXPECT_EQ(row(kJob), "queued/-/-/-/1/-/" + std::string(R"({"text":"abc","b":1,"a":2})"));
}

TEST_F(JobFlow, AnEmptyClaimWithNoUpkeepDueIsAnsweredWithoutAWriteGroup) {
  heard("node-a");
  running(kJob, "other.kind", "node-b", "c1", kNow + 60);
  // The first claim settles the upkeep; from then on an empty claim only reads.
  EXPECT_EQ(claim("node-a").body, R"({"job":null})");
  // The count is taken after the first claim, because that one may still write while it settles
  // upkeep that is due.
  const std::uint64_t groups = coordinator().write_groups();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(claim("node-a").body, R"({"job":null})");
  EXPECT_EQ(coordinator().write_groups(), groups);
  // Work for the node takes the write path and is leased.
  queue(kOther);
  EXPECT_EQ(claimed("node-a").job_id, kOther);
  // Leasing a job costs exactly one write group, so reaping and granting share it.
  EXPECT_EQ(coordinator().write_groups(), groups + 1);
  // Once the lease of the other node's job has ended, reaping can change the answer: the claim
  // writes again.
  clock.advance(61s);
  // 61 s have passed since the last heartbeat, so without a new one the claim would be refused
  // with 409 before it reached the reaping. The other node's lease ended at kNow + 60, one second
  // ago, while that of kOther runs until kNow + 180.
  heard("node-a");
  const std::uint64_t before_expiry = coordinator().write_groups();
  EXPECT_EQ(claim("node-a").body, R"({"job":null})");
  EXPECT_GT(coordinator().write_groups(), before_expiry);
  EXPECT_EQ(row(kJob).substr(0, 7), "queued/");
}

TEST_F(JobFlow, ReclaimAfterExpiryMakesANewClaim) {
  heard("node-a");
  queue(kJob);
  const Claim first = claimed("node-a");
  // One second past the 180 s lease. The claim itself has to take the job back before it can grant
  // it again; nothing else in this test runs the reaping.
  clock.advance(181s);
  heard("node-a");
  const Claim second = claimed("node-a");
  EXPECT_EQ(second.job_id, kJob);
  EXPECT_NE(second.claim_id, first.claim_id);
  EXPECT_EQ(value<std::int64_t>("SELECT attempts FROM jobs WHERE id=?1", kJob), 2);
}

// ---- completion

TEST_F(JobFlow, CompletionAcknowledgesOnceAndAgainWithTheSameCursor) {
  heard("node-a");
  // An earlier row, so that the seq of kJob is not that of the first job. It is marked failed
  // below, because otherwise the claim could pick it instead.
  queue("11111111-1111-4111-8111-111111111111");
  queue(kJob);
  exec("UPDATE jobs SET status='failed' WHERE id='11111111-1111-4111-8111-111111111111'");
  const Claim granted = claimed("node-a");
  const std::int64_t seq = value<std::int64_t>("SELECT seq FROM jobs WHERE id=?1", kJob);

  const Response first = complete(success(granted, "node-a"));
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, R"({"acknowledged":true,"cursor":)" + std::to_string(seq) + "}");
  const std::string after = row(kJob);
  // Completing drops the payload, leaving the JSON text null, but keeps the node, the claim id and
  // the lease end. Those are what lets a resend of the same report be recognised afterwards.
  EXPECT_EQ(after, "completed/node-a/" + granted.claim_id + "/1700000180/1/-/null");
  EXPECT_EQ(value<std::string>("SELECT result FROM jobs WHERE id=?1", kJob), R"({"digest":"x"})");

  clock.advance(5s);
  // The resend carries a different result on purpose: it is acknowledged with the same cursor,
  // while the first stored result stands.
  const Response again = complete(success(granted, "node-a", boost::json::object{{"other", 1}}));
  EXPECT_EQ(again.body, first.body);
  EXPECT_EQ(row(kJob), after);
  EXPECT_EQ(value<std::string>("SELECT result FROM jobs WHERE id=?1", kJob), R"({"digest":"x"})");
  // Samples are kept per minute: kNow % 60 is 20, so the row is that of 1699999980. The resend 5 s
  // later falls in the same minute, so had it been counted the sum here would be 2.
  EXPECT_EQ(value<std::int64_t>(
                "SELECT completed_jobs FROM metric_samples WHERE node_id='node-a' AND minute=?1",
                kNow - kNow % 60),
            1);
}

TEST_F(JobFlow, CompletionChecksTheReportBeforeTheDatabase) {
  // The limit is 4194304 bytes of written text: 4194302 characters and two quotes just fit, and
  // the case with one more "y" does not.
  const std::string big(4194304 - 2, 'x');  // with its quotes exactly the limit
  struct Case {
    std::optional<boost::json::value> result;
    std::optional<std::string> error;
    std::string expected;
  };
  // The table holds no job, so a report that gets as far as the claim check is refused as stale. A
  // 400 or 413 therefore shows that the report itself was judged first. Both, neither, or an error
  // of 257 characters give the same 400; 256 characters pass.
  const std::vector<Case> cases = {
      {boost::json::value(1), std::string("e"), "400 supply result or error"},
      {std::nullopt, std::nullopt, "400 supply result or error"},
      {std::nullopt, std::string(257, 'e'), "400 supply result or error"},
      {boost::json::value(boost::json::string(big + "y")), std::nullopt, "413 result too large"},
      // These pass the checks and reach the claim check: no such job.
      {std::nullopt, std::string(256, 'e'), "409 stale claim"},
      {boost::json::value(boost::json::string(big)), std::nullopt, "409 stale claim"},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(refusal([&] {
                complete(Completion{"node-a", kJob, "c1", test.result, test.error});
              }),
              test.expected);
  }
  // The content is acceptable here, a result and no error, so the 401 comes from the token of
  // node-b on a report that names node-a.
  EXPECT_EQ(refusal([&] {
              complete(Completion{"node-a", kJob, "c1", 1, {}}, "node-b");
            }),
            "401 unauthorized");
}

// A result is stored as the text its value is written as: a repeated key keeps its last value in
// its first place, and the limit is judged on that text, not on the text sent.
TEST_F(JobFlow, AResultThatRepeatsAKeyIsJudgedAndStoredAsItsValueIsWritten) {
  const std::string big(4194304, 'x');  // with its quotes over the limit
  const std::string collided =
      R"([{"AAAAAAAbbbbbbbbAAAAAAAAbbbbbbbb":0,"AAAAAAAbbbbbbbbB8mJk51E*5>7%~N`":")";
  // The first, second, sixth and last entries fit once written, as a later value replaces the big
  // one or the text is exactly at the limit; the others are too large. For the two colliding
  // entries the closing quote, brace and bracket are three bytes: with c bytes before the padding,
  // c + (4194304 - 1 - c - 2) + 3 = 4194304, and the next entry is one byte longer.
  const std::vector<std::string> results = {
      R"({"a":")" + big + R"(","b":[1,{"c":1,"c":2.50}],"a":1e2})",
      R"({"b":{"k":")" + big + R"(","k":0},"a":1})",
      R"({"b":1,"a":")" + big + R"("})",
      R"({"a":1,"b":")" + big + R"(","a":2})",
      R"([{"a":1,"a":2},")" + big + R"("])",
      // Two keys whose written texts share std::hash, in a text of the limit (stored as written)
      // and of one byte more (413): taken for one key, they would keep one member, be stored as
      // another text and fit. (That a text over the limit is written no further than the limit
      // and one byte is the writer's own test's to see: this route answers 413 either way.)
      collided + std::string(4194304 - 1 - collided.size() - 2, 'p') + R"("}])",
      collided + std::string(4194304 - collided.size() - 2, 'p') + R"("}])",
      R"({"n":)" + std::string(100, '[') + '"' + big + '"' + std::string(100, ']') +
          R"(,"n":{"":0,"":1,"x":2,"":3}})",
  };
  int serial = 0;
  for (const std::string& result : results) {
    SCOPED_TRACE(result.substr(0, 20));
    // The last group is eleven zeros and one digit, so the id has its proper length for up to nine
    // results.
    const std::string job = "00000000-0000-4000-8000-00000000000" + std::to_string(++serial);
    running(job, "sha256", "node-a", "c1", kNow + 100);
    // The expected text comes from parsing the whole value and writing it again, which gives the
    // rule in its plain form to compare the route with. The verdict below follows the size of this
    // text: the first entry is over the limit as sent, yet short once its second "a" has replaced
    // the big one.
    const std::string written = json::serialize(json::from_text<boost::json::value>(result));
    const std::string text =
        R"({"node_id":"node-a","job_id":")" + job + R"(","claim_id":"c1","result":)" + result + "}";
    if (written.size() > 4194304) {
      EXPECT_EQ(refusal([&] { complete_text(text, "node-a"); }), "413 result too large");
      EXPECT_EQ(row(job).substr(0, 8), "running/");
    } else {
      EXPECT_EQ(complete_text(text, "node-a").status, 200);
      EXPECT_EQ(value<std::string>("SELECT result FROM jobs WHERE id=?1", job), written);
    }
  }
}

TEST_F(JobFlow, StaleClaimsAreRefused) {
  heard("node-a");
  heard("node-b");
  running(kJob, "sha256", "node-a", "c1", kNow + 10);
  // The lease is still running, so these two fail on identity alone: first a wrong claim id from
  // the right node, then the right claim id from node-b, whose own token is valid for the report
  // it sends.
  EXPECT_EQ(refusal([&] { complete(failure("node-a", kJob, "c2")); }), "409 stale claim");
  EXPECT_EQ(refusal([&] { complete(failure("node-b", kJob, "c1")); }), "409 stale claim");
  // A lease that ends this very second is over.
  exec("UPDATE jobs SET lease_until=?1", kNow);
  EXPECT_EQ(refusal([&] { complete(failure("node-a", kJob, "c1")); }), "409 stale claim");
  // The refusal rolled back the reaping that ran before the check: nothing changed.
  EXPECT_EQ(row(kJob).substr(0, 8), "running/");
}

TEST_F(JobFlow, FailedMediaJobIsRetriedAwayFromTheNodeAndTheResendIsStale) {
  heard("node-a");
  running(kJob, kTranscode, "node-a", "c1", kNow + 100);
  EXPECT_EQ(complete(failure("node-a", kJob, "c1")).status, 200);
  // The node, the claim and the lease are cleared, so any node may be given the job; the row in
  // media_failed_nodes is what remembers that node-a failed it.
  EXPECT_EQ(row(kJob).substr(0, 13), "queued/-/-/-/");
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM media_failed_nodes WHERE job_id=?1 AND "
                                "node_id='node-a'",
                                kJob),
            1);
  // Unlike the resend of a completed job, this one finds no claim id left to match and cannot be
  // acknowledged again.
  EXPECT_EQ(refusal([&] { complete(failure("node-a", kJob, "c1")); }), "409 stale claim");
}

TEST_F(JobFlow, FailureWithoutRetryKeepsOnlyTheError) {
  heard("node-a");
  running(kJob, "sha256", "node-a", "c1", kNow + 100);
  EXPECT_EQ(complete(failure("node-a", kJob, "c1")).status, 200);
  // The claim stays on the failed row, with its lease end of 1700000000 + 100, while the payload
  // is dropped.
  EXPECT_EQ(row(kJob), "failed/node-a/c1/1700000100/1/boom/null");
}

TEST_F(JobFlow, LargeResultsAreStoredWholeTrimmedAndUndoneWithTheirRequest) {
  // Results of megabytes rewrite more stored pages than a request's journal keeps in memory: the
  // trim frees the pages of the oldest result and the next result takes them again.
  config::CoordinatorConfig record = setup.record();
  // Room for one result of the largest size. Each result below is three quarters of that, so two
  // together come to one and a half times the room and the older must go.
  record.max_retained_result_bytes = record.max_result_bytes;
  reopen(record);
  heard("node-a");
  const std::size_t size = record.max_result_bytes * 3 / 4;
  const std::vector<std::string> ids = {"11111111-1111-4111-8111-111111111111",
                                        "22222222-2222-4222-8222-222222222222",
                                        "33333333-3333-4333-8333-333333333333"};
  const auto text_of = [&](std::size_t i) { return std::string(size, static_cast<char>('a' + i)); };
  const auto stored = [&] {
    // Describes each completed job by the first digit of its id, the first letter of its result
    // (the second character, after the quote) and the result's length, so "2b" and a length means
    // that only the second job is left and its text is whole. COALESCE covers the case of no
    // completed job.
    return value<std::string>(
        "SELECT COALESCE(group_concat(substr(id,1,1)||substr(result,2,1)||length(result),' '),'') "
        "FROM jobs WHERE status='completed'");
  };
  const std::string length = std::to_string(size + 2);  // with its quotes
  // The new job is the only one queued at that moment, so the claim is certain to be for it.
  const auto leased = [&](std::size_t i) {
    queue(ids[i]);
    return claimed("node-a");
  };

  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(complete(success(leased(i), "node-a", boost::json::string(text_of(i)))).status, 200);
  }
  EXPECT_EQ(stored(), "2b" + length);

  // A request that fails after its result is stored leaves nothing of it.
  exec("CREATE TRIGGER refuse_trim BEFORE DELETE ON jobs BEGIN SELECT RAISE(ABORT,'no'); END");
  const Claim last = leased(2);
  EXPECT_EQ(refusal([&] { complete(success(last, "node-a", boost::json::string(text_of(2)))); }),
            "500 database unavailable");
  EXPECT_EQ(stored(), "2b" + length);
  EXPECT_EQ(row(ids[2]).substr(0, 8), "running/");

  exec("DROP TRIGGER refuse_trim");
  // The same claim is reported once more. That works only because the failed request also undid
  // the change of status, leaving the lease as it was.
  EXPECT_EQ(complete(success(last, "node-a", boost::json::string(text_of(2)))).status, 200);
  EXPECT_EQ(stored(), "3c" + length);
  EXPECT_EQ(value<std::string>("SELECT result FROM jobs WHERE id=?1", ids[2]),
            '"' + text_of(2) + '"');
}

TEST_F(JobFlow, VideoResultsWithoutACheckableOutputAreRefused) {
  heard("node-a");
  running(kJob, kTranscode, "node-a", "c1", kNow + 100);
  Completion report{"node-a", kJob, "c1", boost::json::object{{"bytes", 1}}, std::nullopt};
  EXPECT_EQ(refusal([&] { complete(report); }), "400 artifact transfer unavailable or invalid");
  // A refused report does not end the lease, so the node may still send a proper one.
  EXPECT_EQ(row(kJob).substr(0, 8), "running/");
}

TEST_F(JobFlow, MetricsStorageReceiptMustCountTheBatch) {
  heard("node-a");
  running(kJob, "metrics.store.v1", "node-a", "c1", kNow + 100);
  // There is one job in the table, so no WHERE is needed. Its payload holds three samples, and the
  // receipt has to name that number.
  exec("UPDATE jobs SET payload='{\"samples\":[1,2,3]}'");
  // One count too small, one negative, one equal to 3 but written as a floating-point number, one
  // as a string, and one missing. Each refusal leaves the job leased under c1, which is why the
  // good report can follow on the same claim.
  for (const char* bad : {R"({"stored_samples":2})", R"({"stored_samples":-1})",
                          R"({"stored_samples":3.0})", R"({"stored_samples":"3"})", R"({})"}) {
    Completion report{"node-a", kJob, "c1", boost::json::parse(bad), std::nullopt};
    EXPECT_EQ(refusal([&] { complete(report); }), "400 invalid storage receipt") << bad;
  }
  Completion good{"node-a", kJob, "c1", boost::json::parse(R"({"stored_samples":3})"),
                  std::nullopt};
  EXPECT_EQ(complete(good).status, 200);
  EXPECT_EQ(value<std::int64_t>("SELECT stored_samples FROM metrics_storage_state"), 3);
}

TEST_F(JobFlow, FailedMetricsStorageJobKeepsItsPayload) {
  heard("node-a");
  running(kJob, "metrics.store.v1", "node-a", "c1", kNow + 100);
  EXPECT_EQ(complete(failure("node-a", kJob, "c1")).status, 200);
  // The samples stay in the row here, whereas a failed sha256 job has its payload replaced by
  // null.
  EXPECT_EQ(row(kJob),
            "failed/node-a/c1/1700000100/1/boom/" + std::string(R"({"text":"abc","b":1,"a":2})"));
}

TEST_F(JobFlow, CursorFollowsSubmissionOrder) {
  heard("node-a");
  running("11111111-1111-4111-8111-111111111111", "sha256", "node-a", "c1", kNow + 100);
  running("22222222-2222-4222-8222-222222222222", "sha256", "node-a", "c2", kNow + 100);
  // The job submitted second is reported first. Its cursor is still the larger one, since the
  // cursor is the job's seq and not a count of completions.
  const Response later = complete(failure("node-a", "22222222-2222-4222-8222-222222222222", "c2"));
  const Response earlier =
      complete(failure("node-a", "11111111-1111-4111-8111-111111111111", "c1"));
  EXPECT_LT(boost::json::parse(earlier.body).at("cursor").as_int64(),
            boost::json::parse(later.body).at("cursor").as_int64());
}

// ---- reaping

TEST_F(JobFlow, ExpiredLeasesAreRequeuedThenFailedAtTheLastAttempt) {
  heard("node-a");
  // The lease ends at the clock's present second, which already counts as expired. With 2 attempts
  // used, the job may still have a third.
  running(kJob, "sha256", "node-a", "c1", kNow, 2);
  coordinator().db([&](sqlite::Database& db) { coordinator::reap(coordinator(), db); });
  EXPECT_EQ(row(kJob), "queued/-/-/-/2/-/" + std::string(R"({"text":"abc","b":1,"a":2})"));

  exec(
      "UPDATE jobs SET status='running',node_id='node-a',claim_id='c2',lease_until=?1,"
      "attempts=3",
      kNow);
  coordinator().db([&](sqlite::Database& db) { coordinator::reap(coordinator(), db); });
  // At 3 attempts the job is not queued again. The node is cleared from the row, yet the failure
  // is counted for node-a below, and it is counted once: the earlier requeue adds nothing.
  EXPECT_EQ(row(kJob), "failed/-/-/-/3/lease expired after maximum attempts/null");
  EXPECT_EQ(value<std::int64_t>("SELECT failed_jobs FROM metric_samples WHERE node_id='node-a'"),
            1);
}

TEST_F(JobFlow, MediaLeasesOfVanishedNodesAreCut) {
  // The coordinator has been up for longer than the 30 s it counts.
  clock.advance(31s);
  // Both leases have 69 s left, so only the age of the heartbeat separates them: 30 s is still
  // present, 31 s is gone.
  heard("node-a", 30);
  heard("node-b", 31);
  running(kJob, kTranscode, "node-a", "c1", kNow + 100);
  running("22222222-2222-4222-8222-222222222222", kTranscode, "node-b", "c2", kNow + 100);
  coordinator().db([&](sqlite::Database& db) { coordinator::reap(coordinator(), db); });
  EXPECT_EQ(row(kJob).substr(0, 8), "running/");
  // The job is queued again without waiting for its lease to end, and the attempt it used stays
  // counted.
  EXPECT_EQ(row("22222222-2222-4222-8222-222222222222").substr(0, 16), "queued/-/-/-/1/-");
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM media_failed_nodes WHERE node_id='node-b'"),
            1);
}

TEST_F(JobFlow, AFailedReapLeavesNothingOfItsPass) {
  running(kJob, kTranscode, "node-b", "c1", kNow + 100);
  // The lease cut succeeds, the failure marks cannot be written: the cut is undone.
  exec("DROP TABLE media_failed_nodes");
  EXPECT_EQ(refusal([&] {
              coordinator().db([&](sqlite::Database& db) { coordinator::reap(coordinator(), db); });
            }),
            "500 database unavailable");
  EXPECT_EQ(value<std::int64_t>("SELECT lease_until FROM jobs WHERE id=?1", kJob), kNow + 100);
}

TEST_F(JobFlow, StorageLeasesFailAtOnceAndLatePreviewsFail) {
  running(kJob, "metrics.store.v1", "node-a", "c1", kNow);
  // The preview and the transcode are queued at the same moment, so the difference in their fate
  // comes from the kind: after 11 s the preview is past its dispatch deadline, while the transcode
  // goes on waiting.
  queue("22222222-2222-4222-8222-222222222222", "media.image-preview.v1");
  queue("33333333-3333-4333-8333-333333333333", kTranscode);
  clock.advance(11s);
  exec("UPDATE jobs SET lease_until=?1 WHERE id=?2", clock.now_unix(), kJob);
  coordinator().db([&](sqlite::Database& db) { coordinator::reap(coordinator(), db); });
  // Failed on its first attempt, where a sha256 job would be queued again, and with its payload
  // kept.
  EXPECT_EQ(row(kJob),
            "failed/-/-/-/1/storage_unavailable/" + std::string(R"({"text":"abc","b":1,"a":2})"));
  EXPECT_EQ(row("22222222-2222-4222-8222-222222222222"),
            "failed/-/-/-/0/preview dispatch deadline exceeded/null");
  EXPECT_EQ(row("33333333-3333-4333-8333-333333333333").substr(0, 7), "queued/");
  // Neither the lost storage lease nor the late preview is counted as a failed job of a node.
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM metric_samples"), 0);
}

TEST_F(JobFlow, TrimmingAndRetentionSpareTelemetry) {
  config::CoordinatorConfig record = setup.record();
  record.max_retained_jobs = 2;
  reopen(record);
  const std::vector<std::pair<std::string, std::string>> jobs = {
      {"11111111-1111-4111-8111-111111111111", "sha256"},
      {"22222222-2222-4222-8222-222222222222", "sha256"},
      {"33333333-3333-4333-8333-333333333333", "sha256"},
      {"44444444-4444-4444-8444-444444444444", "events.query.v1"},
  };
  for (const auto& [id, kind] : jobs) queue(id, kind);
  exec("UPDATE jobs SET status='completed',updated=?1", kNow);
  // Oldest by updated, then by seq: the third job goes first, then the first.
  exec("UPDATE jobs SET updated=?1 WHERE id='33333333-3333-4333-8333-333333333333'", kNow - 5);
  // By age the telemetry job would be the first to go, so its survival shows that it is left out
  // of the trimming. The limit of 2 then applies to the three ordinary jobs, and one of them is
  // removed.
  exec("UPDATE jobs SET updated=0 WHERE id='44444444-4444-4444-8444-444444444444'");
  coordinator().db([&](sqlite::Database& db) { coordinator::trim_results(coordinator(), db); });
  EXPECT_EQ(value<std::string>("SELECT group_concat(substr(id,1,1),'') FROM jobs ORDER BY seq"),
            "124");

  // 604800 s are seven days, and the extra second puts the jobs last updated at kNow beyond them.
  clock.advance(std::chrono::seconds(604800 + 1));
  coordinator().db([&](sqlite::Database& db) { coordinator::reap(coordinator(), db); });
  // The ordinary job is past its retention; the telemetry job stays.
  EXPECT_EQ(value<std::string>("SELECT group_concat(substr(id,1,1),'') FROM jobs"), "4");
}

// ---- status

TEST_F(JobFlow, StatusOfSilentNodes) {
  // No node has sent a heartbeat, so what is listed comes from the configuration: both enrolled
  // nodes appear, with their configured capabilities and empty or zero values for the rest.
  const boost::json::value view = status();
  const std::string text = boost::json::serialize(view);
  EXPECT_EQ(view.at("version"), 1);
  // kNow, 1700000000, written as UTC.
  EXPECT_EQ(view.at("observed_at"), "2023-11-14T22:13:20+00:00");
  EXPECT_EQ(view.at("runtime_version").as_string(), build::kVersion);
  const auto& nodes = view.at("nodes").as_array();
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].at("id"), "node-a");
  EXPECT_EQ(nodes[1].at("id"), "node-b");
  EXPECT_EQ(nodes[0].at("last_seen"), nullptr);
  EXPECT_EQ(nodes[0].at("online"), false);
  EXPECT_EQ(nodes[0].at("version"), "");
  EXPECT_EQ(nodes[0].at("slots"), 0);
  EXPECT_EQ(nodes[0].at("capabilities"), boost::json::parse(R"(["sha256","text_stats"])"));
  // The parsed object keeps its members in the order they were sent, so this pins the order of the
  // keys as well as their names. A new field in the answer has to be added here in its place.
  std::vector<std::string> keys;
  for (const auto& member : nodes[0].as_object()) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "id", "label", "default_label", "name_revision", "last_seen", "online",
                      "capabilities", "version", "slots", "active_jobs", "sync_cursor", "postgres",
                      "metrics", "worker_health", "worker_capacity", "connection_ip",
                      "connection_ip_observed_at", "connection_ip_source"}));
  EXPECT_NE(text.find(R"("jobs":{"queued":0,"running":0,"completed":0,"failed":0})"),
            std::string::npos)
      << text;
  EXPECT_EQ(view.at("metrics_storage").at("status"), "unconfigured");
}

TEST_F(JobFlow, StatusCountsHeardNodesAndJobs) {
  // Heard in the reverse order, and together with node-gone, which is not enrolled: the answer
  // still lists two nodes, node-a first.
  heard("node-b", 31);
  heard("node-a", 30);
  heard("node-gone");
  running(kJob, "sha256", "node-a", "c1", kNow + 100);
  // A telemetry job on the same node. It is left out of both active_jobs and the totals, so two
  // running rows are reported as 1.
  running("22222222-2222-4222-8222-222222222222", "events.query.v1", "node-a", "c2", kNow + 100);
  queue("33333333-3333-4333-8333-333333333333");
  const boost::json::value view = status();
  const auto& nodes = view.at("nodes").as_array();
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].at("id"), "node-a");
  EXPECT_EQ(nodes[0].at("online"), true);
  EXPECT_EQ(nodes[0].at("active_jobs"), 1);
  // The cursor that heard() writes into the heartbeat row.
  EXPECT_EQ(nodes[0].at("sync_cursor"), 7);
  EXPECT_EQ(nodes[0].at("label"), "label node-a");
  EXPECT_EQ(nodes[1].at("online"), false);
  EXPECT_EQ(boost::json::serialize(view.at("jobs")),
            R"({"queued":1,"running":1,"completed":0,"failed":0})");
  EXPECT_EQ(refusal([&] { coordinator::status(coordinator(), bearer(setup.producer_token)); }),
            "401 unauthorized");
}

}  // namespace
