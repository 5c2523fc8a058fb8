// The storage role's grant task and restore against a scripted coordinator on loopback, real
// private files and, for the runs that reach MongoDB, the stand-in on the role's port 27017.
#include "worker/storage_role.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/build_constants.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "core/security.hpp"
#include "support/escaped_secret.hpp"
#include "support/files.hpp"
#include "support/heap_watch.hpp"
#include "support/loopback_server.hpp"
#include "support/mongo_stand_in.hpp"
#include "support/temp_dir.hpp"
#include "support/wiped_blocks.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using mongo_runtime::Record;
using support::LoopbackServer;
using support::ReceivedRequest;
using support::ScriptedReply;

// The one node id for which the role acts; tests that pass another id expect no requests and no
// files.
const std::string kNode(build::kDesignatedStorageNode);
constexpr std::string_view kGrant = "6f1c2a34-1b2c-4d5e-8f90-123456789abc";
// Stands for a claim other than the one a tick makes, both for stale grants and for outcomes left
// over from an earlier run.
constexpr std::string_view kOldClaim = "0e4b6a52-8d1f-4c3a-9b7e-5f2d1c0a9e84";
const support::MongoUser kAdmin{"operator", "admin", "operator-password", {{"root", "admin"}}};

// `path` comes without its leading slash. The space after it closes the request target, so a
// longer path with the same beginning does not match.
bool path_is(const ReceivedRequest& request, std::string_view path) {
  return request.head.starts_with("POST /" + std::string(path) + " ");
}

// The task picks a new claim id itself, so a reply can only match by reading the id back from the
// request. A body without the key makes `at` throw.
std::string claim_id_of(const ReceivedRequest& request) {
  return std::string(boost::json::parse(request.body).at("claim_id").as_string());
}

// A grant for the claim `request` made, or for `claim_id` when given.
std::string grant_reply(const ReceivedRequest& request, std::optional<std::string> claim_id = {}) {
  // The fields are filled by position: grant id, claim id, node, expiry, administrator name and
  // password. The expiry is 120 seconds ahead on the real system clock, which leaves a tick ample
  // time to use the grant.
  const MongoGrant grant{std::string(kGrant),
                         claim_id ? *claim_id : claim_id_of(request),
                         kNode,
                         timekeeping::system_clock().now_unix() + 120,
                         kAdmin.user,
                         kAdmin.password};
  return json::to_text(MongoClaimReply{grant});
}

// Holds all that a grant task shares with the worker: the published configuration, the event
// recorder, the reporting switch and the host hooks. Member order matters. `server_` comes after
// `claim_` and `complete_status_`, which its handler reads through `this`, so it is destroyed
// before them.
class GrantTaskTest : public ::testing::Test {
 protected:
  GrantTaskTest() {
    // The same 40 characters are expected later as the bearer token of a claim.
    support::write_private_file(dir_.file("node.token"), std::string(40, 't'));
    // Replaces the migration step with one that succeeds at once.
    host_.migrate = [](metrics::MongoConfig) -> asio::awaitable<bool> { co_return true; };
  }

  // The scripted coordinator: claims get `claim(request)`, completions `complete_status`.
  void serve(std::function<ScriptedReply(const ReceivedRequest&)> claim) {
    claim_ = std::move(claim);
    server_.emplace([this](const ReceivedRequest& request) {
      if (path_is(request, mongo_runtime::kClaimPath)) return claim_(request);
      return LoopbackServer::answer(complete_status_.load(), "{}");
    });
  }

  // Without a server the address is a placeholder, which suits tests that expect no request at
  // all. Plain HTTP has to be allowed explicitly because the scripted coordinator does not use
  // TLS.
  config::WorkerConfig config(std::string node = kNode) const {
    config::WorkerConfig out;
    out.node_id = std::move(node);
    out.coordinator_url = server_ ? server_->url("/") : "http://127.0.0.1:9/";
    out.allow_loopback_http = true;
    out.token_file = dir_.file("node.token");
    out.database = dir_.file("worker.sqlite3");
    return out;
  }

