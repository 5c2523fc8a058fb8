/*
 * Drives the sending of journaled completions and the whole claim cycle against a scripted
 * loopback coordinator, then checks the requests it received, the worker's journal and the
 * recorded events. The fixture owns the state both share: journal() puts claims into the store,
 * while send() and cycle() point the config at a server, run the coroutine to its end and turn an
 * exception into text. A cycle first sends finished completions, then passes the update gate, then
 * claims while slots are free. Claimed work runs on in the job set and journals its own
 * completion, which waits for a later sending. Claims left in the journal take up slots, so many
 * table-driven tests open a fresh store for each case.
 */
#include "worker/claim_cycle.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/codec.hpp"
#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/reader_writer_lock.hpp"
#include "core/runtime.hpp"
#include "storage/postgres_manager.hpp"
#include "support/held_port.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_dir.hpp"
#include "worker/artifact_spool.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using operational_events::Code;
using operational_events::Event;
using support::LoopbackServer;
using support::ReceivedRequest;
using support::ScriptedReply;

node_restart_protocol::CommandMetadata pending_command(std::string id, wire::RestartAction action) {
  node_restart_protocol::CommandMetadata metadata;
  metadata.command_id = std::move(id);
  metadata.action = action;
  return metadata;
}

const std::string kCycleToken = "node-token-0123456789abcdefghijklmnopqrstuvwxyz";
// The cursor matters too: after an acknowledged completion in a fresh store, the saved sync cursor
// is expected to be this 1.
const std::string kAcknowledged = R"({"acknowledged":true,"cursor":1})";

// The whole request line is matched, version and line end included, so a longer path or another
// method does not count as a claim.
bool is_claim(const ReceivedRequest& request) {
  return request.head.starts_with("POST /v1/nodes/claim HTTP/1.1\r\n");
}
bool is_completion(const ReceivedRequest& request) {
  return request.head.starts_with("POST /v1/nodes/complete HTTP/1.1\r\n");
}

// The claim route's answer holding a claim for `kind` with `payload` as its exact text.
std::string claim_reply(std::string_view kind, std::string_view payload) {
  // The reply is joined as text because building it as JSON would rewrite the payload, and the
  // payload limit test needs its bytes untouched. Nothing is escaped, so `kind` must hold no
  // quotes and `payload` must itself be JSON. The ids are new on each call, and the unknown member
  // "extra" has to be tolerated by the reader.
  return R"({"job":{"job_id":")" + codec::new_uuid_v4() + R"(","claim_id":")" +
         codec::new_uuid_v4() + R"(","kind":")" + std::string(kind) + R"(","payload":)" +
         std::string(payload) + R"(,"lease_expires_at":4102444800,"extra":1}})";
}

// A coordinator that answers each claim request with the next of `claims` (then {"job":null})
// and every completion with `completion`.
LoopbackServer::Reply coordinator(std::vector<std::string> claims,
                                  std::string completion = kAcknowledged) {
  // The position sits behind a shared pointer so that the lambda, whose call operator is const,
  // can advance it and copies of the lambda keep one count.
  auto next = std::make_shared<std::size_t>(0);
  return [claims = std::move(claims), completion = std::move(completion),
          next](const ReceivedRequest& request) {
    if (is_completion(request)) return LoopbackServer::answer(200, completion);
    if (!is_claim(request)) return LoopbackServer::answer(404, "{}");
    // With two claims, requests 0 and 1 receive them and request 2 onwards gets a null job.
    // Completions do not move the position.
    const std::size_t index = (*next)++;
    return LoopbackServer::answer(200, index < claims.size() ? claims[index] : R"({"job":null})");
  };
}

class ClaimCycleTest : public testing::Test {
 protected:
  ClaimCycleTest() {
    config_.node_id = "node-1";
    config_.allow_loopback_http = true;
    config_.database = dir_.file("worker.sqlite3");
    config_.slots = 2;
    config_.image_previews = false;
    admission_.accepting_jobs = true;
    admission_.max_jobs = 2;
    worker_health::Settings settings;
    // A day between checks keeps periodic health checks from running again in the middle of a
    // test.
    settings.check_interval = 24h;
    monitor_.emplace(worker_health::Monitor::start(config_.database, std::move(settings)));
  }

  // Jobs use the store and the recorder, so they must have ended before those members are
  // destroyed. Without the stop an endless job would still be waiting on its timer.
  ~ClaimCycleTest() override { runtime_.block_on(jobs_.stop()); }

  // Journals a claim of `kind` with a sha256-style payload, finished when `finished`.
  Claim journal(bool finished, std::string kind = "sha256") {
    // The row has to be saved before finish() can attach a completion to it. An unfinished claim
    // shows up in active() alone; a finished one is in pending() as well and stays in both until
    // the coordinator's answer releases it.
    Claim claim;
    claim.job_id = codec::new_uuid_v4();
    claim.claim_id = codec::new_uuid_v4();
    claim.kind = std::move(kind);
    claim.payload.text = R"({"text":"abc"})";
    claim.lease_expires_at = 4102444800;
    store_.save_claim(claim);
    if (finished) {
      boost::json::object result;
      result["n"] = 1;
      store_.finish(Completion{"node-1", claim.job_id, claim.claim_id, result, std::nullopt});
    }
    return claim;
  }

