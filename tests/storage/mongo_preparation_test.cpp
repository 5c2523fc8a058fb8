// The storage preparation against the MongoDB stand-in on loopback: the storage user's identity and
// privileges, the ownership marker, the indexes and the majority write probe.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/build_constants.hpp"
#include "core/runtime.hpp"
#include "storage/mongo_runtime.hpp"
#include "support/mongo_stand_in.hpp"
#include "core/mongo_connection.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using mongo_bson::Array;
using mongo_bson::Document;
using mongo_bson::Value;
using mongo_runtime::Record;
using support::MongoStandIn;
using support::MongoUser;

constexpr std::string_view kGrant = "6f1c2a34-1b2c-4d5e-8f90-123456789abc";
constexpr const char* kDatabase = "velnor_compute_metrics";
// The length is 5 + 59 = 64 characters, with upper and lower case, a digit, a hyphen and an
// underscore among them.
const std::string kPassword = "Ab0-_" + std::string(59, 'z');

// The username is derived from the node and the grant, so a test that wants a record of another
// user has to overwrite `username` itself; changing `owner_grant` afterwards leaves the name as it
// was.
Record storage_record() {
  const std::string node(build::kDesignatedStorageNode);
  return Record{1,         node,        std::string(kGrant), mongo_runtime::username(node, kGrant),
                kPassword, std::nullopt};
}

// The user lives in the metrics database, which is also where it must authenticate. The default is
// the one role set that preparation accepts; other sets are passed in to be refused.
MongoUser storage_user(std::vector<std::pair<std::string, std::string>> roles = {
                           {"readWrite", kDatabase}}) {
  return MongoUser{storage_record().username, kDatabase, kPassword, std::move(roles)};
}

// The tests seed and inspect data through this account, so the storage user can keep exactly the
// roles under test.
const MongoUser kRoot{"root", "admin", "root-password", {{"root", "admin"}}};

// The three finds are, in order, the permission probe on admin, the ownership marker and the
// read-back of the write probe. The two index commands are for node metrics and then worker
// events.
const std::vector<std::string> kCommandNames = {
    "connectionStatus", "find",   "find", "createIndexes",
    "createIndexes",    "update", "find", "delete"};

// The runtime is declared before the server, so the server goes first: a command still running
// in the background then fails at once instead of holding a blocking thread at the end.
class MongoPreparationTest : public ::testing::Test {
 protected:
  // A test may call this repeatedly, and each call gives it a fresh server. The root client is
  // dropped first because it was built for the previous server's address; `root()` makes a new one
  // when needed. Seeding the marker sends an insert, so tests that examine the log clear it
  // afterwards.
  void start(std::vector<MongoUser> users, bool with_marker = true) {
    users.push_back(kRoot);
    root_.reset();
    server_.emplace(users);
    if (with_marker) insert("_velnor_compute_metadata", mongo_runtime::owned_marker(record_));
  }

  // The port is read from the running server, so `start` must come first, and options built before
  // a restart would point at the old server.
  mongo_client::Options storage_options(std::string_view password = kPassword) const {
    return mongo_runtime::options(record_.username, password, kDatabase, server_->port());
  }

  // An empty result means success. The 30 s deadline leaves ample room, so these tests see the
  // outcome of the commands themselves; deadlines are tested through `prepare_within_deadline`.
  std::optional<MongoFailure> prepare(std::string_view password = kPassword) {
    return runtime_.block_on(mongo_runtime::prepare_storage(
        storage_options(password), record_.username, std::chrono::steady_clock::now() + 30s));
  }