  // The task gets its own copy of the snapshot but shares the watch, recorder and switch with the
  // fixture, so a test can flip the switch between ticks and see what was published.
  mongo_runtime::GrantTask task(worker::Snapshot snapshot) {
    return mongo_runtime::GrantTask(std::move(snapshot), watch_, recorder_, reporting_,
                                    security::client(), host_);
  }
  // Blocks until the tick has finished, so its requests, files and events can be checked right
  // after it.
  void tick(mongo_runtime::GrantTask& task) { runtime_.block_on(task.tick()); }

  // Filters the log of the current server only and keeps the order of arrival. It needs `serve` to
  // have been called first.
  std::vector<ReceivedRequest> requests(std::string_view path) const {
    std::vector<ReceivedRequest> out;
    for (const ReceivedRequest& request : server_->requests()) {
      if (path_is(request, path)) out.push_back(request);
    }
    return out;
  }
  std::vector<operational_events::Event> events() const {
    // The recorder callback takes the same mutex, as events may be recorded from a runtime thread.
    // The copy lets callers read the list without the lock.
    const std::lock_guard lock(events_->mutex);
    return events_->list;
  }
  // Must name the directory that `state_directory` derives from the database path in `config()`:
  // `worker.sqlite3` goes with `worker.mongo`. Many tests take its absence as proof that no run
  // was started.
  fs::path state() const { return dir_.file("worker.mongo"); }
  // The role record stored for the node; fails the test when there is none.
  Record stored_record() const {
    Record record;
    EXPECT_TRUE(mongo_runtime::load(state(), kNode, record));
    return record;
  }

  // A valid record with an outcome still to report, as a run leaves it.
  void store_waiting_completion() {
    const fs::path directory = mongo_runtime::state_directory(config().database, true);
    // The fifth field has 5 + 59 = 64 characters, mixing upper case, lower case, a digit, a dash
    // and an underscore.
    Record record{1,
                  kNode,
                  std::string(kGrant),
                  mongo_runtime::username(kNode, kGrant),
                  "Ab0-_" + std::string(59, 'z'),
                  std::nullopt};
    record.completion = MongoCompletion{kNode, std::string(kGrant), std::string(kOldClaim),
                                        MongoState::failed, MongoFailure::setup_failed};
    mongo_runtime::save(directory, record);
  }

  // Kept behind a shared pointer, and the recorder callback holds a copy of that pointer, so the
  // list lives as long as any recorder that may still write to it.
  struct Events {
    std::mutex mutex;
    std::vector<operational_events::Event> list;
  };

  // Declared first and therefore destroyed last, after the server, the watch and the recorder.
  runtime::Runtime runtime_{2, 4};
  support::TempDir dir_;
  std::function<ScriptedReply(const ReceivedRequest&)> claim_;
  // Atomic because tests change it between ticks while the server's handler reads it.
  std::atomic<int> complete_status_{200};
  std::optional<LoopbackServer> server_;
  std::shared_ptr<Events> events_ = std::make_shared<Events>();
  // Initialised from `events_`, which therefore has to be declared above it.
  operational_events::Recorder recorder_{[events = events_](operational_events::Event event) {
    const std::lock_guard lock(events->mutex);
    events->list.push_back(std::move(event));
  }};
  // Starts at version 0; the tests count publications by how far the version has moved.
  worker::ConfigWatch watch_{worker::Snapshot{}};
  std::shared_ptr<std::atomic<bool>> reporting_ = std::make_shared<std::atomic<bool>>(true);
  mongo_runtime::RoleHost host_;
};

TEST_F(GrantTaskTest, AnotherNodeDoesNothingAndNeverEnds) {
  serve([](const ReceivedRequest&) { return LoopbackServer::answer(200, "{}"); });
  worker::Snapshot snapshot{config("node-a"), {}};
  asio::awaitable<void> task =
      mongo_runtime::run_grant(std::move(snapshot), watch_, recorder_, reporting_, host_, 10ms);
  // With an interval of 10 ms, a window of 300 ms leaves room for many rounds. An empty result
  // means the time ran out with the task still going, which is what the test wants.
  const std::optional<runtime::Outcome<void>> ended =
      runtime_.block_on(runtime::within(300ms, std::move(task)));
  EXPECT_FALSE(ended.has_value());
  EXPECT_TRUE(server_->requests().empty());
  EXPECT_FALSE(fs::exists(state()));
  EXPECT_EQ(watch_.version(), 0u);
}

