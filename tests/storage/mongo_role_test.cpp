// The storage role's provisioning run and activation against the MongoDB stand-in, served on the
// role's fixed port 27017 with an administrator account, and on real private files.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/build_constants.hpp"
#include "core/clock.hpp"
#include "core/mongo_connection.hpp"
#include "core/runtime.hpp"
#include "core/security.hpp"
#include "core/worker_crypto.hpp"
#include "storage/mongo_runtime.hpp"
#include "support/files.hpp"
#include "support/mongo_stand_in.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using mongo_bson::Array;
using mongo_bson::Document;
using mongo_bson::Value;
using mongo_runtime::Provisioned;
using mongo_runtime::Record;
using support::MongoStandIn;
using support::MongoUser;

// The tests use this id both as the running node and inside the grant, so the identity check on
// grants passes and each test reaches the step it is about.
const std::string kNode(build::kDesignatedStorageNode);
// Two different ids, so a test can tell the grant that first claimed the database from a later
// one. They are lower-case with hyphens because other spellings of a UUID are refused.
constexpr std::string_view kFirstGrant = "6f1c2a34-1b2c-4d5e-8f90-123456789abc";
constexpr std::string_view kSecondGrant = "7a2d3b45-2c3d-4e6f-9a01-23456789abcd";
constexpr std::string_view kClaim = "0e4b6a52-8d1f-4c3a-9b7e-5f2d1c0a9e84";
constexpr const char* kRoleDatabase = "velnor_compute_metrics";
// The password is a distinctive text because one test searches the state files for it.
const MongoUser kAdmin{"operator", "admin", "operator-password", {{"root", "admin"}}};

// The runtime is declared before the server, so the server goes first.
class LocalMongoRole : public ::testing::Test {
 protected:
  // The migration is replaced by a counter that returns a flag the tests can set. The lambda holds
  // this fixture's pointer, so it must not be called once the fixture is gone.
  LocalMongoRole() {
    host_.migrate = [this](metrics::MongoConfig) -> asio::awaitable<bool> {
      ++migrations_;
      co_return migration_complete_.load();
    };
  }

  void start(std::vector<MongoUser> users = {kAdmin}) {
    root_.reset();
    users.push_back(MongoUser{"root", "admin", "root-password", {{"root", "admin"}}});
    server_.emplace(users, mongo_runtime::kStoragePort);
  }

  // A lifetime of 1 to 300 seconds is accepted, so the default of 120 leaves room on both sides.
  // Tests pass 0 or 301 to get an expired grant.
  MongoGrant grant(std::string_view grant_id, std::int64_t lifetime = 120,
                   const MongoUser& admin = kAdmin) const {
    return MongoGrant{std::string(grant_id),
                      std::string(kClaim),
                      kNode,
                      timekeeping::system_clock().now_unix() + lifetime,
                      admin.user,
                      admin.password};
  }

  Provisioned provision(const MongoGrant& grant) {
    return runtime_.block_on(mongo_runtime::provision(kNode, database(), grant, host_));
  }
  // An empty result means the role came up; otherwise it holds the reason to report.
  std::optional<MongoFailure> activate(const metrics::MongoConfig& config) {
    return runtime_.block_on(mongo_runtime::activate(config, host_));
  }

  fs::path database() const { return dir_.file("worker.sqlite3"); }
  fs::path state() const { return dir_.file("worker.mongo"); }
  // load fills a record passed to it and returns false when there is none, so the optional is
  // filled first and emptied again on false. A record that breaks the rules makes load throw,
  // which fails the calling test.
  std::optional<Record> record() const {
    std::optional<Record> out;
    if (!mongo_runtime::load(state(), kNode, out.emplace())) out.reset();
    return out;
  }