  // The client is created on first use and kept until the next `start`, so tests that need no root
  // access after seeding pay nothing more for it.
  Document root(std::string db, Document command) {
    if (!root_) {
      root_ = mongo_client::Client::create(
          mongo_client::Options::parse(server_->uri("root", "root-password", "admin")));
    }
    return runtime_.block_on(
        root_->command(std::move(db), std::move(command), std::chrono::steady_clock::now() + 30s));
  }
  // The command name has to be the first field, because MongoDB takes the command from the first
  // key; `logged_commands` relies on the same order.
  void insert(std::string_view collection, Document document) {
    root(kDatabase, Document()
                        .append("insert", collection)
                        .append("documents", Array{std::move(document)})
                        .append("ordered", true));
  }
  // Only the first batch is returned and no further one is fetched, which is enough for the
  // handful of documents used here. The array is copied out, so it outlives the reply.
  Array find_all(std::string_view collection) {
    const Document reply =
        root(kDatabase, Document().append("find", collection).append("filter", Document()));
    return *reply.find("cursor")->get_if<Document>()->find("firstBatch")->get_if<Array>();
  }
  Document control(Document fields) {
    return runtime_.block_on(server_->control(std::move(fields)));
  }
  // The commands the server received, without the stand-in's own and the handshake.
  std::vector<Document> logged_commands() {
    const Document reply = control(Document().append("log", true));
    std::vector<Document> out;
    for (const Value& entry : *reply.find("commands")->get_if<Array>()) {
      const Document& command = *entry.get_if<Document>();
      const std::string& name = command.fields().front().key;
      // Handshakes, logins and pings depend on how many connections the driver opens and when, so
      // leaving them in would make an exact comparison of the sequence unstable.
      if (name == "hello" || name == "isMaster" || name == "ismaster" || name == "saslStart" ||
          name == "saslContinue" || name == "endSessions" || name == "ping") {
        continue;
      }
      out.push_back(command);
    }
    return out;
  }
  // `command` without the fields the driver adds ($db, lsid, $readPreference...).
  static Document as_sent(const Document& command) {
    Document out;
    for (const mongo_bson::Field& field : command.fields()) {
      // Only top-level fields are dropped, so a nested `$set` survives. Since `$db` goes too, a
      // test that cares about the database must look at the raw command.
      if (field.key.starts_with("$") || field.key == "lsid") continue;
      out.append(field.key, field.value);
    }
    return out;
  }

  runtime::Runtime runtime_{2, 4};
  Record record_ = storage_record();
  std::optional<MongoStandIn> server_;
  // Declared after the server, so it is destroyed before it. It is null until `root()` is first
  // called.
  std::shared_ptr<const mongo_client::Client> root_;
};