// The active flag is set beforehand to show that restoring clears it on a foreign node, while the
// configured credential file stays as it was.
TEST_F(GrantTaskTest, RestoreOnAnotherNodeTouchesNothing) {
  worker::Snapshot snapshot{config("node-a"), {}};
  snapshot.prepared.storage_role_active = true;
  snapshot.config.mongodb = metrics::MongoConfig{dir_.file("configured.uri")};
  EXPECT_FALSE(runtime_.block_on(mongo_runtime::restore_role(snapshot, host_)));
  EXPECT_FALSE(snapshot.prepared.storage_role_active);
  EXPECT_EQ(snapshot.config.mongodb->uri_file, dir_.file("configured.uri"));
  EXPECT_FALSE(fs::exists(state()));
}

TEST_F(GrantTaskTest, SwitchOffMakesNoRequestButTheFlagFollowsTheServer) {
  serve([](const ReceivedRequest&) { return LoopbackServer::answer(200, "{}"); });
  // Turns reporting off, which suppresses claims and completions; the check of the role's own
  // state still runs.
  reporting_->store(false);
  worker::Snapshot snapshot{config(), {}};
  // A credential file that cannot be used: the role is not active any more.
  snapshot.config.mongodb = metrics::MongoConfig{dir_.file("missing.uri")};
  snapshot.prepared.storage_role_active = true;
  mongo_runtime::GrantTask grant_task = task(std::move(snapshot));
  tick(grant_task);
  EXPECT_TRUE(server_->requests().empty());
  EXPECT_FALSE(grant_task.state().prepared.storage_role_active);
  // One publication for the change from active to inactive, matched by one failure event below.
  EXPECT_EQ(watch_.version(), 1u);
  EXPECT_FALSE(watch_.current().prepared.storage_role_active);
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0].code, operational_events::Code::mongo_failed);
  EXPECT_EQ(events()[0].reason, operational_events::EventReason::unavailable);

  // Unchanged: nothing published again.
  tick(grant_task);
  EXPECT_EQ(watch_.version(), 1u);
  EXPECT_EQ(events().size(), 1u);
}

TEST_F(GrantTaskTest, PublishingKeepsWhatOthersPrepared) {
  serve([](const ReceivedRequest&) { return LoopbackServer::answer(200, "{}"); });
  reporting_->store(false);
  // Only the watch knows about `tool`; the snapshot handed to the task does not. Publishing the
  // task's whole snapshot would therefore lose it, so the task may change only its own part of the
  // current one.
  watch_.publish([](worker::Snapshot& current) { current.prepared.python_ready.insert("tool"); });
  worker::Snapshot snapshot{config(), {}};
  snapshot.config.mongodb = metrics::MongoConfig{dir_.file("missing.uri")};
  snapshot.prepared.storage_role_active = true;
  mongo_runtime::GrantTask grant_task = task(std::move(snapshot));
  tick(grant_task);
  EXPECT_FALSE(watch_.current().prepared.storage_role_active);
  EXPECT_TRUE(watch_.current().prepared.python_ready.contains("tool"));
}