  // Runs one command as the "root" account and waits at most 30 seconds for the reply. The client
  // is made on first use, since it needs the URI of a started server, and is then kept until
  // start() or a test resets it.
  Document root(std::string db, Document command) {
    if (!root_) {
      root_ = mongo_client::Client::create(
          mongo_client::Options::parse(server_->uri("root", "root-password", "admin")));
    }
    return runtime_.block_on(
        root_->command(std::move(db), std::move(command), std::chrono::steady_clock::now() + 30s));
  }
  // usersInfo with the value 1 lists the users of the database it runs on. The administrator
  // accounts live in "admin", so they do not show up in the counts the tests make.
  Array users() {
    const Document reply = root(kRoleDatabase, Document().append("usersInfo", std::int32_t{1}));
    return *reply.find("users")->get_if<Array>();
  }
  // singleBatch with a batch size far above what the tests insert puts the whole collection into
  // firstBatch, so no follow-up getMore is needed.
  Array find_all(std::string_view collection) {
    const Document reply = root(kRoleDatabase, Document()
                                                   .append("find", collection)
                                                   .append("filter", Document())
                                                   .append("batchSize", std::int32_t{100000})
                                                   .append("singleBatch", true));
    return *reply.find("cursor")->get_if<Document>()->find("firstBatch")->get_if<Array>();
  }
  Document control(Document fields) {
    return runtime_.block_on(server_->control(std::move(fields)));
  }
  // The names of the commands the server received, without the handshake and the stand-in's own.
  std::vector<std::string> logged_names() {
    const Document reply = control(Document().append("log", true));
    std::vector<std::string> out;
    for (const Value& entry : *reply.find("commands")->get_if<Array>()) {
      // In a MongoDB command document the first field's key is the command's name, so the order of
      // fields matters here.
      const std::string& name = entry.get_if<Document>()->fields().front().key;
      if (name == "hello" || name == "isMaster" || name == "ismaster" || name == "saslStart" ||
          name == "saslContinue" || name == "endSessions" || name == "ping") {
        continue;
      }
      out.push_back(name);
    }
    return out;
  }

  runtime::Runtime runtime_{2, 4};
  support::TempDir dir_;
  // Atomic, so that the migration coroutine may run on another thread than the test body.
  std::atomic<int> migrations_{0};
  std::atomic<bool> migration_complete_{true};
  mongo_runtime::RoleHost host_;
  std::optional<MongoStandIn> server_;
  // Declared last and so destroyed first: the client goes before the server it talks to.
  std::shared_ptr<const mongo_client::Client> root_;
};

TEST_F(LocalMongoRole, FirstGrantClaimsTheDatabaseMakesTheUserAndEndsReady) {
  start();
  const Provisioned outcome = provision(grant(kFirstGrant));
  ASSERT_EQ(outcome.failure, std::nullopt);
  ASSERT_TRUE(outcome.config.has_value());
  EXPECT_EQ(outcome.config->uri_file, state() / "mongodb.uri");

  // Both files are sealed and private; the record carries the outcome to report.
  for (const char* name : {"credentials.json", "mongodb.uri"}) {
    EXPECT_TRUE(support::read_file(state() / name).starts_with("vlenc1:")) << name;
    EXPECT_NO_THROW(security::private_file(state() / name)) << name;
  }
  const std::optional<Record> stored = record();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->owner_grant, kFirstGrant);
  // The user name is derived from the node and the claiming grant, so the test can compute it
  // instead of reading it back from the server.
  EXPECT_EQ(stored->username, mongo_runtime::username(kNode, kFirstGrant));
  EXPECT_EQ(stored->password.size(), 64u);
  ASSERT_TRUE(stored->completion.has_value());
  EXPECT_EQ(stored->completion->state, MongoState::ready);
  EXPECT_EQ(stored->completion->error_code, std::nullopt);
  EXPECT_EQ(stored->completion->grant_id, kFirstGrant);
  EXPECT_EQ(stored->completion->claim_id, kClaim);

  // The marker and the user with only readWrite on the metrics database.
  const Array markers = find_all("_velnor_compute_metadata");
  ASSERT_EQ(markers.size(), 1u);
  EXPECT_TRUE(mongo_runtime::marker_matches(*markers[0].get_if<Document>(), *stored));
  const Array found = users();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_TRUE(mongo_runtime::owned_user(*found[0].get_if<Document>(), *stored));

  // The administrator credential is written nowhere.
  for (const auto& entry : fs::directory_iterator(state())) {
    const std::string bytes = support::read_file(entry.path());
    EXPECT_EQ(bytes.find(kAdmin.password), std::string::npos) << entry.path();
  }

  // The new connection file activates: its user verifies and the migration runs.
  EXPECT_EQ(activate(*outcome.config), std::nullopt);
  // The counter covers provisioning and activation together, so exactly one migration ran in the
  // whole sequence.
  EXPECT_EQ(migrations_.load(), 1);
}