  // Starts a job that runs until the fixture cancels it.
  void start_endless_job() {
    // Nothing is journaled for this job, so it counts as running without counting as a claim. The
    // slot tests use that to vary the two numbers separately.
    jobs_.spawn([]() -> asio::awaitable<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor, 24h);
      co_await timer.async_wait(asio::use_awaitable);
    }());
  }

  void point_at(const LoopbackServer& server) { config_.coordinator_url = server.url("/"); }

  // Runs the sender without a cycle around it. The answer is "ok" or the failure's full chain, so
  // one comparison covers both success and the exact error text.
  std::string send(const LoopbackServer& server) {
    point_at(server);
    try {
      runtime_.block_on(
          worker::send_completions(store_, client_, config_, kCycleToken, monitor_->probe()));
    } catch (const std::exception& error) {
      return errors::full_chain(error);
    }
    return "ok";
  }

  // Runs one cycle against `server`: "done" or the failure's chain.
  std::string cycle(const LoopbackServer& server) {
    point_at(server);
    const worker::JobContext job_base{.store = store_, .events = recorder_};
    // The gate moves next_update_check_ through these inputs, so tests read its decision from the
    // fixture afterwards. The PostgreSQL pointer is null unless a test has opened a manager.
    const worker::CycleInputs inputs{.config = config_,
                                     .prepared = prepared_,
                                     .store = store_,
                                     .client = client_,
                                     .token = kCycleToken,
                                     .probe = monitor_->probe(),
                                     .commands = commands_,
                                     .jobs = jobs_,
                                     .next_update_check = next_update_check_,
                                     .events = recorder_,
                                     .admission = admission_,
                                     .desktop = desktop_,
                                     .job_base = job_base,
                                     .postgres = postgres_ ? &*postgres_ : nullptr};
    try {
      const worker::CycleResult result = runtime_.block_on(worker::claim_cycle(inputs));
      return result == worker::CycleResult::done ? "done" : "update activated";
    } catch (const std::exception& error) {
      return errors::full_chain(error);
    }
  }

  // Ids come in order of arrival and repeat when a claim's completion was sent twice, which is how
  // the tests see a resend. A completion body that does not parse makes this throw.
  std::vector<std::string> completed_claim_ids(const LoopbackServer& server) {
    std::vector<std::string> ids;
    for (const ReceivedRequest& request : server.requests()) {
      if (is_completion(request)) ids.push_back(json::from_text<Completion>(request.body).claim_id);
    }
    return ids;
  }

  std::size_t claim_requests(const LoopbackServer& server) {
    std::size_t count = 0;
    for (const ReceivedRequest& request : server.requests()) count += is_claim(request) ? 1 : 0;
    return count;
  }

  std::vector<std::string> pending_ids() {
    std::vector<std::string> ids;
    for (const auto& entry : store_.pending()) ids.push_back(entry.first);
    return ids;
  }

  // Jobs run on the runtime's threads and may record an event while a test is reading, so the list
  // is copied under the same lock the recorder takes.
  std::vector<Code> event_codes() {
    std::lock_guard lock(mutex_);
    std::vector<Code> codes;
    for (const Event& event : events_) codes.push_back(event.code);
    return codes;
  }

  // Declaration order matters here: the store opens a file inside dir_, jobs_ takes the runtime's
  // executor, and the recorder writes to the mutex and list declared before it. Destruction runs
  // the other way, so the runtime outlives what was started on it.
  runtime::Runtime runtime_{2, 2};
  support::TempDir dir_;
  config::WorkerConfig config_;
  worker::Prepared prepared_;
  worker::WorkerStore store_ = worker::WorkerStore::open(dir_.file("worker.sqlite3"));
  security::Client client_ = security::client();
  std::optional<worker_health::Monitor> monitor_;
  node_control::Controller commands_;
  // The callback ignores what it is given; tests learn how a job ended from the journal.
  worker::JobSet jobs_{runtime_.executor(), [](std::uint64_t, std::exception_ptr) {}};
  // Set to the moment of construction, so the update gate is already due in a test that does not
  // change it.
  std::chrono::steady_clock::time_point next_update_check_ = std::chrono::steady_clock::now();
  std::mutex mutex_;
  std::vector<Event> events_;
  operational_events::Recorder recorder_{[this](Event event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }};
  worker_desktop::Status admission_;
  std::optional<postgres::PostgresManager> postgres_;
  worker_desktop::Controller desktop_{worker_desktop::DesktopConfig{}, 2,
                                      wire::AdmissionPriority::not_requested};
};

// --- Completion sending ---