// Each reply comes with status 200, so the body alone decides. A tick has to end without a
// completion, an event or a state directory, whether the answer is a legitimate "nothing to do" or
// malformed.
TEST_F(GrantTaskTest, ClaimRepliesThatAreRefusedOrEmptyEndTheTickSilently) {
  struct Case {
    const char* what;
    std::function<std::string(const ReceivedRequest&)> body;
  };
  const std::vector<Case> cases = {
      {"null grant", [](const ReceivedRequest&) { return std::string(R"({"grant":null})"); }},
      {"no grant", [](const ReceivedRequest&) { return std::string("{}"); }},
      {"extra key",
       [](const ReceivedRequest&) { return std::string(R"({"grant":null,"other":1})"); }},
      {"8193 bytes",
       [](const ReceivedRequest& request) {
         std::string body = grant_reply(request);
         // Pads a valid grant with spaces, which JSON allows after a value, so the size is the
         // sole reason for the refusal: 8193 is one byte over the limit that another test shows to
         // be accepted.
         body.append(8193 - body.size(), ' ');
         return body;
       }},
      {"trailing characters",
       [](const ReceivedRequest& request) { return grant_reply(request) + "x"; }},
      {"stale claim id",
       [](const ReceivedRequest& request) { return grant_reply(request, std::string(kOldClaim)); }},
  };
  for (const Case& c : cases) {
    serve([&c](const ReceivedRequest& request) {
      return LoopbackServer::answer(200, c.body(request));
    });
    mongo_runtime::GrantTask grant_task = task(worker::Snapshot{config(), {}});
    tick(grant_task);
    const std::vector<ReceivedRequest> claims = requests(mongo_runtime::kClaimPath);
    // Exactly one, because `serve` started a new server for this case.
    ASSERT_EQ(claims.size(), 1u) << c.what;
    EXPECT_NE(claims[0].head.find("Authorization: Bearer " + std::string(40, 't')),
              std::string::npos)
        << c.what;
    const boost::json::object body = boost::json::parse(claims[0].body).as_object();
    EXPECT_EQ(body.at("node_id"), kNode.c_str());
    // Only `node_id` and `claim_id`; an additional key in the request would show up here.
    EXPECT_EQ(body.size(), 2u);
    EXPECT_TRUE(requests(mongo_runtime::kCompletePath).empty()) << c.what;
    // No run was started: the state directory was never made.
    EXPECT_FALSE(fs::exists(state())) << c.what;
    EXPECT_TRUE(events().empty()) << c.what;
  }
}

TEST_F(GrantTaskTest, WaitingOutcomeIsDeliveredAndClearedOn409) {
  store_waiting_completion();
  serve([](const ReceivedRequest&) { return LoopbackServer::answer(200, "{}"); });

  // Refused: the outcome stays for the next tick.
  complete_status_ = 500;
  mongo_runtime::GrantTask grant_task = task(worker::Snapshot{config(), {}});
  tick(grant_task);
  ASSERT_EQ(requests(mongo_runtime::kCompletePath).size(), 1u);
  EXPECT_TRUE(stored_record().completion.has_value());

  // 409 counts as delivered, since the coordinator has no further use for the outcome and
  // repeating it would never end.
  complete_status_ = 409;
  tick(grant_task);
  const std::vector<ReceivedRequest> sent = requests(mongo_runtime::kCompletePath);
  ASSERT_EQ(sent.size(), 2u);
  // Written out in full to pin key order and spelling. The claim id is the one from the stored
  // record, not that of the claim made in the same tick.
  EXPECT_EQ(sent[1].body, "{\"node_id\":\"" + kNode + "\",\"grant_id\":\"" + std::string(kGrant) +
                              "\",\"claim_id\":\"" + std::string(kOldClaim) +
                              "\",\"state\":\"failed\",\"error_code\":\"setup_failed\"}");
  EXPECT_FALSE(stored_record().completion.has_value());
  // Each tick also claimed once, after the delivery.
  EXPECT_EQ(requests(mongo_runtime::kClaimPath).size(), 2u);

  // The record no longer holds an outcome, so the third tick delivers nothing and the count stays
  // at two.
  tick(grant_task);
  EXPECT_EQ(requests(mongo_runtime::kCompletePath).size(), 2u);
}

