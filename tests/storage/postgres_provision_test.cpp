// Provisioning statements and ownership labels against the real test server, and the manager's
// provisioning run around them (journal first, limit, rebinding).
#include "storage/postgres_provision.hpp"

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/build_constants.hpp"
#include "core/clock.hpp"
#include "core/codec.hpp"
#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/runtime.hpp"
#include "storage/postgres_connect.hpp"
#include "storage/postgres_failure.hpp"
#include "support/loopback_server.hpp"
#include "support/postgres_server.hpp"
#include "support/provisioned_cache.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
using postgres::GeneratedCredentials;
using postgres::ProvisionRecord;
using support::PostgresServer;

// The manager, the generated credentials and the expected labels all use this one id; the labels
// carry a digest of it, so a differing id in one place would make the checks refuse the objects.
constexpr std::string_view kNode = "node-provision";

// The message of what `fn` throws, or "ok".
template <class F>
std::string failure_of(F&& fn) {
  // Only errors::Error becomes a message; another exception type passes through and fails the
  // test.
  try {
    fn();
    return "ok";
  } catch (const errors::Error& error) {
    return error.message();
  }
}

// Opens the login's connection, starts a transaction and checks the cache ownership in it.
asio::awaitable<void> verify_as_login(ProvisionRecord record,
                                      postgres::LocalPostgresConfig config) {
  // The record is a by-value parameter, so it lives in the coroutine frame and stays usable across
  // every co_await below.
  const GeneratedCredentials& generated = record.credentials();
  const postgres::LocalEndpoint endpoint{record.candidate.transport, record.candidate.host,
                                         record.candidate.port};
  postgres::Client login = co_await postgres::connect(generated.database, generated.username,
                                                      generated.password, endpoint, config);
  co_await login.query("BEGIN");
  // A refused check throws past COMMIT, so the caller gets the check's own message.
  co_await postgres::verify_cache_ownership(login, record.node_id, record, generated);
  co_await login.query("COMMIT");
}

// Fixture with a journal, clock and runtime of its own for every test, but one PostgreSQL server
// shared by all. Objects therefore outlive a test, which is why the queries below look for the
// names of one record instead of counting everything on the server.
class PostgresProvision : public testing::Test {
 protected:
  PostgresProvision() {
    // The members are already built here, in declaration order, so the server can give its port
    // and CA file. Both must be in config_ before the manager is opened with it.
    config_.endpoints = {postgres::LocalEndpoint{"tcp", "127.0.0.1", server_.port()}};
    config_.tls_ca_file = server_.ca_file();
    manager_.emplace(
        postgres::PostgresManager::open(kNode, dir_.file("worker.sqlite3"), config_, clock_));
  }

  PgCandidate candidate() const { return config_.endpoints.front().candidate(); }

  // A journaled request with generated credentials, not yet provisioned.
  ProvisionRecord journaled() {
    ProvisionRecord record = support::journal_request(*manager_, candidate(), codec::new_uuid_v4());
    record.generated =
        postgres::generate_credentials(kNode, record.provisioning_id, codec::new_uuid_v4());
    // The journal must hold the same names and password as the returned copy, because the manager
    // tests later compare what provision() reports with that copy.
    manager_->write_record(record);
    return record;
  }

  // A grant that matches the record's identifiers and expires `expires_in` seconds after the
  // fixture clock's present time. Every call makes a new grant_id, so two calls for one record
  // give two different grants.
  PgGrant grant_for(const ProvisionRecord& record, std::int64_t expires_in = 600) const {
    PgGrant grant;
    grant.grant_id = codec::new_uuid_v4();
    grant.provisioning_id = record.provisioning_id;
    grant.endpoint_id = record.candidate.endpoint_id;
    grant.claim_id = record.claim_id;
    grant.expires_at = clock_.now_unix() + expires_in;
    grant.admin_user = server_.administrator().user;
    grant.admin_password = server_.administrator().password;
    grant.admin_database = "postgres";
    return grant;
  }

  // Runs the statements for `record`; "ok" or the failure's message.
  std::string run(const ProvisionRecord& record) {
    // Calls the statements directly, not through PostgresManager::provision, so the manager's
    // checks of the grant do not apply, and the caller's record keeps its flags; a test that needs
    // `provisioned` sets it by hand.
    return failure_of([&] {
      runtime_.block_on(
          postgres::provision_database(*manager_, record, grant_for(record), record.credentials()));
    });
  }