TEST_F(ClaimCycleTest, NothingJournaledSendsNothing) {
  journal(false);  // a claim still running owes no completion
  LoopbackServer server(coordinator({}));
  EXPECT_EQ(send(server), "ok");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ClaimCycleTest, CompletionIsPostedAsCompactJsonWithTheToken) {
  const Claim claim = journal(true);
  LoopbackServer server(coordinator({}));
  ASSERT_EQ(send(server), "ok");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(is_completion(requests[0]));
  // The line breaks on both sides make this match a complete header line, not a value that merely
  // begins or ends the same way.
  EXPECT_NE(requests[0].head.find("\r\nAuthorization: Bearer " + kCycleToken + "\r\n"),
            std::string::npos);
  EXPECT_NE(requests[0].head.find("\r\nContent-Type: application/json\r\n"), std::string::npos);
  // The text is compared byte for byte: no spaces, this member order, and an explicit null for the
  // side that is not set.
  EXPECT_EQ(requests[0].body, R"({"node_id":"node-1","job_id":")" + claim.job_id +
                                  R"(","claim_id":")" + claim.claim_id +
                                  R"(","result":{"n":1},"error":null})");
  EXPECT_TRUE(store_.active().empty());
}

TEST_F(ClaimCycleTest, RejectedCompletionStopsTheRestUntilTheNextCall) {
  const std::string first = journal(true).claim_id;
  const std::string second = journal(true).claim_id;
  const std::string third = journal(true).claim_id;
  std::size_t seen = 0;
  // The first completion is accepted and released, the second gets the 500 and stays, and the
  // third is never sent. Both remaining rows are then due, in the same order, at the next call.
  LoopbackServer failing([&](const ReceivedRequest&) {
    return ++seen == 2 ? LoopbackServer::answer(500, "{}")
                       : LoopbackServer::answer(200, kAcknowledged);
  });
  EXPECT_EQ(send(failing), "coordinator rejected request (500)");
  EXPECT_EQ(completed_claim_ids(failing), (std::vector<std::string>{first, second}));
  EXPECT_EQ(pending_ids(), (std::vector<std::string>{second, third}));

  LoopbackServer healthy(coordinator({}));
  EXPECT_EQ(send(healthy), "ok");
  EXPECT_EQ(completed_claim_ids(healthy), (std::vector<std::string>{second, third}));
  EXPECT_TRUE(pending_ids().empty());
}

TEST_F(ClaimCycleTest, ReplyDecidesWhetherTheClaimIsReleased) {
  struct Case {
    int status;
    std::string body;
    std::string outcome;
    bool released;
    std::int64_t cursor;  // sync cursor afterwards, 9 before
  };
  // The cursor only moves forward: from 9, a reply of 12 stores 12, while 7 or 3 leaves 9 and
  // still releases the claim. A reply that cannot be used changes neither the claim nor the
  // cursor. An empty outcome stands for any failure, where the wording is not fixed.
  const std::vector<Case> cases = {
      {200, R"({"acknowledged":true,"cursor":12})", "ok", true, 12},
      {200, R"({"acknowledged":true,"cursor":7})", "ok", true, 9},
      {200, R"({"cursor":3,"acknowledged":true,"later":[1]})", "ok", true, 9},
      // The coordinator gave the claim up; the reply body is not read.
      {409, "not json", "ok", true, 9},
      {200, R"({"acknowledged":false,"cursor":12})", "completion was not acknowledged", false, 9},
      {200, R"({"acknowledged":true})", "missing field `cursor`", false, 9},
      {200, R"({"cursor":12})", "missing field `acknowledged`", false, 9},
      {200, R"({"acknowledged":true,"cursor":-1})", "", false, 9},
      {200, "", "", false, 9},
      {404, R"({"acknowledged":true,"cursor":12})", "coordinator rejected request (404)", false, 9},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.body);
    support::TempDir dir;
    // A claim that an earlier case left unreleased would be sent ahead of this one, so each case
    // gets its own journal.
    store_ = worker::WorkerStore::open(dir.file("worker.sqlite3"));
    store_.set_state(worker::kSyncCursorKey, 9);
    const Claim claim = journal(true);
    LoopbackServer server(
        [&](const ReceivedRequest&) { return LoopbackServer::answer(test.status, test.body); });
    const std::string outcome = send(server);
    if (test.outcome.empty()) {
      EXPECT_NE(outcome, "ok");
    } else {
      EXPECT_EQ(outcome, test.outcome);
    }
    EXPECT_EQ(store_.active().empty(), test.released);
    EXPECT_EQ(store_.state(worker::kSyncCursorKey), test.cursor);
  }
}