TEST_F(GrantTaskTest, CompletionReportAcceptsSuccessAnd409Only) {
  const MongoCompletion completion{kNode, std::string(kGrant), std::string(kOldClaim),
                                   MongoState::ready, std::nullopt};
  // 200, 204 and 409 must return normally; 400, 404 and 500 must throw, all with the same message.
  for (int status : {200, 204, 409, 400, 404, 500}) {
    complete_status_ = status;
    serve([](const ReceivedRequest&) { return LoopbackServer::answer(200, "{}"); });
    // Read after `serve`, since each pass has a new server.
    const config::WorkerConfig worker = config();
    const security::Client client = security::client();
    const std::string token(40, 't');
    std::string error;
    try {
      runtime_.block_on(mongo_runtime::report_completion(worker, client, token, completion));
    } catch (const std::exception& failure) {
      error = failure.what();
    }
    const bool delivered = (status >= 200 && status <= 299) || status == 409;
    // An empty string means that nothing was thrown.
    EXPECT_EQ(error, delivered ? "" : "MongoDB completion unavailable") << status;
  }
}

TEST_F(GrantTaskTest, ARecordThatCannotBeOpenedLeavesTheConfiguredTable) {
  store_waiting_completion();
  // Keeps the `vlenc1:` prefix that stored files carry but not the content that was saved, so the
  // file looks right and fails only when it is opened.
  support::write_private_file(state() / "credentials.json", "vlenc1:AAAA");
  worker::Snapshot snapshot{config(), {}};
  snapshot.config.mongodb = metrics::MongoConfig{dir_.file("configured.uri")};
  // The failure has to come before the snapshot is changed: a half-restored role would point the
  // worker at credentials it cannot read.
  EXPECT_THROW(runtime_.block_on(mongo_runtime::restore_role(snapshot, host_)), errors::Error);
  EXPECT_FALSE(snapshot.prepared.storage_role_active);
  EXPECT_EQ(snapshot.config.mongodb->uri_file, dir_.file("configured.uri"));
}

// ---- Runs that reach the local server ----

class LocalMongoGrantTask : public GrantTaskTest {
 protected:
  LocalMongoGrantTask() {
    server_mongo_.emplace(std::vector<support::MongoUser>{kAdmin}, mongo_runtime::kStoragePort);
  }
  ~LocalMongoGrantTask() override { server_mongo_.reset(); }

  std::optional<support::MongoStandIn> server_mongo_;
};

TEST_F(LocalMongoGrantTask, FirstGrantMakesTheRoleReadyAndReportsIt) {
  serve([](const ReceivedRequest& request) {
    return LoopbackServer::answer(200, grant_reply(request));
  });
  mongo_runtime::GrantTask grant_task = task(worker::Snapshot{config(), {}});
  tick(grant_task);

  // Ready without a fresh activation; offered at once.
  EXPECT_TRUE(grant_task.state().prepared.storage_role_active);
  ASSERT_TRUE(grant_task.state().config.mongodb.has_value());
  EXPECT_EQ(grant_task.state().config.mongodb->uri_file, state() / "mongodb.uri");
  const worker::Snapshot published = watch_.current();
  EXPECT_TRUE(published.prepared.storage_role_active);
  // Capabilities depend on both the configuration and the prepared state, so this checks that the
  // two were published together.
  const std::vector<std::string> kinds = published.config.capabilities(published.prepared);
  for (const char* kind : {"metrics.store.v1", "events.store.v1", "events.query.v1"}) {
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), kind), kinds.end()) << kind;
  }
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0].code, operational_events::Code::mongo_ready);

  std::vector<ReceivedRequest> sent = requests(mongo_runtime::kCompletePath);
  ASSERT_EQ(sent.size(), 1u);
  // The completion has to name the claim made in this very tick, so the expected id is taken from
  // the recorded request.
  const std::string claim = claim_id_of(requests(mongo_runtime::kClaimPath)[0]);
  EXPECT_EQ(sent[0].body, "{\"node_id\":\"" + kNode + "\",\"grant_id\":\"" + std::string(kGrant) +
                              "\",\"claim_id\":\"" + claim +
                              "\",\"state\":\"ready\",\"error_code\":null}");
  for (const char* name : {"credentials.json", "mongodb.uri"}) {
    EXPECT_TRUE(support::read_file(state() / name).starts_with("vlenc1:")) << name;
  }

  // The next tick activates the new file, resends the stored outcome and clears it.
  claim_ = [](const ReceivedRequest&) { return LoopbackServer::answer(200, R"({"grant":null})"); };
  complete_status_ = 409;
  tick(grant_task);
  EXPECT_TRUE(grant_task.state().prepared.storage_role_active);
  sent = requests(mongo_runtime::kCompletePath);
  // The report of the first tick was answered with 200 and yet the outcome stayed stored; it is
  // the delivery in the following tick that clears it.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].body, sent[0].body);
  EXPECT_FALSE(stored_record().completion.has_value());
  // The role was ready before and still is, so no second event is recorded.
  EXPECT_EQ(events().size(), 1u);

  // A restarted worker restores the role from its record.
  worker::Snapshot restored{config(), {}};
  EXPECT_TRUE(runtime_.block_on(mongo_runtime::restore_role(restored, host_)));
  EXPECT_EQ(restored.config.mongodb->uri_file, state() / "mongodb.uri");
}