TEST_F(LocalMongoRole, LaterGrantReusesTheUserAndOnlyLooksBeforeVerifying) {
  start();
  ASSERT_EQ(provision(grant(kFirstGrant)).failure, std::nullopt);
  const std::optional<Record> first = record();
  ASSERT_TRUE(first.has_value());

  // Clears out the first run's commands, so that index 0 below is the first command of the second
  // run.
  control(Document().append("clearLog", true));
  const Provisioned again = provision(grant(kSecondGrant));
  ASSERT_EQ(again.failure, std::nullopt);
  // Read before users() below, which sends a usersInfo of its own to the same server.
  const std::vector<std::string> names = logged_names();
  ASSERT_GE(names.size(), 2u);
  // The later run first asks for the existing user and then for the marker. With both in place
  // there is nothing to claim or create, so none of the three names below may appear.
  EXPECT_EQ(names[0], "usersInfo");
  EXPECT_EQ(names[1], "find");
  for (const std::string& name : names) {
    EXPECT_NE(name, "listCollections");
    EXPECT_NE(name, "insert");
    EXPECT_NE(name, "createUser");
  }

  const std::optional<Record> second = record();
  ASSERT_TRUE(second.has_value());
  // The owner stays the first grant because the user name is computed from it; replacing it would
  // make the stored record invalid. Only the completion moves on to the second grant.
  EXPECT_EQ(second->owner_grant, kFirstGrant);
  EXPECT_EQ(second->username, first->username);
  EXPECT_EQ(second->password, first->password);
  EXPECT_EQ(second->completion->grant_id, kSecondGrant);
  EXPECT_EQ(users().size(), 1u);
}

TEST_F(LocalMongoRole, DatabaseWithACollectionButNoMarkerIsNotClaimed) {
  start();
  // The insert creates the database and a collection in it, which makes it look like someone
  // else's data: content, but no ownership marker.
  root(kRoleDatabase, Document()
                          .append("insert", "node_metrics")
                          .append("documents", Array{Document().append("_id", "x")}));
  const Provisioned outcome = provision(grant(kFirstGrant));
  EXPECT_EQ(outcome.failure, MongoFailure::ownership_mismatch);
  EXPECT_FALSE(outcome.config.has_value());
  EXPECT_TRUE(users().empty());
  EXPECT_TRUE(find_all("_velnor_compute_metadata").empty());
  // Without a connection file there is nothing to activate. The record is still saved, because it
  // carries the failure to report.
  EXPECT_FALSE(fs::exists(state() / "mongodb.uri"));

  const std::optional<Record> stored = record();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->completion->state, MongoState::failed);
  EXPECT_EQ(stored->completion->error_code, MongoFailure::ownership_mismatch);
}

TEST_F(LocalMongoRole, ExpiredGrantLeavesTheRecordUntouched) {
  start();
  ASSERT_EQ(provision(grant(kFirstGrant)).failure, std::nullopt);
  const std::string before = support::read_file(state() / "credentials.json");
  control(Document().append("clearLog", true));

  // Zero seconds is already expired, and 301 is one above the longest lifetime accepted. Both use
  // a new grant id, so a record that took them over would differ from the one saved before.
  EXPECT_EQ(provision(grant(kSecondGrant, 0)).failure, MongoFailure::command_expired);
  EXPECT_EQ(provision(grant(kSecondGrant, 301)).failure, MongoFailure::command_expired);
  // Saving seals with a fresh nonce, so even a rewrite with the same content would change these
  // bytes. Equal bytes mean the file was not written at all.
  EXPECT_EQ(support::read_file(state() / "credentials.json"), before);
  EXPECT_TRUE(logged_names().empty());
}

