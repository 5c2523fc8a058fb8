/*
 * Builds a private result cache on a PostgreSQL server from an administrator's grant: an owner
 * role, a login role, a database, and the compute.results table inside it. provision_database
 * drives the steps in dependency order and finishes by logging in as the new user. Roles,
 * database, schema and table are looked up before they are created and adopted only if their owner
 * or attributes and their comment fit this request, so an interrupted run can be repeated.
 * verify_cache_ownership later rebuilds the same comments to confirm that the cache still belongs
 * to the record.
 */
#include "storage/postgres_provision.hpp"

#include <algorithm>
#include <charconv>
#include <utility>
#include <vector>

#include "core/build_constants.hpp"
#include "core/codec.hpp"
#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/wiping.hpp"
#include "storage/postgres_connect.hpp"
#include "storage/postgres_failure.hpp"

namespace postgres {

namespace asio = boost::asio;

namespace {

// Part of the label stored on the server: with another length, objects already provisioned would
// no longer match their comments.
constexpr std::size_t kNodeDigestChars = 20;
// The form server_version_num takes for PostgreSQL 16.0, the first release whose role grants
// accept INHERIT and SET options.
constexpr std::uint32_t kMembershipOptionsVersion = 160000;
constexpr std::int64_t kMaxProvisionSeconds = 30;

// These suffixes end the comments stored on the server objects, so changing one makes existing
// objects of that kind look foreign.
constexpr std::string_view kOwnerSuffix = "owner";
constexpr std::string_view kLoginSuffix = "login";
constexpr std::string_view kDatabaseSuffix = "database";
constexpr std::string_view kSchemaSuffix = "schema";
constexpr std::string_view kTableSuffix = "results";

// The column order is relied on by verify_cache_ownership, which copies the cells into an
// OwnershipRow by position.
constexpr std::string_view kOwnershipQuery =
    "SELECT d.datname,current_user::text,pg_get_userbyid(d.datdba),"
    "shobj_description(d.oid,'pg_database'),pg_get_userbyid(n.nspowner),"
    "obj_description(n.oid,'pg_namespace'),pg_get_userbyid(c.relowner),"
    "obj_description(c.oid,'pg_class'),c.relkind::text FROM pg_database d JOIN pg_namespace n ON "
    "n.nspname='compute' JOIN pg_class c ON c.relnamespace=n.oid AND c.relname='results' WHERE "
    "d.datname=current_database()";

using Row = std::vector<std::optional<std::string>>;

// The single row a statement must answer; none is the client's failure.
Row one_row(Rows rows) {
  if (rows.rows.empty()) throw ConnectionError(ConnectionError::Kind::request);
  return std::move(rows.rows.front());
}

// The row a statement may answer, or none.
std::optional<Row> optional_row(Rows rows) {
  if (rows.rows.empty()) return std::nullopt;
  return std::move(rows.rows.front());
}

// For cells that must hold a value: a null is refused just like a column that is not there.
std::string column(const Row& row, std::size_t index) {
  if (index >= row.size() || !row[index]) throw ConnectionError(ConnectionError::Kind::request);
  return *row[index];
}

// Keeps a null cell apart from a missing column: null is a valid answer, such as an object without
// a comment, while a short row is a failed request.
std::optional<std::string> nullable(const Row& row, std::size_t index) {
  if (index >= row.size()) throw ConnectionError(ConnectionError::Kind::request);
  return row[index];
}

// Null never equals anything, not even an empty expected string.
bool equals(const std::optional<std::string>& value, std::string_view expected) {
  return value && *value == expected;
}

LocalEndpoint endpoint_of(const PgCandidate& candidate) {
  return LocalEndpoint{candidate.transport, candidate.host, candidate.port};
}

// One generated role: created with its attributes and comment, or adopted when it already shows
// exactly those.
asio::awaitable<void> ensure_role(Client& admin, const std::string& name, bool login,
                                  const std::string& comment, const std::string& verifier) {
  std::vector<Parameter> parameters{name};
  const std::optional<Row> found = optional_row(co_await admin.query(
      "SELECT r.rolsuper,r.rolcreatedb,r.rolcreaterole,r.rolcanlogin,r.rolreplication,"
      "r.rolbypassrls,r.rolinherit,shobj_description(r.oid,'pg_authid') FROM pg_roles r WHERE "
      "rolname=$1",
      std::move(parameters)));
  // CREATE ROLE takes no bound parameters, so the name and the verifier go into the statement text
  // through identifier and literal.
  if (!found) {
    const std::string quoted = identifier(name);
    std::string create =
        "CREATE ROLE " + quoted +
        (login
             ? " LOGIN NOSUPERUSER NOCREATEDB NOCREATEROLE NOINHERIT NOREPLICATION NOBYPASSRLS "
               "CONNECTION LIMIT 4 PASSWORD " +
                   literal(verifier)
             : " NOLOGIN NOSUPERUSER NOCREATEDB NOCREATEROLE NOINHERIT NOREPLICATION NOBYPASSRLS");
    co_await admin.query(std::move(create));
    // Runs in the caller's transaction together with CREATE ROLE, so a stop between the two leaves
    // no role without a comment. That is why a role lacking its comment is refused below instead
    // of being completed.
    co_await admin.query("COMMENT ON ROLE " + quoted + " IS " + literal(comment));
    co_return;
  }
  const Row& row = *found;
  // rolsuper, rolcreatedb, rolcreaterole, rolcanlogin, rolreplication, rolbypassrls, rolinherit.
  const std::vector<std::string_view> expected = {"f", "f", "f", login ? "t" : "f", "f", "f", "f"};
  // The width is tested first because the comment is read at index 7. The flags arrive as text, so
  // they are compared with "t" and "f"; a login role that has gained CREATEDB, for example, shows
  // "t" at index 1 and is refused.
  bool adopted = row.size() == 8 && equals(row[7], comment);
  for (std::size_t index = 0; adopted && index < expected.size(); ++index) {
    adopted = equals(row[index], expected[index]);
  }
  if (!adopted) {
    throw errors::fixed_message("existing role is not owned by this provisioning request");
  }
}

// Steps on the administrator's own database: both roles, the login's password and the
// administrator's membership in the owner role, in one transaction; then the database. Answers
// the administrator's name as the server quotes it.
asio::awaitable<std::string> provision_roles_and_database(Client& admin, const std::string& node_id,
                                                          const ProvisionRecord& record,
                                                          const PgGrant& grant,
                                                          const GeneratedCredentials& generated) {
  std::vector<Parameter> admin_name{grant.admin_user};
  // The name is needed inside GRANT statements, where a parameter cannot stand, so the server
  // quotes it: ops stays ops, while Ops comes back in double quotes.
  const std::string admin_quoted =
      column(one_row(co_await admin.query("SELECT quote_ident($1)", std::move(admin_name))), 0);
  const std::string server_version =
      column(one_row(co_await admin.query("SHOW server_version_num")), 0);

  // An exception before COMMIT leaves this transaction open, and the server rolls it back when the
  // connection ends, so the roles appear together or not at all.
  co_await admin.query("BEGIN");
  const std::string owner_comment =
      ownership_comment(node_id, record.provisioning_id, kOwnerSuffix);
  // The verifier is passed but not used here, because a role created without LOGIN gets no
  // password.
  co_await ensure_role(admin, generated.owner_role, false, owner_comment, generated.scram_verifier);
  const std::string login_comment =
      ownership_comment(node_id, record.provisioning_id, kLoginSuffix);
  co_await ensure_role(admin, generated.username, true, login_comment, generated.scram_verifier);

  std::vector<Parameter> login_name{generated.username};
  const std::string memberships = column(
      one_row(co_await admin.query("SELECT COUNT(*) FROM pg_auth_members WHERE member=(SELECT oid "
                                   "FROM pg_roles WHERE rolname=$1)",
                                   std::move(login_name))),
      0);
  // The count arrives as text. A login that is a member of another role could reach that role's
  // privileges, which would defeat keeping the login apart from the owner.
  if (memberships != "0") {
    throw errors::fixed_message("generated PostgreSQL login unexpectedly belongs to another role");
  }
  const std::string login = identifier(generated.username);
  // An adopted role's password was not compared in ensure_role, so it is set to this record's
  // verifier; for a role just created this repeats the same value.
  co_await admin.query("ALTER ROLE " + login + " PASSWORD " + literal(generated.scram_verifier));
  const std::string options = grant_options(server_version);
  const std::string owner = identifier(generated.owner_role);
  // An administrator who is not a superuser needs this membership to create a database for the
  // owner role and to switch to that role in provision_schema.
  co_await admin.query("GRANT " + owner + " TO " + admin_quoted + options);
  co_await admin.query("COMMIT");

  // CREATE DATABASE cannot run inside a transaction block, so it comes after COMMIT, once the
  // owner role exists for good. The database and its comment are therefore two separate steps, and
  // a run can stop between them.
  std::vector<Parameter> database_name{generated.database};
  const std::optional<Row> database = optional_row(co_await admin.query(
      "SELECT r.rolname,shobj_description(d.oid,'pg_database') FROM pg_database d JOIN pg_roles r "
      "ON r.oid=d.datdba WHERE d.datname=$1",
      std::move(database_name)));
  const std::string db = identifier(generated.database);
  const std::string database_comment =
      ownership_comment(node_id, record.provisioning_id, kDatabaseSuffix);
  if (!database) {
    // template0 is the pristine template, so objects that were added to template1 on this server
    // do not end up in the cache database.
    co_await admin.query("CREATE DATABASE " + db + " OWNER " + owner + " TEMPLATE template0");
  } else {
    const std::optional<std::string> comment = nullable(*database, 1);
    // A database without its comment is one an earlier run created and was stopped before it
    // could write the comment.
    if (!equals(nullable(*database, 0), generated.owner_role) ||
        (comment && *comment != database_comment)) {
      throw errors::fixed_message("existing database is not owned by this provisioning request");
    }
  }
  // Also runs for an adopted database: it supplies a comment that is still missing and otherwise
  // writes the same text again.
  co_await admin.query("COMMENT ON DATABASE " + db + " IS " + literal(database_comment));
  co_return admin_quoted;
}

// Steps inside the new database, as the owner role: the schema, the table and the privileges.
asio::awaitable<void> provision_schema(Client& admin, const std::string& node_id,
                                       const ProvisionRecord& record,
                                       const GeneratedCredentials& generated,
                                       const std::string& admin_quoted) {
  const std::string owner = identifier(generated.owner_role);
  const std::string login = identifier(generated.username);
  const std::string db = identifier(generated.database);
  co_await admin.query("BEGIN");
  // LOCAL limits the switch to this transaction. Until COMMIT the administrator acts as the owner
  // role, so new objects belong to that role.
  co_await admin.query("SET LOCAL ROLE " + owner);

  const std::string schema_comment =
      ownership_comment(node_id, record.provisioning_id, kSchemaSuffix);
  const std::optional<Row> schema = optional_row(
      co_await admin.query("SELECT pg_get_userbyid(nspowner),obj_description(oid,'pg_namespace') "
                           "FROM pg_namespace WHERE nspname='compute'"));
  // The schema and its comment are created in one transaction, so unlike the database, an existing
  // schema with a null comment is taken as foreign.
  if (!schema) {
    co_await admin.batch("CREATE SCHEMA compute AUTHORIZATION " + owner +
                         "; COMMENT ON SCHEMA compute IS " + literal(schema_comment));
  } else if (!equals(nullable(*schema, 0), generated.owner_role) ||
             !equals(nullable(*schema, 1), schema_comment)) {
    throw errors::fixed_message("existing compute schema is not owned by this request");
  }

  const std::string table_comment =
      ownership_comment(node_id, record.provisioning_id, kTableSuffix);
  const std::optional<Row> table = optional_row(co_await admin.query(
      "SELECT pg_get_userbyid(c.relowner),obj_description(c.oid,'pg_class'),c.relkind::text FROM "
      "pg_class c JOIN pg_namespace n ON n.oid=c.relnamespace WHERE n.nspname='compute' AND "
      "c.relname='results'"));
  // An existing relation must also be of kind "r", an ordinary table; a view named results is
  // refused even when its owner and comment match. The columns of an adopted table are not
  // compared.
  if (!table) {
    co_await admin.batch(
        "CREATE TABLE compute.results(job_id UUID PRIMARY KEY,kind TEXT NOT NULL,result JSONB NOT "
        "NULL,created_at TIMESTAMPTZ NOT NULL DEFAULT now(),result_bytes BIGINT NOT NULL "
        "CHECK(result_bytes>=0)); ALTER TABLE compute.results OWNER TO " +
        owner + "; COMMENT ON TABLE compute.results IS " + literal(table_comment));
  } else if (!equals(nullable(*table, 0), generated.owner_role) ||
             !equals(nullable(*table, 1), table_comment) || !equals(nullable(*table, 2), "r")) {
    throw errors::fixed_message("existing compute table is not owned by this request");
  }

  // Repeated on adopted objects too, since revoking and granting again gives the same result.
  // PUBLIC may connect to a new database by default, so once that is revoked the login and the
  // administrator need CONNECT by name. The login can read and change rows but owns nothing, so it
  // cannot alter or drop the table.
  co_await admin.batch("REVOKE ALL ON DATABASE " + db + " FROM PUBLIC; GRANT CONNECT ON DATABASE " +
                       db + " TO " + login + "," + admin_quoted +
                       "; REVOKE ALL ON SCHEMA public FROM PUBLIC; REVOKE ALL ON SCHEMA compute "
                       "FROM PUBLIC; REVOKE ALL ON TABLE compute.results FROM PUBLIC; GRANT USAGE "
                       "ON SCHEMA compute TO " +
                       login + "; GRANT SELECT,INSERT,UPDATE,DELETE ON TABLE compute.results TO " +
                       login + ";");
  co_await admin.query("COMMIT");
}

}  // namespace

// Node ids are hashed, so the label has a fixed-length node part whatever the id looks like: the
// prefix, 20 hex digits and the provisioning id, joined by colons.
std::string ownership(std::string_view node_id, std::string_view provisioning_id) {
  const crypto::Sha256Digest digest = crypto::sha256(node_id);
  std::string out(build::kPostgresOwnershipPrefix);
  out.append(":").append(codec::hex_digest(digest).substr(0, kNodeDigestChars));
  out.append(":").append(provisioning_id);
  return out;
}

// Gives each kind of object its own text: the schema's comment is the label followed by ":schema",
// so a comment copied from the database, ending in ":database", does not pass for it.
std::string ownership_comment(std::string_view node_id, std::string_view provisioning_id,
                              std::string_view suffix) {
  std::string out = ownership(node_id, provisioning_id);
  out.append(":").append(suffix);
  return out;
}

// Compares values already read and does no I/O. An unacknowledged or unprovisioned record fails
// whatever the server shows, and current_user must be the generated login, so a row read over the
// administrator's connection fails too.
bool cache_owned(std::string_view node_id, const ProvisionRecord& record,
                 const GeneratedCredentials& generated, const OwnershipRow& row) {
  const auto comment = [&](std::string_view suffix) {
    return ownership_comment(node_id, record.provisioning_id, suffix);
  };
  return record.node_id == node_id && record.acknowledged && generated.provisioned &&
         equals(row.database, generated.database) && equals(row.current_user, generated.username) &&
         equals(row.database_owner, generated.owner_role) &&
         equals(row.database_comment, comment(kDatabaseSuffix)) &&
         equals(row.schema_owner, generated.owner_role) &&
         equals(row.schema_comment, comment(kSchemaSuffix)) &&
         equals(row.table_owner, generated.owner_role) &&
         equals(row.table_comment, comment(kTableSuffix)) && equals(row.table_kind, "r");
}

// Must run inside a transaction, since the lock lasts only that long and keeps the table from
// being dropped or re-owned between this check and the caller's work. A missing or misshapen row
// counts as a failed request, a mismatch as changed ownership.
asio::awaitable<void> verify_cache_ownership(Client& transaction, std::string_view node_id,
                                             const ProvisionRecord& record,
                                             const GeneratedCredentials& generated) {
  co_await transaction.query("LOCK TABLE compute.results IN ROW EXCLUSIVE MODE");
  const Row found = one_row(co_await transaction.query(std::string(kOwnershipQuery)));
  if (found.size() != 9) throw ConnectionError(ConnectionError::Kind::request);
  const OwnershipRow row{found[0], found[1], found[2], found[3], found[4],
                         found[5], found[6], found[7], found[8]};
  if (!cache_owned(node_id, record, generated, row)) {
    throw errors::fixed_message("PostgreSQL compute cache ownership changed");
  }
}

// The whole text must be one number that fits 32 bits: "150004" gives no options, "160002" gives
// both, and "16.2" is refused because parsing stops at the dot. Older servers would reject the
// options as a syntax error.
std::string grant_options(std::string_view server_version_num) {
  std::uint32_t version = 0;
  const char* end = server_version_num.data() + server_version_num.size();
  const auto [stop, error] = std::from_chars(server_version_num.data(), end, version);
  if (server_version_num.empty() || error != std::errc() || stop != end) {
    throw errors::fixed_message("invalid PostgreSQL server version");
  }
  return version >= kMembershipOptionsVersion ? " WITH INHERIT TRUE, SET TRUE" : "";
}

// Uses the grant's remaining lifetime, held between 1 and 30 seconds. With expires_at 1000, a now
// of 990 gives 10, 900 gives 30, and 1005, already expired, gives 1.
std::chrono::seconds provision_limit(std::int64_t expires_at, std::int64_t now) {
  // Computed without overflow for any pair of times a decoded grant can carry.
  const std::int64_t left = expires_at > now && expires_at - now > 1 ? expires_at - now : 1;
  return std::chrono::seconds(std::min(left, kMaxProvisionSeconds));
}

// Parameters are taken by value so that they live in the coroutine's frame and stay valid across
// each suspension, whatever the caller does with its own copies.
asio::awaitable<void> provision_database(PostgresManager manager, ProvisionRecord record,
                                         PgGrant grant, GeneratedCredentials generated) {
  // Refers to this coroutine's own copies of the secrets. As the first local it is destroyed last,
  // after the connections that were opened with them, and also when a step throws.
  const wiping::Wipes wiped(grant, generated);
  const std::string node_id = manager.node_id();
  const LocalEndpoint endpoint = endpoint_of(record.candidate);
  const LocalPostgresConfig& config = manager.config();
  {
    Client server = co_await connect(grant.admin_database, grant.admin_user, grant.admin_password,
                                     endpoint, config);
    const std::string admin_quoted =
        co_await provision_roles_and_database(server, node_id, record, grant, generated);
    // A PostgreSQL session is tied to one database, so working inside the new one takes a second
    // administrator connection.
    Client database = co_await connect(generated.database, grant.admin_user, grant.admin_password,
                                       endpoint, config);
    co_await provision_schema(database, node_id, record, generated, admin_quoted);
  }
  // Opened after the block above has ended both administrator connections. Logging in and counting
  // rows proves that the password, CONNECT, schema USAGE and SELECT work for the generated user;
  // the count itself is not needed.
  Client login = co_await connect(generated.database, generated.username, generated.password,
                                  endpoint, config);
  (void)one_row(co_await login.query("SELECT COUNT(*) FROM compute.results"));
}

}  // namespace postgres