TEST_F(MongoPreparationTest, ReadWriteOnlyStorageUserSucceedsAndTheIndexesExist) {
  start({storage_user()});
  // Removes the marker's insert from the log, which would otherwise come ahead of the commands
  // under test.
  control(Document().append("clearLog", true));
  EXPECT_EQ(prepare(), std::nullopt);

  // The eight commands, in order, each with its fields in order and every number 32 bits wide.
  const std::vector<Document> commands = logged_commands();
  std::vector<std::string> names;
  for (const Document& command : commands) names.push_back(command.fields().front().key);
  // The root client's own find for seeding comes before the log was cleared.
  ASSERT_EQ(names, kCommandNames);
  EXPECT_EQ(as_sent(commands[0]), Document()
                                      .append("connectionStatus", std::int32_t{1})
                                      .append("showPrivileges", false)
                                      .append("maxTimeMS", std::int32_t{2000}));
  // `as_sent` strips the database, so it is checked on the raw command: this probe goes to admin,
  // where the storage user must have no access.
  EXPECT_EQ(*commands[1].find("$db")->get_if<std::string>(), "admin");
  // The id is random in each run, so it is checked for its form and then reused in the expected
  // command.
  const Document& probe_filter = *commands[1].find("filter")->get_if<Document>();
  EXPECT_TRUE(mongo_runtime::uuid(*probe_filter.find("_id")->get_if<std::string>()));
  EXPECT_EQ(as_sent(commands[1]), Document()
                                      .append("find", "_velnor_permission_probe")
                                      .append("filter", probe_filter)
                                      .append("limit", std::int32_t{1})
                                      .append("singleBatch", true)
                                      .append("maxTimeMS", std::int32_t{2000}));
  // The filter names the node and the username but not the grant, so a marker written under
  // another grant still matches as long as both are the same.
  EXPECT_EQ(as_sent(commands[2]),
            Document()
                .append("find", "_velnor_compute_metadata")
                .append("filter", Document()
                                      .append("_id", "velnor-compute-storage-v1")
                                      .append("schema", std::int32_t{1})
                                      .append("node_id", build::kDesignatedStorageNode)
                                      .append("username", record_.username))
                .append("limit", std::int32_t{1})
                .append("singleBatch", true)
                .append("maxTimeMS", std::int32_t{2000}));
  EXPECT_EQ(as_sent(commands[3]), metrics::node_metrics_index_command());
  EXPECT_EQ(as_sent(commands[4]), metrics::worker_events_index_command());

  const Document& update = commands[5];
  const Document& statement = *update.find("updates")->get_if<Array>()->front().get_if<Document>();
  // The nonce is also new in each run. It is taken from the update and must come back unchanged in
  // the filters of the read-back and the delete.
  const std::string nonce = *statement.find("u")
                                 ->get_if<Document>()
                                 ->find("$set")
                                 ->get_if<Document>()
                                 ->find("nonce")
                                 ->get_if<std::string>();
  EXPECT_TRUE(mongo_runtime::uuid(nonce));
  // Two separate ids are generated; the permission probe's id is not reused as the nonce.
  EXPECT_NE(nonce, *probe_filter.find("_id")->get_if<std::string>());
  const Document concern =
      Document().append("w", "majority").append("j", true).append("wtimeout", std::int32_t{2000});
  // The document is keyed by username and upserted, so there is one probe per user, and one left
  // from an earlier run is overwritten instead of causing a duplicate key.
  EXPECT_EQ(
      as_sent(update),
      Document()
          .append("update", "_velnor_compute_probe")
          .append("updates", Array{Document()
                                       .append("q", Document().append("_id", record_.username))
                                       .append("u", Document().append(
                                                        "$set", Document().append("nonce", nonce)))
                                       .append("upsert", true)
                                       .append("multi", false)})
          .append("maxTimeMS", std::int32_t{2000})
          .append("writeConcern", concern));
  // With the nonce in the filter, the read-back finds nothing unless this run's own write is
  // there, and the delete cannot take a probe that another run has since overwritten.
  const Document filter = Document().append("_id", record_.username).append("nonce", nonce);
  EXPECT_EQ(as_sent(commands[6]), Document()
                                      .append("find", "_velnor_compute_probe")
                                      .append("filter", filter)
                                      .append("limit", std::int32_t{1})
                                      .append("singleBatch", true)
                                      .append("maxTimeMS", std::int32_t{2000}));
  EXPECT_EQ(
      as_sent(commands[7]),
      Document()
          .append("delete", "_velnor_compute_probe")
          .append("deletes", Array{Document().append("q", filter).append("limit", std::int32_t{1})})
          .append("maxTimeMS", std::int32_t{2000})
          .append("writeConcern", concern));

  // The four indexes exist (with _id_): asking again creates nothing; the probe is gone.
  const Document metrics_again = root(kDatabase, metrics::node_metrics_index_command());
  // Three is `_id_` plus two indexes on this collection; the other collection has the same count,
  // which makes the four. Equal counts before and after mean that the repeated command created
  // nothing.
  EXPECT_EQ(metrics_again.find("numIndexesBefore")->integer(), 3);
  EXPECT_EQ(metrics_again.find("numIndexesAfter")->integer(), 3);
  const Document events_again = root(kDatabase, metrics::worker_events_index_command());
  EXPECT_EQ(events_again.find("numIndexesAfter")->integer(), 3);
  EXPECT_TRUE(find_all("_velnor_compute_probe").empty());

  // A second run over the existing indexes succeeds as well.
  EXPECT_EQ(prepare(), std::nullopt);
}