// Only media jobs stage outputs: releasing the claim of any other kind leaves the spool alone, even
// while its recovery sweep holds it; a media claim's staged output goes with its release.
TEST_F(ClaimCycleTest, ReleasingANonMediaClaimLeavesTheSpoolAlone) {
  namespace transfer = coordinator::artifacts::transfer;
  const struct {
    const char* kind;
    bool sweeping;
    std::string outcome;
    bool staged_left;
  } cases[] = {
      {"sha256", true, "ok", true},
      {"text_stats", true, "ok", true},
      {"echo", true, "ok", true},
      {"media.video-poster.v1", true, "worker spool cleanup is active", true},
      {"media.video-transcode.v1", false, "ok", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + (c.sweeping ? " while the spool is swept" : ""));
    support::TempDir dir;
    // The config moves together with the store because the spool's location is worked out from the
    // config, and the two must belong to the same worker.
    config_.database = dir.file("worker.sqlite3");
    store_ = worker::WorkerStore::open(config_.database);
    const Claim claim = journal(true, c.kind);
    const std::filesystem::path spool = transfer::worker_spool(config_);
    // The paths are derived from the claim id, so the two files planted here are the ones a
    // release of this claim would look for.
    const auto [output, output_journal] = transfer::output_paths(spool, claim.claim_id);
    std::ofstream(output) << "staged";
    std::ofstream(output_journal) << "{}";
    // Declared outside the condition so that the exclusive hold lasts through send(). For the
    // poster job this means the row is released, the staged files stay, and the call reports the
    // active sweep.
    reader_writer::Hold sweep;
    if (c.sweeping) sweep = transfer::spool_activity(spool)->try_exclusive();
    LoopbackServer server(
        [](const ReceivedRequest&) { return LoopbackServer::answer(200, kAcknowledged); });
    EXPECT_EQ(send(server), c.outcome);
    // The journal row goes first, whatever becomes of the staged output.
    EXPECT_TRUE(store_.active().empty());
    EXPECT_EQ(std::filesystem::exists(output), c.staged_left);
    EXPECT_EQ(std::filesystem::exists(output_journal), c.staged_left);
  }
}

// A body the coordinator refuses for what it is becomes the plain job failure, sent at once, and
// no longer holds up the completions journaled after it.
TEST_F(ClaimCycleTest, RefusedBodyTurnsIntoTheFailureAndTheRestFollowInOrder) {
  for (const int status : {400, 413, 422}) {
    SCOPED_TRACE(status);
    support::TempDir dir;
    store_ = worker::WorkerStore::open(dir.file("worker.sqlite3"));
    const Claim refused = journal(true);
    const std::string second = journal(true).claim_id;
    const std::string third = journal(true).claim_id;
    LoopbackServer server([&](const ReceivedRequest& request) {
      const Completion completion = json::from_text<Completion>(request.body);
      // Refusing only while a result is present lets the replacement, which carries an error and a
      // null result, be acknowledged on the second attempt.
      if (completion.claim_id == refused.claim_id && completion.result) {
        return LoopbackServer::answer(status, R"({"error":"result too large"})");
      }
      return LoopbackServer::answer(200, kAcknowledged);
    });
    ASSERT_EQ(send(server), "ok");
    // The refused claim appears twice, first with its result and then with the failure, before the
    // later two are sent. The resend therefore happens within the same call and does not lose its
    // place in the order.
    EXPECT_EQ(completed_claim_ids(server),
              (std::vector<std::string>{refused.claim_id, refused.claim_id, second, third}));
    EXPECT_EQ(server.requests()[1].body,
              R"({"node_id":"node-1","job_id":")" + refused.job_id + R"(","claim_id":")" +
                  refused.claim_id +
                  R"(","result":null,"error":"computation failed or exceeded configured limits"})");
    EXPECT_TRUE(store_.active().empty());
    EXPECT_EQ(store_.state(worker::kSyncCursorKey), 1);
  }
}