  std::string comment(const ProvisionRecord& record, std::string_view suffix) const {
    return postgres::ownership_comment(kNode, record.provisioning_id, suffix);
  }

  // psql ends its output with a newline; trimming it lets a test compare with "t" or "0" directly.
  std::string psql(std::string_view sql, std::string_view database = "postgres") const {
    std::string out = server_.psql(sql, database);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
  }

  // Identities of the five objects: oids that a re-creation would change.
  std::string object_ids(const ProvisionRecord& record) const {
    // PostgreSQL gives a re-created object a new oid, so equal strings from two calls mean the
    // same objects. The form is "roles/database/schema,table", for example
    // "16401,16402/16403/16404,16405". The last query runs inside the generated database because
    // pg_class and pg_namespace are local to each database.
    const GeneratedCredentials& g = record.credentials();
    return psql(
               "SELECT string_agg(oid::text, ',' ORDER BY rolname) FROM pg_roles WHERE rolname IN "
               "('" +
               g.owner_role + "','" + g.username + "')") +
           "/" + psql("SELECT oid FROM pg_database WHERE datname='" + g.database + "'") + "/" +
           psql(
               "SELECT n.oid::text || ',' || c.oid::text FROM pg_class c JOIN pg_namespace n ON "
               "n.oid=c.relnamespace WHERE n.nspname='compute' AND c.relname='results'",
               g.database);
  }

  PostgresServer& server_ = PostgresServer::shared();
  runtime::Runtime runtime_{2, 2};
  support::TempDir dir_;
  postgres::LocalPostgresConfig config_;
  // Shared with the manager, so the expiry set in grant_for and the time left that the manager
  // computes rest on the same clock.
  timekeeping::ManualClock clock_{timekeeping::system_clock().now_unix()};
  // Optional because opening needs a filled config_, and because the timeout test replaces the
  // manager with one for another endpoint.
  std::optional<postgres::PostgresManager> manager_;
};

TEST_F(PostgresProvision, FirstRunCreatesEveryObjectWithItsLabelAndTheLoginReadsTheTable) {
  ProvisionRecord record = journaled();
  ASSERT_EQ(run(record), "ok");
  const GeneratedCredentials& g = record.credentials();

  // The flags and the label are joined into one string. In SQL, joining with NULL gives NULL, so a
  // missing label empties the whole result and fails the comparison too.
  EXPECT_EQ(psql("SELECT rolcanlogin::text || rolinherit::text || rolcreatedb::text || "
                 "shobj_description(oid,'pg_authid') FROM pg_roles WHERE rolname='" +
                 g.owner_role + "'"),
            "falsefalsefalse" + comment(record, "owner"));
  // "true4" is LOGIN allowed followed by a connection limit of 4.
  EXPECT_EQ(psql("SELECT rolcanlogin::text || rolconnlimit::text || "
                 "shobj_description(oid,'pg_authid') FROM pg_roles WHERE rolname='" +
                 g.username + "'"),
            "true4" + comment(record, "login"));
  EXPECT_EQ(psql("SELECT pg_get_userbyid(datdba) || ' ' || shobj_description(oid,'pg_database') "
                 "FROM pg_database WHERE datname='" +
                 g.database + "'"),
            g.owner_role + " " + comment(record, "database"));
  // Schemas are catalogued per database, so this query and the next must connect to the generated
  // one.
  EXPECT_EQ(psql("SELECT obj_description(oid,'pg_namespace') FROM pg_namespace WHERE "
                 "nspname='compute'",
                 g.database),
            comment(record, "schema"));
  EXPECT_EQ(psql("SELECT obj_description('compute.results'::regclass,'pg_class')", g.database),
            comment(record, "results"));
  // The administrator is a member of the owner role; the login of nothing.
  EXPECT_EQ(psql("SELECT pg_has_role('" + server_.administrator().user + "','" + g.owner_role +
                 "','MEMBER')"),
            "t");

  // The login passes the ownership check once the record is acknowledged, not before.
  record.generated->provisioned = true;
  // Here `provisioned` is true but `acknowledged` is still false, and the ownership check needs
  // both.
  EXPECT_NE(failure_of([&] { runtime_.block_on(verify_as_login(record, config_)); }), "ok");
  record.acknowledged = true;
  EXPECT_EQ(failure_of([&] { runtime_.block_on(verify_as_login(record, config_)); }), "ok");
}