TEST_F(MongoPreparationTest, MarkerOfAnotherGrantIsAcceptedAndAStaleProbeReplaced) {
  start({storage_user()}, /*with_marker=*/false);
  Record other_grant = record_;
  // Only the grant changes here. The username still comes from the original grant, so the marker
  // filter matches.
  other_grant.owner_grant = "0e4b6a52-8d1f-4c3a-9b7e-5f2d1c0a9e84";
  insert("_velnor_compute_metadata", mongo_runtime::owned_marker(other_grant));
  // A probe document left by an interrupted run.
  insert("_velnor_compute_probe",
         Document().append("_id", record_.username).append("nonce", "stale"));
  // The upsert overwrites the stale nonce, so the delete that filters on the new one removes the
  // old document too.
  EXPECT_EQ(prepare(), std::nullopt);
  EXPECT_TRUE(find_all("_velnor_compute_probe").empty());
}

TEST_F(MongoPreparationTest, PrivilegesBeyondReadWriteAreRefused) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> roles;
  };
  // In the first two rows the required role is present and something is added to it, so finding
  // `readWrite` is not enough: the set must hold nothing else. The third row lacks the role, and
  // is refused as a failed verification and not as the `permission_denied` that a refused command
  // gives.
  const std::vector<Case> cases = {
      {"a second role", {{"readWrite", kDatabase}, {"read", "other"}}},
      {"an administrator role", {{"readWrite", kDatabase}, {"readAnyDatabase", "admin"}}},
      {"read only", {{"read", kDatabase}}},
  };
  for (const Case& c : cases) {
    start({storage_user(c.roles)});
    EXPECT_EQ(prepare(), MongoFailure::verification_failed) << c.what;
  }
}

TEST_F(MongoPreparationTest, PermissionProbeMustBeRefusedAsUnauthorised) {
  start({storage_user()});
  // A server that lets the user read admin (the probe succeeds with nothing found).
  const Document empty_cursor =
      Document()
          .append("cursor", Document()
                                .append("firstBatch", Array{})
                                .append("id", std::int64_t{0})
                                .append("ns", "admin._velnor_permission_probe"))
          .append("ok", 1.0);
  // Limiting the injection to admin makes it hit the permission probe and leaves the finds on the
  // metrics database alone.
  control(MongoStandIn::inject("find", "reply",
                               Document().append("reply", empty_cursor).append("db", "admin")));
  EXPECT_EQ(prepare(), MongoFailure::verification_failed);

  // A refusal with any other code, authentication failures and dropped connections included.
  for (const std::int32_t code : {8, 18}) {
    // Elsewhere code 18 gives `authentication_failed`; for this probe any refusal other than the
    // expected one counts as a failed verification.
    control(MongoStandIn::inject("find", "fail",
                                 Document().append("code", code).append("db", "admin")));
    EXPECT_EQ(prepare(), MongoFailure::verification_failed) << code;
  }
  // The same holds for a lost connection, which on other commands is reported as
  // `server_unavailable`.
  control(MongoStandIn::inject("find", "drop", Document().append("db", "admin")));
  EXPECT_EQ(prepare(), MongoFailure::verification_failed);
  // An injection is used up by the command it hits, so the last run meets the normal refusal and
  // succeeds against the same server.
  EXPECT_EQ(prepare(), std::nullopt);
}

TEST_F(MongoPreparationTest, MissingOrForeignMarkerIsAnOwnershipMismatch) {
  start({storage_user()}, /*with_marker=*/false);
  EXPECT_EQ(prepare(), MongoFailure::ownership_mismatch);

  Record other_user = record_;
  // The node is unchanged and only the username differs, which is enough for the marker filter to
  // miss.
  other_user.username = "velnor_metrics_000000000000000000000000";
  insert("_velnor_compute_metadata", mongo_runtime::owned_marker(other_user));
  EXPECT_EQ(prepare(), MongoFailure::ownership_mismatch);
  // Nothing was created on the way.
  EXPECT_TRUE(find_all("_velnor_compute_probe").empty());
}