// When the failure is refused as well the claim is given up, as for a 409; a later status that
// is not about the body keeps the failure journaled for the next call.
TEST_F(ClaimCycleTest, RefusedFailureReleasesTheClaimAndOtherStatusesKeepIt) {
  {
    const std::string refused = journal(true).claim_id;
    const std::string next = journal(true).claim_id;
    LoopbackServer server([&](const ReceivedRequest& request) {
      // This claim is refused whatever its body holds. Two requests are made for it, the result
      // and the failure, and after the second refusal it is released so that the next one can go
      // out.
      if (json::from_text<Completion>(request.body).claim_id == refused) {
        return LoopbackServer::answer(422, "{}");
      }
      return LoopbackServer::answer(200, kAcknowledged);
    });
    ASSERT_EQ(send(server), "ok");
    EXPECT_EQ(completed_claim_ids(server), (std::vector<std::string>{refused, refused, next}));
    EXPECT_TRUE(store_.active().empty());
  }
  {
    const std::string refused = journal(true).claim_id;
    std::size_t seen = 0;
    LoopbackServer server([&](const ReceivedRequest&) {
      // The 413 turns the result into the failure, and the 503 then stops the sending.
      return LoopbackServer::answer(++seen == 1 ? 413 : 503, "{}");
    });
    EXPECT_EQ(send(server), "coordinator rejected request (503)");
    // The row now holds the error and no result, so the replacement was written to the journal and
    // not just sent. The next call will start with the failure and not repeat the refused body.
    const auto pending = store_.pending();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].first, refused);
    EXPECT_FALSE(pending[0].second.result);
    EXPECT_EQ(pending[0].second.error, "computation failed or exceeded configured limits");
  }
  // 401 and 404 are about the token or the route, never the body: the completion stays as it is.
  for (const int status : {401, 404}) {
    support::TempDir dir;
    store_ = worker::WorkerStore::open(dir.file("worker.sqlite3"));
    journal(true);
    LoopbackServer server(
        [&](const ReceivedRequest&) { return LoopbackServer::answer(status, "{}"); });
    EXPECT_EQ(send(server), "coordinator rejected request (" + std::to_string(status) + ")");
    ASSERT_EQ(store_.pending().size(), 1u);
    EXPECT_TRUE(store_.pending()[0].second.result);
    // A single request shows that no failure was tried in place of the result.
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

TEST_F(ClaimCycleTest, UnreachableCoordinatorKeepsEveryCompletion) {
  journal(true);
  journal(true);
  const support::HeldPort gone;  // bound and never listening: connections are refused
  // The port stays bound for the whole test, so no other process can start listening there and
  // answer.
  config_.coordinator_url = "http://127.0.0.1:" + std::to_string(gone.port()) + "/";
  EXPECT_THROW(runtime_.block_on(worker::send_completions(store_, client_, config_, kCycleToken,
                                                          monitor_->probe())),
               std::exception);
  EXPECT_EQ(store_.pending().size(), 2u);
}

// --- The claim cycle ---

TEST_F(ClaimCycleTest, NoJobEndsTheCycleAfterOneRequest) {
  LoopbackServer server(coordinator({}));
  EXPECT_EQ(cycle(server), "done");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(is_claim(requests[0]));
  EXPECT_EQ(requests[0].body, R"({"node_id":"node-1"})");
  EXPECT_NE(requests[0].head.find("\r\nAuthorization: Bearer " + kCycleToken + "\r\n"),
            std::string::npos);
}

TEST_F(ClaimCycleTest, RepliesWithoutAJobMeanNoWork) {
  // An object without "job", and valid JSON that is not an object at all, are read the same way as
  // a null job. Text that is not valid JSON is a failure, as the next test shows.
  for (const std::string body : {R"({"job":null})", R"({})", R"([1,2])", R"("job")", "null"}) {
    SCOPED_TRACE(body);
    LoopbackServer server(
        [&](const ReceivedRequest&) { return LoopbackServer::answer(200, body); });
    EXPECT_EQ(cycle(server), "done");
    EXPECT_EQ(claim_requests(server), 1u);
  }
  EXPECT_TRUE(store_.active().empty());
}

TEST_F(ClaimCycleTest, BadClaimRepliesFailTheCycleAndJournalNothing) {
  struct Case {
    int status;
    std::string body;
    std::string failure;  // empty: any failure
  };
  // The 503 carries a body that would be fine with a 200, so the status is what decides. The last
  // two are broken JSON: one lacks its closing brace, and substr(1) removes the opening brace of
  // the other.
  const std::vector<Case> cases = {
      {503, R"({"job":null})", "coordinator rejected request (503)"},
      {200, R"({"job":{"job_id":"j"}})", ""},
      {200, R"({"job":7})", ""},
      {200, R"({"job":null)", ""},
      {200, claim_reply("text_stats", "{}").substr(1), ""},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.body);
    LoopbackServer server(
        [&](const ReceivedRequest&) { return LoopbackServer::answer(test.status, test.body); });
    const std::string outcome = cycle(server);
    if (test.failure.empty()) {
      EXPECT_NE(outcome, "done");
    } else {
      EXPECT_EQ(outcome, test.failure);
    }
  }
  EXPECT_TRUE(store_.active().empty());
  EXPECT_TRUE(jobs_.empty());
}

// Free slots count both the running jobs and the journaled claims, finished or not.
TEST_F(ClaimCycleTest, SlotsCountRunningJobsAndJournaledClaims) {
  struct Case {
    std::size_t running;
    std::size_t unfinished;
    std::size_t finished;  // acknowledged by the coordinator first
    std::size_t claim_requests;
  };
  // The larger of the two counts is what fills the 2 slots, not their sum: one running and one
  // unfinished still allow a request, while one running and two unfinished do not. Adding them
  // would count an ordinary job twice, since it is both running and journaled. With one running
  // and two finished, the completions are acknowledged first and just the running job is left.
  const std::vector<Case> cases = {
      {0, 0, 0, 1}, {1, 0, 0, 1}, {1, 1, 0, 1}, {1, 2, 0, 0},
      {2, 0, 0, 0}, {0, 2, 0, 0}, {1, 0, 2, 1}, {0, 1, 1, 1},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(testing::Message() << test.running << " running, " << test.unfinished
                                    << " unfinished, " << test.finished << " finished");
    support::TempDir dir;
    store_ = worker::WorkerStore::open(dir.file("worker.sqlite3"));
    for (std::size_t i = 0; i < test.running; ++i) start_endless_job();
    for (std::size_t i = 0; i < test.unfinished; ++i) journal(false);
    for (std::size_t i = 0; i < test.finished; ++i) journal(true);
    LoopbackServer server(coordinator({}));
    EXPECT_EQ(cycle(server), "done");
    EXPECT_EQ(claim_requests(server), test.claim_requests);
    EXPECT_EQ(completed_claim_ids(server).size(), test.finished);
    // The job set is used again in the next case, so its running count has to return to zero.
    runtime_.block_on(jobs_.stop());
  }
}