TEST_F(PostgresProvision, SecondRunWithANewGrantAdoptsEverythingWithoutCreating) {
  const ProvisionRecord record = journaled();
  ASSERT_EQ(run(record), "ok");
  const std::string before = object_ids(record);
  // run() builds its own grant, so this second run comes with a new grant_id for the same
  // credentials.
  ASSERT_EQ(run(record), "ok");
  EXPECT_EQ(object_ids(record), before);
}

// CREATE DATABASE cannot run inside a transaction block, so a run can stop between creating the
// database and labelling it. A database with the right owner and no comment must therefore be
// adopted, while a role without a comment is refused in the next test.
TEST_F(PostgresProvision, DatabaseLeftWithoutItsCommentIsAdoptedAndCommented) {
  const ProvisionRecord record = journaled();
  ASSERT_EQ(run(record), "ok");
  const std::string db = record.credentials().database;
  psql("COMMENT ON DATABASE " + db + " IS NULL");
  ASSERT_EQ(run(record), "ok");
  EXPECT_EQ(psql("SELECT shobj_description(oid,'pg_database') FROM pg_database WHERE datname='" +
                 db + "'"),
            comment(record, "database"));
}

// Each case provisions a request of its own, changes one thing about its objects and runs again.
// The second run must name the kind of object that no longer fits instead of adopting or repairing
// it.
TEST_F(PostgresProvision, ObjectsOfAnyoneElseAreRefused) {
  const std::string role = "existing role is not owned by this provisioning request";
  struct Case {
    std::string name;
    // Changes a provisioned request's objects; called with the record.
    std::function<void(const ProvisionRecord&)> tamper;
    std::string expected;
  };
  // Any existing role other than the request's owner role would do as the foreign owner.
  const std::string superuser = server_.superuser().user;
  const std::vector<Case> cases = {
      {"owner comment of another request",
       [&](const ProvisionRecord& r) {
         // The label is well formed and names the right node; only the provisioning id differs, so
         // comparing the prefix and node alone would not catch it.
         psql("COMMENT ON ROLE " + r.credentials().owner_role + " IS '" +
              postgres::ownership_comment(kNode, codec::new_uuid_v4(), "owner") + "'");
       },
       role},
      {"owner without comment",
       [&](const ProvisionRecord& r) {
         psql("COMMENT ON ROLE " + r.credentials().owner_role + " IS NULL");
       },
       role},
      {"owner altered to LOGIN",
       [&](const ProvisionRecord& r) {
         // The label is untouched here and in the next two cases, so the role's attributes must be
         // compared as well.
         psql("ALTER ROLE " + r.credentials().owner_role + " LOGIN");
       },
       role},
      {"login altered to INHERIT",
       [&](const ProvisionRecord& r) {
         psql("ALTER ROLE " + r.credentials().username + " INHERIT");
       },
       role},
      {"owner altered to CREATEDB",
       [&](const ProvisionRecord& r) {
         psql("ALTER ROLE " + r.credentials().owner_role + " CREATEDB");
       },
       role},
      {"database of another owner",
       [&](const ProvisionRecord& r) {
         // The database keeps its correct comment, which shows that the label does not make up for
         // a wrong owner.
         psql("ALTER DATABASE " + r.credentials().database + " OWNER TO " + superuser);
       },
       "existing database is not owned by this provisioning request"},
      {"schema without comment",
       [&](const ProvisionRecord& r) {
         psql("COMMENT ON SCHEMA compute IS NULL", r.credentials().database);
       },
       "existing compute schema is not owned by this request"},
      {"a view in the table's place",
       [&](const ProvisionRecord& r) {
         const GeneratedCredentials& g = r.credentials();
         // The view has the table's name, owner and label, so only its kind in pg_class tells it
         // apart: "v" where an ordinary table has "r".
         psql(
             "DROP TABLE compute.results; CREATE VIEW compute.results AS SELECT 1 AS one; "
             "ALTER VIEW compute.results OWNER TO " +
                 g.owner_role + "; COMMENT ON VIEW compute.results IS '" +
                 postgres::ownership_comment(kNode, r.provisioning_id, "results") + "'",
             g.database);
       },
       "existing compute table is not owned by this request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProvisionRecord record = journaled();
    // The objects must exist before they can be tampered with; a failure here ends the whole test,
    // not just this case.
    ASSERT_EQ(run(record), "ok");
    c.tamper(record);
    EXPECT_EQ(run(record), c.expected);
  }
}

TEST_F(PostgresProvision, LoginThatBelongsToARoleFailsAndLeavesNothingOfTheRoleTransaction) {
  const ProvisionRecord record = journaled();
  const GeneratedCredentials& g = record.credentials();
  // A login of exactly the generated shape and label, but a member of some role; the owner role
  // does not exist yet, so the run creates it in the same transaction before it finds that.
  psql("CREATE ROLE " + g.username +
       " LOGIN NOSUPERUSER NOCREATEDB NOCREATEROLE NOINHERIT NOREPLICATION NOBYPASSRLS CONNECTION "
       "LIMIT 4");
  // With the correct label and attributes, membership in pg_monitor is the only thing left to
  // refuse.
  psql("COMMENT ON ROLE " + g.username + " IS '" + comment(record, "login") + "'");
  psql("GRANT pg_monitor TO " + g.username);

  EXPECT_EQ(run(record), "generated PostgreSQL login unexpectedly belongs to another role");
  // Zero owner roles means that the one created earlier in the same transaction was rolled back.
  EXPECT_EQ(psql("SELECT count(*) FROM pg_roles WHERE rolname='" + g.owner_role + "'"), "0");
  // The run also stopped before CREATE DATABASE, which a rollback could not have undone.
  EXPECT_EQ(psql("SELECT count(*) FROM pg_database WHERE datname='" + g.database + "'"), "0");
}

TEST_F(PostgresProvision, ManagerJournalsBeforeRunningAndRebindsProvisionedCredentials) {
  // A run stopped after the credentials were journaled: the next grant uses them as they are.
  const ProvisionRecord stopped = journaled();
  // Goes through the manager with the journal as an interrupted run leaves it: credentials
  // written, `provisioned` not set. Fresh credentials here would orphan whatever the first run had
  // created under the old names.
  const PgProvisioned report = runtime_.block_on(manager_->provision(grant_for(stopped)));
  EXPECT_EQ(report.password, stopped.credentials().password);
  EXPECT_EQ(report.username, stopped.credentials().username);

  // A new grant for provisioned credentials only rebinds them: a wrong administrator password
  // would fail any statement.
  PgGrant rebind = grant_for(stopped);
  rebind.admin_password = "not-the-password";
  const PgProvisioned again = runtime_.block_on(manager_->provision(rebind));
  EXPECT_EQ(again.password, stopped.credentials().password);
  for (const ProvisionRecord& record : manager_->records()) {
    if (record.provisioning_id != stopped.provisioning_id) continue;
    EXPECT_TRUE(record.credentials().provisioned);
    // The credentials now name the latest grant, although no statement was run for it.
    EXPECT_EQ(record.credentials().grant_id, rebind.grant_id);
  }
}

TEST_F(PostgresProvision, ManagerRefusesExpiredAndUnknownGrantsBeforeAnyStatement) {
  const ProvisionRecord record = journaled();
  // An expiry 7200 seconds ahead is refused with the same code as a past one, while the default of
  // 600 is accepted. provision_limit would merely cap it at 30 seconds, so this refusal comes from
  // the manager.
  EXPECT_EQ(failure_of([&] { runtime_.block_on(manager_->provision(grant_for(record, 7200))); }),
            "grant_expired");
  PgGrant unknown = grant_for(record);
  // The grant is otherwise valid, so the missing journal entry alone causes the refusal.
  unknown.provisioning_id = codec::new_uuid_v4();
  EXPECT_EQ(failure_of([&] { runtime_.block_on(manager_->provision(unknown)); }),
            "unknown PostgreSQL provisioning grant");
  // Nothing was created on the server.
  EXPECT_EQ(
      psql("SELECT count(*) FROM pg_roles WHERE rolname='" + record.credentials().owner_role + "'"),
      "0");
}

TEST_F(PostgresProvision, ManagerReportsAFailedRunByItsCodeAndKeepsTheCredentials) {
  const ProvisionRecord record = journaled();
  PgGrant grant = grant_for(record);
  // The record is not provisioned yet, so unlike the rebinding above this grant has to log in as
  // administrator and fails there.
  grant.admin_password = "not-the-password";
  EXPECT_EQ(failure_of([&] { runtime_.block_on(manager_->provision(grant)); }),
            "postgres_authentication_failed");
  for (const ProvisionRecord& found : manager_->records()) {
    if (found.provisioning_id != record.provisioning_id) continue;
    EXPECT_FALSE(found.credentials().provisioned);
    EXPECT_EQ(found.credentials().password, record.credentials().password);
    // The grant was bound to the credentials although the run failed. The password is unchanged
    // too, so a later grant can continue with the same names.
    EXPECT_EQ(found.credentials().grant_id, grant.grant_id);
  }
}

TEST_F(PostgresProvision, RunThatOutlastsTheGrantIsAbandonedAsATimeout) {
  // A listener that takes the connection and never answers: the TLS request waits for ever.
  support::LoopbackServer silent(
      [](const support::ReceivedRequest&) { return support::ScriptedReply{.silent = true}; });
  // Must come before journaled(), since candidate() reads the endpoint from config_ and the record
  // has to point at the silent listener.
  config_.endpoints = {postgres::LocalEndpoint{"tcp", "127.0.0.1", silent.port()}};
  // The argument is evaluated first, so the new manager opens the journal file while the old one
  // still exists; emplace then destroys the old one.
  manager_.emplace(
      postgres::PostgresManager::open(kNode, dir_.file("worker.sqlite3"), config_, clock_));
  const ProvisionRecord record = journaled();
  // One second left: the limit is one second.
  EXPECT_EQ(failure_of([&] { runtime_.block_on(manager_->provision(grant_for(record, 1))); }),
            "postgres_provisioning_timeout");
  // A run that timed out must not count as provisioned, or the next grant would only rebind
  // credentials whose objects may not exist.
  for (const ProvisionRecord& found : manager_->records()) {
    if (found.provisioning_id == record.provisioning_id) {
      EXPECT_FALSE(found.credentials().provisioned);
    }
  }
}

// PostgreSQL 16 introduced the INHERIT and SET options of GRANT for role membership, and older
// servers reject them as a syntax error. 159999 and 160000 are the two sides of that boundary.
TEST(PostgresProvisionRules, MembershipOptionsFollowTheServerVersion) {
  EXPECT_EQ(postgres::grant_options("159999"), "");
  EXPECT_EQ(postgres::grant_options("150004"), "");
  EXPECT_EQ(postgres::grant_options("160000"), " WITH INHERIT TRUE, SET TRUE");
  EXPECT_EQ(postgres::grant_options("170002"), " WITH INHERIT TRUE, SET TRUE");
  // The whole text must be an unsigned number: 4294967296 is 2^32, one more than 32 bits hold, and
  // the last entry differs from a valid version only by its trailing space.
  for (std::string_view bad : {"", "16.0", "-1", "4294967296", "160000 "}) {
    EXPECT_EQ(failure_of([&] { postgres::grant_options(bad); }),
              "invalid PostgreSQL server version")
        << bad;
  }
}

// The label has a fixed length: 17 for the prefix, 20 hex digits of the node's SHA-256, 36 for the
// id and two colons make 75 characters, and the object's suffix follows after another colon.
TEST(PostgresProvisionRules, OwnershipLabelIsPrefixNodeDigestAndProvisioningId) {
  const std::string id = "6f1c2a34-1b2c-4d5e-8f90-123456789abc";
  const crypto::Sha256Digest digest = crypto::sha256(std::string_view("node-1"));
  const std::string label = postgres::ownership("node-1", id);
  // Objects already on a server carry this prefix, so changing it would make them look foreign.
  EXPECT_EQ(build::kPostgresOwnershipPrefix.size(), 17u);
  EXPECT_EQ(label, std::string(build::kPostgresOwnershipPrefix) + ":" +
                       codec::hex_digest(digest).substr(0, 20) + ":" + id);
  EXPECT_EQ(postgres::ownership_comment("node-1", id, "schema"), label + ":schema");
}

// The limit is expires_at minus now, held between 1 and 30: 31 seconds left gives 30, and a grant
// that expired 50 seconds ago still gives 1, never zero or a negative duration.
TEST(PostgresProvisionRules, LimitIsTheTimeLeftBetweenOneAndThirtySeconds) {
  constexpr std::int64_t kNow = 1'700'000'000;
  const std::vector<std::pair<std::int64_t, std::int64_t>> cases = {
      {kNow + 10, 10}, {kNow + 30, 30}, {kNow + 31, 30}, {kNow + 7200, 30},
      {kNow + 2, 2},   {kNow + 1, 1},   {kNow, 1},       {kNow - 50, 1},
  };
  for (const auto& [expires_at, seconds] : cases) {
    EXPECT_EQ(postgres::provision_limit(expires_at, kNow).count(), seconds) << expires_at - kNow;
  }
  // INT64_MIN minus kNow does not fit in 64 bits, so a plain subtraction would overflow before the
  // clamp could act.
  EXPECT_EQ(postgres::provision_limit(INT64_MIN, kNow).count(), 1);
  EXPECT_EQ(postgres::provision_limit(INT64_MAX, kNow).count(), 30);
}

// Starts from a row that is accepted and then spoils one input at a time, so every refusal can be
// traced to a single condition.
TEST(PostgresProvisionRules, CacheOwnedNeedsEveryColumnAndAnAcknowledgedRecord) {
  ProvisionRecord record;
  record.node_id = "node-1";
  record.provisioning_id = "6f1c2a34-1b2c-4d5e-8f90-123456789abc";
  record.acknowledged = true;
  GeneratedCredentials g;
  g.database = "velnor_0123456789abcdef0123";
  g.username = g.database + "_login";
  g.owner_role = g.database + "_owner";
  g.provisioned = true;
  const auto label = [&](std::string_view suffix) {
    return postgres::ownership_comment("node-1", record.provisioning_id, suffix);
  };
  // Positional, so the values must follow the field order of OwnershipRow. The final "r" is the
  // pg_class kind of an ordinary table.
  const postgres::OwnershipRow good{g.database,        g.username,       g.owner_role,
                                    label("database"), g.owner_role,     label("schema"),
                                    g.owner_role,      label("results"), "r"};
  EXPECT_TRUE(postgres::cache_owned("node-1", record, g, good));
  EXPECT_FALSE(postgres::cache_owned("node-2", record, g, good));

  ProvisionRecord unacknowledged = record;
  unacknowledged.acknowledged = false;
  EXPECT_FALSE(postgres::cache_owned("node-1", unacknowledged, g, good));
  GeneratedCredentials unfinished = g;
  unfinished.provisioned = false;
  EXPECT_FALSE(postgres::cache_owned("node-1", record, unfinished, good));

  using Column = std::optional<std::string> postgres::OwnershipRow::*;
  // A column added to OwnershipRow has to be listed here as well, or its check goes untested.
  const std::vector<Column> columns = {
      &postgres::OwnershipRow::database,       &postgres::OwnershipRow::current_user,
      &postgres::OwnershipRow::database_owner, &postgres::OwnershipRow::database_comment,
      &postgres::OwnershipRow::schema_owner,   &postgres::OwnershipRow::schema_comment,
      &postgres::OwnershipRow::table_owner,    &postgres::OwnershipRow::table_comment,
      &postgres::OwnershipRow::table_kind};
  for (std::size_t index = 0; index < columns.size(); ++index) {
    postgres::OwnershipRow changed = good;
    // Each of the nine columns is tried with a wrong value and then as NULL, 18 refusals in total.
    // `changed` is copied afresh from `good`, so exactly one column differs each time.
    changed.*columns[index] = *(good.*columns[index]) + "x";
    EXPECT_FALSE(postgres::cache_owned("node-1", record, g, changed)) << index;
    changed.*columns[index] = std::nullopt;
    EXPECT_FALSE(postgres::cache_owned("node-1", record, g, changed)) << index;
  }
}

}  // namespace