TEST_F(MongoPreparationTest, ConflictingIndexIsASetupFailure) {
  start({storage_user()});
  // MongoDB does not alter an existing index through `createIndexes`: asking for the same name
  // with other options is an error. The index is therefore seeded before the run, with an expiry
  // of 60 seconds.
  root(kDatabase,
       Document()
           .append("createIndexes", "node_metrics")
           .append("indexes",
                   Array{Document()
                             .append("key", Document().append("expires_at", std::int32_t{1}))
                             .append("name", "velnor_metrics_expiry")
                             .append("expireAfterSeconds", std::int32_t{60})}));
  EXPECT_EQ(prepare(), MongoFailure::setup_failed);
}

TEST_F(MongoPreparationTest, SameKeyUnderAnotherNameIsASetupFailure) {
  start({storage_user()});
  // Here the key is what collides: MongoDB refuses a second index on the same key that differs
  // only in its name, so preparation cannot add its own beside this one.
  root(kDatabase,
       Document()
           .append("createIndexes", "worker_events")
           .append("indexes",
                   Array{Document()
                             .append("key", Document().append("expires_at", std::int32_t{1}))
                             .append("name", "expiry")
                             .append("expireAfterSeconds", std::int32_t{0})}));
  EXPECT_EQ(prepare(), MongoFailure::setup_failed);
}

TEST_F(MongoPreparationTest, WrongPasswordIsAnAuthenticationFailure) {
  start({storage_user()});
  // The wrong password is 64 characters long like the right one, so it is the login that fails and
  // not a check on length.
  EXPECT_EQ(prepare(std::string(64, 'x')), MongoFailure::authentication_failed);
}

TEST_F(MongoPreparationTest, WriteConcernErrorFailsVerification) {
  start({storage_user()});
  // A write concern error arrives in a reply whose command itself succeeded, so it has to be
  // looked for separately. It counts as failed verification, whereas a failed update command gives
  // `setup_failed` for code 8.
  control(MongoStandIn::inject("update", "writeConcernError"));
  EXPECT_EQ(prepare(), MongoFailure::verification_failed);
  // The update injection is already used up, so this run gets as far as the delete. A probe left
  // by the first run does no harm, because the update upserts.
  control(MongoStandIn::inject("delete", "writeConcernError"));
  EXPECT_EQ(prepare(), MongoFailure::verification_failed);
}

TEST_F(MongoPreparationTest, FailedCommandsAreClassifiedByKindAndCode) {
  struct Case {
    const char* command;
    const char* action;
    std::int32_t code;
    MongoFailure expected;
  };
  // The same code leads to the same result whichever command it hits: 13 is a permission failure
  // for three different commands and 18 an authentication failure for two. Other codes fall to
  // `setup_failed`, and a dropped connection is told apart before any code is considered.
  const std::vector<Case> cases = {
      {"connectionStatus", "fail", 18, MongoFailure::authentication_failed},
      {"connectionStatus", "fail", 13, MongoFailure::permission_denied},
      {"find", "fail", 13, MongoFailure::permission_denied},
      {"createIndexes", "fail", 13, MongoFailure::permission_denied},
      {"createIndexes", "fail", 67, MongoFailure::setup_failed},
      {"update", "fail", 8, MongoFailure::setup_failed},
      {"delete", "fail", 18, MongoFailure::authentication_failed},
      {"connectionStatus", "drop", 0, MongoFailure::server_unavailable},
      {"update", "drop", 0, MongoFailure::server_unavailable},
  };
  start({storage_user()});
  // The rows share one server, so later ones run over indexes and probe documents left by earlier
  // ones, which preparation accepts.
  for (const Case& c : cases) {
    Document extra = Document().append("code", c.code);
    // The probe of admin runs first among the finds: these target the metrics database.
    extra.append("db", kDatabase);
    control(MongoStandIn::inject(c.command, c.action, std::move(extra)));
    EXPECT_EQ(prepare(), c.expected) << c.command << " " << c.action << " " << c.code;
    // Clears an injection that the run did not reach, so that it cannot hit a command of the next
    // row.
    control(Document().append("reset", true));
  }
}