// Two completions that the coordinator will not take stay journaled and keep their slots: the
// failed sending ends the cycle before any claim.
TEST_F(ClaimCycleTest, UnacknowledgedCompletionsFailTheCycleBeforeClaiming) {
  start_endless_job();
  journal(true);
  journal(true);
  LoopbackServer server(coordinator({}, R"({"acknowledged":false,"cursor":1})"));
  EXPECT_EQ(cycle(server), "completion was not acknowledged");
  EXPECT_EQ(claim_requests(server), 0u);
  // Both rows are still pending, the second because sending stops at the first answer that is not
  // an acknowledgement.
  EXPECT_EQ(store_.pending().size(), 2u);
}

TEST_F(ClaimCycleTest, AdmissionStopsClaiming) {
  for (const bool accepting : {false, true}) {
    for (const std::uint32_t max_jobs : {0u, 1u}) {
      SCOPED_TRACE(testing::Message() << accepting << " " << max_jobs);
      admission_.accepting_jobs = accepting;
      admission_.max_jobs = max_jobs;
      LoopbackServer server(coordinator({}));
      EXPECT_EQ(cycle(server), "done");
      // Of the four combinations, just accepting with a limit of 1 leads to a request; a limit of
      // 0 stops claiming even while jobs are accepted.
      EXPECT_EQ(claim_requests(server), accepting && max_jobs > 0 ? 1u : 0u);
    }
  }
  // The fresh admission is asked too: a manual pause stops the claim loop.
  admission_.max_jobs = 2;
  std::ofstream(worker_desktop::pause_marker(config_.database)).put('x');
  LoopbackServer server(coordinator({}));
  EXPECT_EQ(cycle(server), "done");
  EXPECT_EQ(claim_requests(server), 0u);
}

TEST_F(ClaimCycleTest, PendingOperatorCommandStopsClaimingAfterCompletions) {
  const Claim finished = journal(true);
  commands_.request(pending_command("command-1", wire::RestartAction::restart));
  // The update check is made due on purpose. Its time must come out unchanged, which shows that a
  // waiting command holds back the update gate as well as the claim the server has ready.
  next_update_check_ = std::chrono::steady_clock::now() - 1s;
  const auto due = next_update_check_;
  LoopbackServer server(coordinator({claim_reply("sha256", R"({"text":"abc"})")}));
  EXPECT_EQ(cycle(server), "done");
  EXPECT_EQ(completed_claim_ids(server), (std::vector<std::string>{finished.claim_id}));
  EXPECT_EQ(claim_requests(server), 0u);
  EXPECT_EQ(next_update_check_, due);
  EXPECT_TRUE(store_.active().empty());
}

TEST_F(ClaimCycleTest, PayloadLimitIsMeasuredOnTheProducersText) {
  // 1e2 would grow to 100.0 if the payload were parsed and written again.
  const std::string payload = R"({"text":"abc","n":1e2})";
  struct Case {
    std::size_t limit;
    std::string outcome;
  };
  // The payload is 22 bytes long, so a limit of 21 refuses it and a limit of 22 lets it through:
  // the limit itself is allowed.
  const std::vector<Case> cases = {
      {payload.size() - 1, "job exceeds payload limit"},
      {payload.size(), "done"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.limit);
    config_.max_payload_bytes = test.limit;
    LoopbackServer server(coordinator({claim_reply("sha256", payload)}));
    // The journal is shared by both cases, so growth is measured and not the total. A job that has
    // finished meanwhile still counts as active until its completion is sent, so its speed does
    // not matter.
    const auto before = store_.active();
    EXPECT_EQ(cycle(server), test.outcome);
    EXPECT_EQ(store_.active().size(), before.size() + (test.outcome == "done" ? 1 : 0));
  }
}

TEST_F(ClaimCycleTest, UnsupportedKindIsRefusedUnjournaled) {
  // The names are compared exactly, which "SHA256" and the trailing space show. events.query.v1 is
  // refused because of this configuration: the telemetry test below sets up MongoDB and the
  // storage role, and there it is accepted.
  for (const std::string kind :
       {"media.image-preview.v1", "events.query.v1", "SHA256", "sha256 ", "custom.tool"}) {
    SCOPED_TRACE(kind);
    LoopbackServer server(coordinator({claim_reply(kind, "{}")}));
    EXPECT_EQ(cycle(server), "unsupported assigned capability");
  }
  EXPECT_TRUE(store_.active().empty());
  EXPECT_TRUE(jobs_.empty());
  EXPECT_TRUE(event_codes().empty());
}