TEST_F(LocalMongoGrantTask, FailedRunRecordsItsReasonAndReportsTheCode) {
  // Puts a document into `node_metrics` as the administrator before any grant is handed out, so
  // the setup meets data that the role did not create.
  auto runtime_root = mongo_client::Client::create(
      mongo_client::Options::parse(server_mongo_->uri(kAdmin.user, kAdmin.password, "admin")));
  mongo_bson::Array documents;
  documents.emplace_back(mongo_bson::Document().append("_id", "x"));
  runtime_.block_on(runtime_root->command(
      "velnor_compute_metrics",
      mongo_bson::Document().append("insert", "node_metrics").append("documents", documents),
      std::chrono::steady_clock::now() + 30s));
  // Lets go of the administrator's client before the task begins its own run.
  runtime_root.reset();

  serve([](const ReceivedRequest& request) {
    return LoopbackServer::answer(200, grant_reply(request));
  });
  mongo_runtime::GrantTask grant_task = task(worker::Snapshot{config(), {}});
  tick(grant_task);
  EXPECT_FALSE(grant_task.state().prepared.storage_role_active);
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0].code, operational_events::Code::mongo_failed);
  // The local event carries the general reason, while the completion below names the precise code,
  // `ownership_mismatch`.
  EXPECT_EQ(events()[0].reason, operational_events::EventReason::permission);
  const std::vector<ReceivedRequest> sent = requests(mongo_runtime::kCompletePath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].body.find(R"("state":"failed","error_code":"ownership_mismatch")"),
            std::string::npos);
}

TEST_F(LocalMongoGrantTask, AGrantIsAcceptedUpToExactly8192Bytes) {
  serve([](const ReceivedRequest& request) {
    std::string body = grant_reply(request);
    // The counterpart of the refused 8193 bytes: the same padding, one byte shorter, leads to a
    // full run that ends in `ready`.
    body.append(8192 - body.size(), ' ');
    return LoopbackServer::answer(200, body);
  });
  mongo_runtime::GrantTask grant_task = task(worker::Snapshot{config(), {}});
  tick(grant_task);
  const std::vector<ReceivedRequest> sent = requests(mongo_runtime::kCompletePath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].body.find(R"("state":"ready")"), std::string::npos) << sent[0].body;
}

}  // namespace