TEST_F(LocalMongoRole, AdministratorRefusalsMapByKind) {
  // readWriteAnyDatabase covers the marker, and userViewerAnyDatabase covers usersInfo. Neither
  // grants createUser, so the run gets as far as that command and is refused there.
  const MongoUser viewer{"viewer",
                         "admin",
                         "viewer-password",
                         {{"readWriteAnyDatabase", "admin"}, {"userViewerAnyDatabase", "admin"}}};
  start({kAdmin, viewer});

  // Reads and the marker are allowed; making the user is not.
  const Provisioned refused = provision(grant(kFirstGrant, 120, viewer));
  EXPECT_EQ(refused.failure, MongoFailure::permission_denied);
  EXPECT_TRUE(users().empty());
  EXPECT_EQ(record()->completion->error_code, MongoFailure::permission_denied);

  // Same account name with another password: the login itself fails, which is reported differently
  // from a login that lacks a right.
  MongoUser wrong = kAdmin;
  wrong.password = "not-the-password";
  EXPECT_EQ(provision(grant(kFirstGrant, 120, wrong)).failure, MongoFailure::authentication_failed);
}

TEST_F(LocalMongoRole, SilentServerEndsAtTheProvisioningDeadline) {
  start();
  // The limit is cut to half a second so the test ends quickly, while the injected delay of 600000
  // ms is ten minutes. The run can therefore only end through its deadline.
  host_.provisioning_limit = 500ms;
  control(MongoStandIn::inject("usersInfo", "delay", Document().append("ms", 600000)));
  const Provisioned outcome = provision(grant(kFirstGrant));
  // On a loaded machine the run may end before its usersInfo reached the server: the delay must
  // not be left waiting for the test's own usersInfo below.
  control(Document().append("reset", true));
  control(Document().append("release", true));
  EXPECT_EQ(outcome.failure, MongoFailure::server_unavailable);
  // The outcome is recorded even though the deadline ended the run, so the failure can still be
  // reported.
  EXPECT_EQ(record()->completion->error_code, MongoFailure::server_unavailable);
  EXPECT_TRUE(users().empty());
}

TEST_F(LocalMongoRole, ActivationNeedsAFinishedMigration) {
  start();
  const Provisioned outcome = provision(grant(kFirstGrant));
  ASSERT_TRUE(outcome.config.has_value());

  // The migration runs to its end but answers that work is left, which must keep the role off just
  // like an error does.
  migration_complete_ = false;
  EXPECT_EQ(activate(*outcome.config), MongoFailure::local_state_unavailable);

  host_.migrate = [](metrics::MongoConfig) -> asio::awaitable<bool> {
    throw errors::fixed_message("log encryption migration incomplete");
    // Never reached, but a co_return is what makes this lambda a coroutine. Without it the
    // exception would leave the plain call instead of coming out of the awaited migration.
    co_return true;
  };
  EXPECT_EQ(activate(*outcome.config), MongoFailure::local_state_unavailable);

  // A migration that does not finish in time.
  host_.migration_limit = 200ms;
  host_.migrate = [](metrics::MongoConfig) -> asio::awaitable<bool> {
    co_await runtime::wait_for(30s);
    co_return true;
  };
  EXPECT_EQ(activate(*outcome.config), MongoFailure::local_state_unavailable);
}