TEST_F(ClaimCycleTest, ClaimIsJournaledAndItsJobJournalsTheCompletion) {
  // One job is allowed here although the config has 2 slots, so the lower admission limit decides.
  admission_.max_jobs = 1;
  LoopbackServer server(coordinator({claim_reply("sha256", R"({"text":"abc"})")}));
  EXPECT_EQ(cycle(server), "done");
  // The one slot is taken: no second request.
  EXPECT_EQ(claim_requests(server), 1u);
  EXPECT_EQ(jobs_.size(), 1u);
  EXPECT_EQ(store_.active().size(), 1u);
  ASSERT_FALSE(event_codes().empty());
  EXPECT_EQ(event_codes().front(), Code::job_started);

  // The job may end before or after the cycle returns, so the test waits before looking at its
  // completion. No later cycle runs, and the completion therefore stays pending where it can be
  // read.
  runtime_.block_on(jobs_.finished());
  const auto pending = store_.pending();
  ASSERT_EQ(pending.size(), 1u);
  ASSERT_TRUE(pending[0].second.result.has_value());
  EXPECT_FALSE(pending[0].second.error.has_value());
  EXPECT_EQ(pending[0].second.node_id, "node-1");
  // This is the well-known SHA-256 digest of "abc", and 3 is the length of that text.
  EXPECT_EQ(json::serialize(*pending[0].second.result),
            R"({"sha256":"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",)"
            R"("bytes":3})");
}

TEST_F(ClaimCycleTest, ClaimsUntilTheCoordinatorHasNoMore) {
  LoopbackServer server(coordinator(
      {claim_reply("sha256", R"({"text":"a"})"), claim_reply("text_stats", R"({"text":"b c"})")}));
  EXPECT_EQ(cycle(server), "done");
  // Two slots, two claims: the third request never goes out.
  EXPECT_EQ(claim_requests(server), 2u);
  EXPECT_EQ(store_.active().size(), 2u);
  // Fast jobs may already have recorded further events, so the starts are counted instead of
  // comparing the whole list.
  const std::vector<Code> codes = event_codes();
  EXPECT_EQ(std::count(codes.begin(), codes.end(), Code::job_started), 2);
}

TEST_F(ClaimCycleTest, TelemetryJobsRecordNoJobStarted) {
  // No file is written at this path, and the test makes no claim about the job's result: it looks
  // at whether the claim was journaled and which events were recorded.
  config_.mongodb = metrics::MongoConfig{dir_.file("mongo.uri")};
  prepared_.storage_role_active = true;
  admission_.max_jobs = 1;
  LoopbackServer server(coordinator({claim_reply("events.query.v1", R"({"range":"1h"})")}));
  EXPECT_EQ(cycle(server), "done");
  EXPECT_EQ(store_.active().size(), 1u);
  runtime_.block_on(jobs_.finished());
  for (const Code code : event_codes()) EXPECT_NE(code, Code::job_started);
}