namespace {

// The claim reply that hands out the administrator password is read into memory that is wiped
// when freed, also when the grant is refused after reading, and so is the tree it is decoded
// through.
TEST_F(GrantTaskTest, ClaimReplyIsReadIntoWipedMemory) {
  // Names `kOldClaim`, so the reply is well formed and decoded in full before it is refused. The
  // password has 21 + 979 = 1000 characters, too long for the storage inside a string object, so
  // its text needs a heap buffer of its own.
  MongoGrant grant{std::string(kGrant),
                   std::string(kOldClaim),
                   kNode,
                   timekeeping::system_clock().now_unix() + 120,
                   kAdmin.user,
                   "Claim-Admin-Password-" + std::string(979, 'm')};
  const std::string reply = json::to_text(MongoClaimReply{grant});
  serve([&](const ReceivedRequest&) { return LoopbackServer::answer(200, reply); });
  mongo_runtime::GrantTask grant_task = task(worker::Snapshot{config(), {}});
  // Starts only when the grant, the reply text, the server and the task exist, so their setup is
  // left out of the count.
  support::WipedBlocks watch;
  tick(grant_task);
  ASSERT_EQ(requests(mongo_runtime::kClaimPath).size(), 1u);
  EXPECT_FALSE(fs::exists(state()));
  // The extra byte is for the terminator: the block has to hold the whole reply.
  EXPECT_GE(watch.count(reply.size() + 1), 1u) << "answer buffer";
  // The decoder's tree held the password as a text of its own: its buffer is wiped as well.
  EXPECT_GE(watch.count(grant.admin_password.size() + 1), 1u) << "parse tree";
  EXPECT_EQ(watch.dirty(), 0u);
}

}  // namespace

namespace {

// A claim reply refused while or after it is decoded leaves no copy of the administrator password
// in freed memory: cut off after it, with an unknown or a repeated key after it, or a grant for
// another claim. Each ends the tick as any refused reply does.
TEST_F(GrantTaskTest, RefusedClaimRepliesLeaveNoCopyOfThePassword) {
  // Ends right after the password's closing quote with both objects still open. Used as it stands
  // it is the cut-off case; the other cases append their own ending.
  const std::string grant = R"({"grant":{"grant_id":")" + std::string(kGrant) +
                            R"(","claim_id":"@","node_id":")" + kNode + R"(","expires_at":)" +
                            std::to_string(timekeeping::system_clock().now_unix() + 120) +
                            R"(,"admin_user":"admin","admin_password":"$")";
  struct Case {
    std::string name;
    std::string reply;  // "$" stands for the password as sent, "@" for the claim's id
    bool own_claim;     // "@" is the id the claim sent, else another one
  };
  const std::vector<Case> cases = {
      {"cut", grant, true},
      {"unknown key", grant + R"(,"extra":1}})", true},
      {"repeated key", grant + R"(,"admin_user":"admin"}})", true},
      {"another claim", grant + "}}", false},
  };
  for (const Case& c : cases) {
    for (const support::EscapedSecret& secret : support::escaped_secrets()) {
      SCOPED_TRACE(c.name + ", " + std::to_string(secret.decoded().size()) + " bytes");
      const std::string reply = support::with_secret(c.reply, secret.sent());
      serve([&](const ReceivedRequest& request) {
        std::string text = reply;
        // Replaces the first "@", which belongs to the claim id because that comes before the
        // password, so a secret containing the same character would not be altered.
        text.replace(text.find('@'), 1,
                     c.own_claim ? claim_id_of(request) : std::string(kOldClaim));
        return LoopbackServer::answer(200, text);
      });
      mongo_runtime::GrantTask grant_task = task(worker::Snapshot{config(), {}});
      // Taken before the watches start, so that building it is not observed.
      const std::string needle = secret.needle();
      std::size_t sightings = 0;
      std::size_t dirty = 0;
      {
        support::WipedBlocks wiped;
        support::HeapWatch watch(needle);
        tick(grant_task);
        // Both counts are copied out inside the block and checked after it, when the watches are
        // gone, so the allocations of the checks themselves are not watched.
        sightings = watch.sightings();
        dirty = wiped.dirty();
      }
      EXPECT_EQ(sightings, 0u);
      EXPECT_EQ(dirty, 0u);
      // Shows that the reply was really fetched; without a claim the zero counts above would prove
      // nothing.
      EXPECT_EQ(requests(mongo_runtime::kClaimPath).size(), 1u);
      EXPECT_TRUE(requests(mongo_runtime::kCompletePath).empty());
      EXPECT_FALSE(fs::exists(state()));
      EXPECT_TRUE(events().empty());
    }
  }
}

}  // namespace