TEST_F(MongoPreparationTest, UnexpectedRepliesFailVerification) {
  start({storage_user()});
  // The reply reports success but says nothing about who is logged in, so there are no users or
  // roles to verify.
  const Document no_auth_info = Document().append("ok", 1.0);
  control(
      MongoStandIn::inject("connectionStatus", "reply", Document().append("reply", no_auth_info)));
  EXPECT_EQ(prepare(), MongoFailure::verification_failed);

  // The count has the right value but the wrong BSON type: 1.0 is a double, and the result of the
  // write is not accepted on numeric equality alone.
  const Document counted_as_double = Document().append("n", 1.0).append("ok", 1.0);
  control(MongoStandIn::inject("update", "reply", Document().append("reply", counted_as_double)));
  EXPECT_EQ(prepare(), MongoFailure::verification_failed);
}

TEST_F(MongoPreparationTest, StoppedServerIsUnavailableWellInsideTheDeadline) {
  start({storage_user()});
  server_->stop();
  // The time is measured because the result alone does not tell the two ways apart: a run
  // abandoned at its deadline also returns `server_unavailable`, as the next test shows.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(runtime_.block_on(mongo_runtime::prepare_within_deadline(
                storage_options(), server_->port(), mongo_runtime::kPreparationDeadline)),
            MongoFailure::server_unavailable);
  // The client's 3 s server selection answers, not the caller's 12 s deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - started, mongo_runtime::kPreparationDeadline);
}

TEST_F(MongoPreparationTest, SilentServerIsAbandonedAtTheDeadline) {
  start({storage_user()});
  // The delay of 120 s is far beyond the 500 ms deadline, so the reply cannot arrive in time.
  // Limiting it to the metrics database lets the permission probe through and holds a later find.
  control(MongoStandIn::inject(
      "find", "delay", Document().append("ms", std::int32_t{120000}).append("db", kDatabase)));
  EXPECT_EQ(runtime_.block_on(
                mongo_runtime::prepare_within_deadline(storage_options(), server_->port(), 500ms)),
            MongoFailure::server_unavailable);
  // On a loaded machine the run may be abandoned before its find reached the server: the delay
  // must not be left waiting for the next run.
  control(Document().append("reset", true));
  control(Document().append("release", true));
  // A normal run on the same server and runtime must still succeed, so the abandoned one may not
  // leave anything behind that blocks it.
  EXPECT_EQ(prepare(), std::nullopt);
}

TEST_F(MongoPreparationTest, OptionsForAnotherPlaceAreRefusedBeforeConnecting) {
  start({storage_user()});
  // Drops the marker's insert, so that the check for an empty log below speaks only of the two
  // refused runs.
  control(Document().append("clearLog", true));
  // The expected port differs from the options'.
  EXPECT_EQ(runtime_.block_on(mongo_runtime::prepare_within_deadline(
                storage_options(), static_cast<std::uint16_t>(server_->port() + 1))),
            MongoFailure::verification_failed);
  // Authentication against admin is not the storage user's.
  const mongo_client::Options admin =
      mongo_runtime::options(record_.username, kPassword, "admin", server_->port());
  // The port matches this time, which leaves the authentication database as the one difference.
  EXPECT_EQ(runtime_.block_on(mongo_runtime::prepare_within_deadline(admin, server_->port())),
            MongoFailure::verification_failed);
  // Handshakes and logins are filtered out of this list, so what it shows is that no preparation
  // command was sent.
  EXPECT_TRUE(logged_commands().empty());

  // The same options with the matching port succeed, so the refusals above came from the mismatch
  // and not from the server or the user.
  EXPECT_EQ(
      runtime_.block_on(mongo_runtime::prepare_within_deadline(storage_options(), server_->port())),
      std::nullopt);
}

}  // namespace