TEST_F(ClaimCycleTest, UpdateGateAdvancesOnlyWhenIdleAndDue) {
  enum class Busy { idle, command, running, journaled, not_due, postgres_idle, postgres_busy };
  struct Case {
    Busy busy;
    std::optional<std::uint64_t> interval;  // the `updates` table's, or no table
    bool advanced;
  };
  // With neither a table nor a blocker the time still advances. A running job, a journaled claim,
  // an operator command or a held PostgreSQL guard each leave it where it was, with or without a
  // table in the last case.
  const std::vector<Case> cases = {
      {Busy::idle, std::nullopt, true}, {Busy::idle, 60, true},
      {Busy::command, 60, false},       {Busy::running, 60, false},
      {Busy::journaled, 60, false},     {Busy::not_due, 60, false},
      {Busy::postgres_idle, 60, true},  {Busy::postgres_idle, std::nullopt, true},
      {Busy::postgres_busy, 60, false}, {Busy::postgres_busy, std::nullopt, false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(static_cast<int>(test.busy));
    // Store, command controller, updates table and PostgreSQL manager are all reset, because a
    // blocker left by one case would make the next one look busy.
    support::TempDir dir;
    store_ = worker::WorkerStore::open(dir.file("worker.sqlite3"));
    commands_ = node_control::Controller();
    config_.updates.reset();
    if (test.interval) {
      config::UpdateConfig updates;
      updates.interval_seconds = *test.interval;
      config_.updates = updates;
    }
    const auto now = std::chrono::steady_clock::now();
    next_update_check_ = test.busy == Busy::not_due ? now + 10s : now - 1s;
    const auto before = next_update_check_;
    if (test.busy == Busy::command)
      commands_.request(pending_command("c", wire::RestartAction::force_restart));
    if (test.busy == Busy::running) start_endless_job();
    if (test.busy == Busy::journaled) journal(false);
    postgres_.reset();
    // The permit is declared at this level so that it is held through the whole cycle, standing
    // for provisioning that is still under way.
    std::optional<async_permits::Permit> provisioning;
    if (test.busy == Busy::postgres_idle || test.busy == Busy::postgres_busy) {
      postgres_.emplace(postgres::PostgresManager::open(config_.node_id, config_.database,
                                                        postgres::LocalPostgresConfig{}));
    }
    if (test.busy == Busy::postgres_busy) provisioning = postgres_->try_idle_guard();

    LoopbackServer server(coordinator({}));
    EXPECT_EQ(cycle(server), "done");
    // The gate gives the guard back when it is done.
    if (test.busy == Busy::postgres_idle) {
      EXPECT_TRUE(postgres_->try_idle_guard());
    }
    if (test.advanced) {
      // Without a table the interval is 300 seconds. The clock is read before and after the cycle,
      // so the new time must lie between those two readings plus the interval, however long the
      // cycle took.
      const auto interval = std::chrono::seconds(test.interval.value_or(300));
      EXPECT_GE(next_update_check_, now + interval);
      EXPECT_LE(next_update_check_, std::chrono::steady_clock::now() + interval);
    } else {
      EXPECT_EQ(next_update_check_, before);
    }
    runtime_.block_on(jobs_.stop());
  }
}

// A second cycle right after the first does not check again within the interval.
TEST_F(ClaimCycleTest, UpdateGatePassesOncePerInterval) {
  next_update_check_ = std::chrono::steady_clock::now() - 1s;
  LoopbackServer server(coordinator({}));
  ASSERT_EQ(cycle(server), "done");
  const auto moved = next_update_check_;
  EXPECT_GT(moved, std::chrono::steady_clock::now());
  ASSERT_EQ(cycle(server), "done");
  // The new time was still ahead when the second cycle began, so that cycle left it alone and did
  // not push it back by another interval.
  EXPECT_EQ(next_update_check_, moved);
}

// A failed release check is reported with the fixed line and event only, the cycle goes on to
// claim, and the next check waits a whole interval.
TEST_F(ClaimCycleTest, FailedUpdateCheckGoesOnToClaim) {
  LoopbackServer server(coordinator({}));
  point_at(server);
  config::UpdateConfig updates;
  // The scripted coordinator has no such route and answers 404, which is what makes the check
  // fail. The same server still answers the claim that follows.
  updates.manifest_url = server.url("/release/manifest");
  updates.installed_binary = dir_.file("velnor-compute");
  updates.allowed_targets = {"any"};
  updates.interval_seconds = 60;
  config_.updates = updates;
  next_update_check_ = std::chrono::steady_clock::now() - 1s;

  const auto manifest_requests = [&server] {
    std::size_t count = 0;
    for (const ReceivedRequest& request : server.requests()) {
      count += request.head.starts_with("GET /release/manifest HTTP/1.1\r\n") ? 1 : 0;
    }
    return count;
  };
  testing::internal::CaptureStderr();
  const std::string first = cycle(server);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "update check failed; current version retained\n");
  EXPECT_EQ(first, "done");
  EXPECT_EQ(manifest_requests(), 1u);
  EXPECT_EQ(claim_requests(server), 1u);
  EXPECT_EQ(event_codes(), std::vector<Code>{Code::update_failed});
  // The interval is 60 seconds; asking for more than 50 leaves room for the time the cycle itself
  // took.
  EXPECT_GT(next_update_check_, std::chrono::steady_clock::now() + 50s);

  ASSERT_EQ(cycle(server), "done");
  EXPECT_EQ(manifest_requests(), 1u);
  // The second cycle adds a claim request but no manifest request, so a failed check is not
  // retried early.
  EXPECT_EQ(claim_requests(server), 2u);
}

// The release check runs while the PostgreSQL activity lock is held, so provisioning and result
// writing wait for it; the lock is given back when the check ends.
TEST_F(ClaimCycleTest, UpdateCheckHoldsThePostgresActivityLock) {
  postgres_.emplace(postgres::PostgresManager::open(config_.node_id, config_.database,
                                                    postgres::LocalPostgresConfig{}));
  auto held_during_check = std::make_shared<std::vector<bool>>();
  // The handler gets its own copy of the manager. The copy shares the activity lock with
  // postgres_, so it can see from the server's side whether the cycle holds it.
  const postgres::PostgresManager manager = *postgres_;
  LoopbackServer server(
      [held_during_check, manager, reply = coordinator({})](const ReceivedRequest& request) {
        if (request.head.starts_with("GET /release/manifest HTTP/1.1\r\n")) {
          // True is stored when the guard cannot be taken. If it could, the temporary permit would
          // be given back at once, so the probe does not disturb the cycle.
          held_during_check->push_back(!manager.try_idle_guard());
          return LoopbackServer::answer(404, "{}");
        }
        return reply(request);
      });
  point_at(server);
  config::UpdateConfig updates;
  updates.manifest_url = server.url("/release/manifest");
  updates.installed_binary = dir_.file("velnor-compute");
  updates.allowed_targets = {"any"};
  updates.interval_seconds = 60;
  config_.updates = updates;
  next_update_check_ = std::chrono::steady_clock::now() - 1s;

  testing::internal::CaptureStderr();
  EXPECT_EQ(cycle(server), "done");
  (void)testing::internal::GetCapturedStderr();
  // One entry, and it is true: the manifest was asked for once, with the lock held. The 404 makes
  // the check fail, so the guard being free afterwards also covers the failing path.
  EXPECT_EQ(*held_during_check, std::vector<bool>{true});
  EXPECT_TRUE(postgres_->try_idle_guard());
}

}  // namespace
