/*
 * Small lookups and updates on the coordinator's tables, run on the connection the caller passes
 * in. Nothing is kept between calls and no function opens a transaction, so a caller that reads
 * and then acts on the answer must hold its own transaction or lock around both. Questions about
 * jobs go to job_table; the other functions carry their own SQL. Lookups of a single row answer
 * nullopt when none matches, while the EXISTS and COUNT queries yield exactly one row, which is
 * why their results are dereferenced without a test.
 */
#include "coordinator/store.hpp"

#include "coordinator/job_table.hpp"
#include "core/sqlite.hpp"

namespace coordinator::store {

std::uint32_t count_node_running_work(sqlite::Database& db, std::string_view node_id) {
  return job_table::count_running_work(db, node_id);
}

std::uint32_t count_node_running_jobs(sqlite::Database& db, std::string_view node_id) {
  return job_table::count_running(db, node_id);
}

std::optional<std::vector<std::byte>> restart_command_fingerprint(sqlite::Database& db,
                                                                  std::string_view command_id) {
  return db.query_value<std::vector<std::byte>>(
      "SELECT fingerprint FROM node_restart_commands WHERE id=?1", command_id);
}

// Only reads: the command stays queued, so the same one comes back until the caller changes its
// status. The boot id must match, so a command queued for one boot is not handed out under
// another.
std::optional<QueuedRestartCommand> next_restart_command(sqlite::Database& db,
                                                         std::string_view node_id,
                                                         std::string_view boot_id,
                                                         std::int64_t now) {
  // The expiry bound is strict: a command expiring at 1000 is still returned at 999 but not at
  // 1000. Commands created in the same second have no defined order between them.
  sqlite::Statement row = db.prepare(
      "SELECT id,claim_id,action,prepare,boot_id,expires FROM node_restart_commands WHERE "
      "node_id=?1 AND status='queued' AND boot_id=?2 AND expires>?3 ORDER BY created LIMIT 1");
  // The column numbers follow the SELECT list and fill the struct by position, so the list, the
  // reads and the struct's field order must change together.
  if (!row.query(node_id, boot_id, now)) return std::nullopt;
  return QueuedRestartCommand{row.column<std::string>(0), row.column<std::string>(1),
                              row.column<std::string>(2), row.column<bool>(3),
                              row.column<std::string>(4), row.column<std::int64_t>(5)};
}

// Goes by status alone and does not look at `expires`, so a command past its expiry counts until
// something changes its status. Queued commands count too, unlike in the scheduler's
// restart_blocked.
bool has_active_restart_command(sqlite::Database& db, std::string_view node_id) {
  return *db.query_value<bool>(
      "SELECT EXISTS(SELECT 1 FROM node_restart_commands WHERE node_id=?1 AND status IN "
      "('queued','claimed','armed','executing'))",
      node_id);
}

std::int64_t count_restart_commands(sqlite::Database& db) {
  return *db.query_value<std::int64_t>("SELECT COUNT(*) FROM node_restart_commands");
}

bool node_exists(sqlite::Database& db, std::string_view node_id) {
  return *db.query_value<bool>("SELECT EXISTS(SELECT 1 FROM nodes WHERE id=?1)", node_id);
}

// No row and a stored revision are different answers: nullopt means the node has no entry in
// node_labels, whatever number an existing entry carries.
std::optional<std::int64_t> label_revision(sqlite::Database& db, std::string_view node_id) {
  return db.query_value<std::int64_t>("SELECT revision FROM node_labels WHERE node_id=?1", node_id);
}

// The bound is inclusive, and a node without a heartbeat row gives false.
bool node_seen_since(sqlite::Database& db, std::string_view node_id, std::int64_t since) {
  return *db.query_value<bool>("SELECT EXISTS(SELECT 1 FROM nodes WHERE id=?1 AND last_seen>=?2)",
                               node_id, since);
}

// A negative step moves every heartbeat; a positive one moves only those at or after `window`, so
// older ones are not made to look more recent. With window 1000, a step of +30 turns 1000 into
// 1030 and leaves 990 alone, while -30 turns them into 970 and 960.
void move_heartbeats(sqlite::Database& db, std::int64_t seconds, std::int64_t window) {
  if (seconds == 0) return;
  db.execute("UPDATE nodes SET last_seen=last_seen+?1 WHERE ?1<0 OR last_seen>=?2", seconds,
             window);
}

// Replaces rather than clamps: with latest 1000 and instead 900, a heartbeat at 1001 becomes 900,
// while one at exactly 1000 stays.
void cap_heartbeats(sqlite::Database& db, std::int64_t latest, std::int64_t instead) {
  db.execute("UPDATE nodes SET last_seen=?2 WHERE last_seen>?1", latest, instead);
}

std::optional<std::vector<std::byte>> mongo_grant_fingerprint(sqlite::Database& db,
                                                              std::string_view grant_id) {
  return db.query_value<std::vector<std::byte>>("SELECT fingerprint FROM mongo_grants WHERE id=?1",
                                                grant_id);
}

// A grant is open while queued or claimed; as with restart commands, its expiry time is not
// considered here.
bool has_open_mongo_grant(sqlite::Database& db, std::string_view node_id) {
  return *db.query_value<bool>(
      "SELECT EXISTS(SELECT 1 FROM mongo_grants WHERE node_id=?1 AND status IN "
      "('queued','claimed'))",
      node_id);
}

std::uint32_t count_mongo_grants(sqlite::Database& db) {
  return *db.query_value<std::uint32_t>("SELECT COUNT(*) FROM mongo_grants");
}

// Leaves the grant queued, so marking it as claimed is up to the caller. A grant whose `expires`
// equals `now` is already too late.
std::optional<QueuedMongoGrant> next_mongo_grant(sqlite::Database& db, std::string_view node_id,
                                                 std::int64_t now) {
  sqlite::Statement row = db.prepare(
      "SELECT id,admin_cipher,expires FROM mongo_grants WHERE node_id=?1 AND status='queued' AND "
      "expires>?2 ORDER BY created LIMIT 1");
  if (!row.query(node_id, now)) return std::nullopt;
  QueuedMongoGrant grant;
  grant.id = row.column<std::string>(0);
  // The column is nullable, so a queued row may come back without a cipher and the caller has to
  // test for it.
  grant.admin_cipher = row.column<std::optional<std::vector<std::byte>>>(1);
  grant.expires = row.column<std::int64_t>(2);
  return grant;
}

// Reports the row whatever its status or expiry; judging either is left to the caller. claim_id is
// empty when the row stores none.
std::optional<MongoGrantState> mongo_grant_state(sqlite::Database& db, std::string_view grant_id) {
  sqlite::Statement row =
      db.prepare("SELECT node_id,claim_id,status,expires FROM mongo_grants WHERE id=?1");
  if (!row.query(grant_id)) return std::nullopt;
  MongoGrantState state;
  state.node_id = row.column<std::string>(0);
  state.claim_id = row.column<std::optional<std::string>>(1);
  state.status = row.column<std::string>(2);
  state.expires = row.column<std::int64_t>(3);
  return state;
}

bool job_exists(sqlite::Database& db, std::string_view job_id) {
  return job_table::exists(db, job_id);
}

std::optional<std::string> job_status(sqlite::Database& db, std::string_view job_id) {
  return job_table::status(db, job_id);
}

// The result has two levels of optional, passed on unchanged, so a caller must test both before
// reading the text.
std::optional<std::optional<std::string>> completed_job_claim(sqlite::Database& db,
                                                              std::string_view job_id) {
  return job_table::completed_claim(db, job_id);
}

std::optional<JobOutcome> job_outcome(sqlite::Database& db, std::string_view job_id) {
  return job_table::outcome(db, job_id);
}

// Reads artifact_files, which the artifact store creates rather than the schema batches, so that
// store must have set up its table first. An upload whose `expires` equals `now` no longer counts
// as active.
std::optional<std::string> active_upload_id(sqlite::Database& db, std::string_view direction,
                                            std::string_view id, std::int64_t now) {
  return db.query_value<std::string>(
      "SELECT upload_id FROM artifact_files WHERE direction=?1 AND id=?2 AND state='uploading' "
      "AND expires>?3",
      direction, id, now);
}

ArtifactTotals artifact_totals(sqlite::Database& db) {
  // SUM over no rows is NULL, which COALESCE turns into 0. Files of 10 and 20 bytes give 2 and 30;
  // an empty table gives 0 and 0.
  sqlite::Statement totals =
      db.prepare("SELECT COUNT(*),COALESCE(SUM(size),0) FROM artifact_files");
  // The result is ignored because an aggregate without GROUP BY always yields one row.
  totals.query();
  return ArtifactTotals{totals.column<std::int64_t>(0), totals.column<std::int64_t>(1)};
}

// Applies no age limit: `created` is returned so that the caller can decide whether the entry is
// still usable. `result` is empty while the column is NULL.
std::optional<WorkerQuery> worker_query_by_key(sqlite::Database& db, std::string_view cache_key) {
  sqlite::Statement row =
      db.prepare("SELECT id,created,status,result FROM worker_queries WHERE cache_key=?1");
  if (!row.query(cache_key)) return std::nullopt;
  WorkerQuery query;
  query.id = row.column<std::string>(0);
  query.created = row.column<std::int64_t>(1);
  query.status = row.column<std::string>(2);
  query.result = row.column<std::optional<std::string>>(3);
  return query;
}

std::int64_t delete_worker_query(sqlite::Database& db, std::string_view cache_key) {
  db.execute("DELETE FROM worker_queries WHERE cache_key=?1", cache_key);
  // Must directly follow the DELETE, since SQLite reports the rows changed by the latest such
  // statement. The key is the primary key, so the answer is 0 or 1.
  return db.changes();
}

std::int64_t count_worker_queries(sqlite::Database& db) {
  return *db.query_value<std::int64_t>("SELECT COUNT(*) FROM worker_queries");
}

}  // namespace coordinator::store