TEST_F(LocalMongoRole, ElevenHundredLegacyEventsNeedTwoActivations) {
  start();
  const Provisioned outcome = provision(grant(kFirstGrant));
  ASSERT_TRUE(outcome.config.has_value());
  host_.migrate = {};  // the metrics layer's own migration

  const std::int64_t now = timekeeping::system_clock().now_unix();
  constexpr int kLegacy = 1100;
  // Inserts in chunks of 500, 500 and 100; std::min cuts the last one short at 1100.
  for (int start = 0; start < kLegacy; start += 500) {
    Array chunk;
    for (int n = start; n < std::min(kLegacy, start + 500); ++n) {
      chunk.emplace_back(support::legacy_event(n, now - 60));
    }
    const Document reply = root(
        kRoleDatabase, Document().append("insert", "worker_events").append("documents", chunk));
    // An insert can reply without a command error while single documents failed; those are listed
    // in writeErrors, so its absence is what proves the chunk went in.
    ASSERT_EQ(reply.find("writeErrors"), nullptr) << mongo_bson::to_json(reply);
  }
  // Counts the events still without an encrypted_event field, which is how a sealed event is told
  // from a legacy one here.
  const auto plain_left = [this] {
    int plain = 0;
    for (const Value& document : find_all("worker_events")) {
      if (document.get_if<Document>()->find("encrypted_event") == nullptr) ++plain;
    }
    return plain;
  };

  // One run seals at most eight passes of 128; the rest keeps the role off.
  EXPECT_EQ(activate(*outcome.config), MongoFailure::local_state_unavailable);
  // 8 passes of 128 seal 1024 events, so 1100 - 1024 = 76 are left for the next activation.
  EXPECT_EQ(plain_left(), kLegacy - 8 * 128);
  // The next activation finishes the work and the role comes up.
  EXPECT_EQ(activate(*outcome.config), std::nullopt);
  EXPECT_EQ(plain_left(), 0);
  // The number of documents is unchanged, so sealing neither dropped nor doubled an event.
  EXPECT_EQ(find_all("worker_events").size(), static_cast<std::size_t>(kLegacy));
}

TEST_F(LocalMongoRole, StoppedServerMakesActivationUnavailable) {
  start();
  const Provisioned outcome = provision(grant(kFirstGrant));
  ASSERT_TRUE(outcome.config.has_value());
  // The test's own client is released before the server it is connected to stops.
  root_.reset();
  server_->stop();
  EXPECT_EQ(activate(*outcome.config), MongoFailure::server_unavailable);
  // Activation fails before it reaches the migration when the server does not answer.
  EXPECT_EQ(migrations_.load(), 0);
}

// ---- Activation of connection files that name no usable local server ----

class MongoActivation : public ::testing::Test {
 protected:
  std::optional<MongoFailure> activate_text(const std::string& text) {
    const fs::path file = dir_.file("mongodb.uri");
    support::write_private_file(file, text);
    return runtime_.block_on(mongo_runtime::activate(metrics::MongoConfig{file}, host_));
  }

  runtime::Runtime runtime_{2, 4};
  support::TempDir dir_;
  mongo_runtime::RoleHost host_;
};

TEST_F(MongoActivation, ConnectionFilesForAnotherPlaceOrUnreadableAreRefused) {
  const std::string query =
      "/velnor_compute_metrics?authSource=velnor_compute_metrics&authMechanism=SCRAM-SHA-256";
  // The port differs from the role's 27017. No server is running, so verification_failed instead
  // of server_unavailable shows that the text itself was judged, without a connection attempt
  // deciding the result.
  EXPECT_EQ(activate_text("mongodb://u:p@127.0.0.1:27018" + query),
            MongoFailure::verification_failed);
  // The plain text was sealed in place before it was judged.
  EXPECT_TRUE(support::read_file(dir_.file("mongodb.uri")).starts_with("vlenc1:"));
  // Host and port are right here, but the user would log in against "admin" and not against the
  // metrics database.
  EXPECT_EQ(activate_text("mongodb://u:p@localhost:27017/velnor_compute_metrics?authSource=admin"),
            MongoFailure::verification_failed);
  // Text that is no connection string, and below a file that does not exist, count as trouble with
  // local state and not as a server that failed verification.
  EXPECT_EQ(activate_text("not a connection string"), MongoFailure::local_state_unavailable);
  EXPECT_EQ(runtime_.block_on(
                mongo_runtime::activate(metrics::MongoConfig{dir_.file("missing.uri")}, host_)),
            MongoFailure::local_state_unavailable);
}

}  // namespace
