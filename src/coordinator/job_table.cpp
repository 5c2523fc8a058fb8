/*
 * Holds a job's whole life as SQL on one row: queue() inserts it, lease() turns it from queued to
 * running under a node and claim, and finish() ends it, or an expired lease sends it back to the
 * queue or fails it. Triggers on the jobs table carry each such change into job_totals, which the
 * queue bounds, trim() and ordinary_counts() read instead of scanning jobs, so keep_totals() must
 * have run before those. The shared state is in the database; the functions bind parameters and
 * copy out columns by position. A reaping pass needs its order: cut the leases of vanished nodes,
 * record and count the expiries, and then requeue or fail, all with the same time.
 */
#include "coordinator/job_table.hpp"

#include <algorithm>

#include "core/clock.hpp"
#include "core/sqlite.hpp"

namespace coordinator::job_table {
namespace {

// The running totals of the jobs per status, split into ordinary work and the coordinator's own
// telemetry kinds, kept by triggers in the same transaction as every change to a job's status,
// kind, payload or result: the queue bounds, the result retention bounds and the status counts
// read them instead of counting jobs.
constexpr std::string_view kJobTotals =
    "CREATE TABLE IF NOT EXISTS job_totals(status TEXT NOT NULL,ordinary INTEGER NOT NULL,"
    "rows INTEGER NOT NULL,payload_bytes INTEGER NOT NULL,result_bytes INTEGER NOT NULL,"
    "PRIMARY KEY(status,ordinary)) WITHOUT ROWID;"
    "CREATE TRIGGER IF NOT EXISTS job_totals_insert AFTER INSERT ON jobs BEGIN "
    "INSERT INTO job_totals VALUES(NEW.status,NEW.kind NOT IN "
    "('metrics.store.v1','events.store.v1','events.query.v1'),1,"
    "length(CAST(NEW.payload AS BLOB)),COALESCE(length(CAST(NEW.result AS BLOB)),0)) "
    "ON CONFLICT(status,ordinary) DO UPDATE SET rows=rows+1,"
    "payload_bytes=payload_bytes+excluded.payload_bytes,"
    "result_bytes=result_bytes+excluded.result_bytes;"
    " END;"
    "CREATE TRIGGER IF NOT EXISTS job_totals_delete AFTER DELETE ON jobs BEGIN "
    "UPDATE job_totals SET rows=rows-1,payload_bytes=payload_bytes-"
    "length(CAST(OLD.payload AS BLOB)),result_bytes=result_bytes-"
    "COALESCE(length(CAST(OLD.result AS BLOB)),0) WHERE status=OLD.status AND "
    "ordinary=(OLD.kind NOT IN ('metrics.store.v1','events.store.v1','events.query.v1'));"
    " END;"
    "CREATE TRIGGER IF NOT EXISTS job_totals_update AFTER UPDATE OF status,kind,payload,result "
    "ON jobs BEGIN "
    "UPDATE job_totals SET rows=rows-1,payload_bytes=payload_bytes-"
    "length(CAST(OLD.payload AS BLOB)),result_bytes=result_bytes-"
    "COALESCE(length(CAST(OLD.result AS BLOB)),0) WHERE status=OLD.status AND "
    "ordinary=(OLD.kind NOT IN ('metrics.store.v1','events.store.v1','events.query.v1'));"
    "INSERT INTO job_totals VALUES(NEW.status,NEW.kind NOT IN "
    "('metrics.store.v1','events.store.v1','events.query.v1'),1,"
    "length(CAST(NEW.payload AS BLOB)),COALESCE(length(CAST(NEW.result AS BLOB)),0)) "
    "ON CONFLICT(status,ordinary) DO UPDATE SET rows=rows+1,"
    "payload_bytes=payload_bytes+excluded.payload_bytes,"
    "result_bytes=result_bytes+excluded.result_bytes;"
    " END;";
// Counts the totals of a database made before they were kept.
constexpr std::string_view kSeedJobTotals =
    "INSERT INTO job_totals SELECT status,kind NOT IN "
    "('metrics.store.v1','events.store.v1','events.query.v1'),COUNT(*),"
    "COALESCE(SUM(length(CAST(payload AS BLOB))),0),COALESCE(SUM(length(CAST(result AS BLOB))),0) "
    "FROM jobs GROUP BY 1,2";
// Has an answer worth having only before kJobTotals runs, since that script creates the table and
// makes this true from then on.
constexpr std::string_view kHasJobTotals =
    "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name='job_totals')";

// Submission and producer reads.
constexpr std::string_view kLookup = "SELECT kind,payload_hash,status FROM jobs WHERE id=?1";
// From the running totals of the ordinary jobs.
constexpr std::string_view kQueuedCount =
    "SELECT COALESCE(SUM(rows),0) FROM job_totals WHERE status IN ('queued','running') AND "
    "ordinary=1";
// Running jobs count along with queued ones because their payload is still stored and an expired
// lease can put them back in the queue.
constexpr std::string_view kQueuedBytes =
    "SELECT COALESCE(SUM(payload_bytes),0) FROM job_totals WHERE status IN ('queued','running') "
    "AND ordinary=1";
// The one statement that adds jobs: producers' submissions and the coordinator's own telemetry
// jobs alike.
constexpr std::string_view kInsert =
    "INSERT INTO jobs(id,kind,payload,payload_hash,created,updated)VALUES(?1,?2,?3,?4,?5,?5)";
// read() takes these columns by position, so a change of their order here must be made there too.
constexpr std::string_view kReadJob =
    "SELECT status,result,error,kind,node_id,claim_id,lease_until FROM jobs WHERE id=?1";

// Leases.
constexpr std::string_view kLease =
    "UPDATE jobs SET status='running',node_id=?1,claim_id=?2,lease_until=?3,"
    "attempts=attempts+1,updated=?4 WHERE id=?5 AND status='queued'";
// The lease must end after ?2, so an expired one is not revived. The reaping statements take
// lease_until<=now, the exact complement: at time 1000 a lease ending at 1000 belongs to them and
// one ending at 1001 can still be renewed.
constexpr std::string_view kRenewLease =
    "UPDATE jobs SET lease_until=?1,updated=?2 WHERE status='running' AND node_id=?3 AND "
    "claim_id=?4 AND lease_until>?2";
// The three telemetry kinds are spelled out in the SQL here and in the triggers. A change to that
// set has to reach all of these lists, or the counts taken from jobs and from job_totals drift
// apart.
constexpr std::string_view kCountRunningWork =
    "SELECT COUNT(*) FROM jobs WHERE status='running' AND node_id=?1 AND kind NOT IN "
    "('metrics.store.v1','events.store.v1','events.query.v1')";
constexpr std::string_view kCountAllRunningWork =
    "SELECT node_id,COUNT(*) FROM jobs WHERE status='running' AND node_id IS NOT NULL AND kind "
    "NOT IN ('metrics.store.v1','events.store.v1','events.query.v1') GROUP BY node_id";
constexpr std::string_view kCountRunning =
    "SELECT COUNT(*) FROM jobs WHERE status='running' AND node_id=?1";
// The IN test yields 1 or 0 per row, so its sum counts the video jobs: two previews and one poster
// running give 3 and 1. A sum over no rows is NULL, which COALESCE turns into 0.
constexpr std::string_view kRunningCounts =
    "SELECT COUNT(*),COALESCE(SUM(kind IN ('media.video-transcode.v1','media.video-poster.v1')),0) "
    "FROM jobs WHERE status='running' AND node_id=?1";

// Completion and the jobs' own reads.
constexpr std::string_view kClaimCheck =
    "SELECT seq,status,node_id,claim_id,lease_until FROM jobs WHERE id=?1";
constexpr std::string_view kKind = "SELECT kind FROM jobs WHERE id=?1";
constexpr std::string_view kPayload = "SELECT payload FROM jobs WHERE id=?1";
// The WHERE clause tests the id alone, not the status or claim, so the caller must have matched
// the report first. Node, claim and lease stay on the row, which is how outcome() and
// completed_claim() can still name them. The dropped payload becomes the four-byte text 'null',
// not an SQL NULL, and the update trigger counts those four bytes.
constexpr std::string_view kFinish =
    "UPDATE jobs SET status=?1,result=?2,error=?3,updated=?4,payload=CASE WHEN "
    "kind='metrics.store.v1' AND ?3 IS NOT NULL THEN payload ELSE 'null' END WHERE id=?5";
constexpr std::string_view kExists = "SELECT EXISTS(SELECT 1 FROM jobs WHERE id=?1)";
constexpr std::string_view kStatus = "SELECT status FROM jobs WHERE id=?1";
constexpr std::string_view kCompletedClaim =
    "SELECT claim_id FROM jobs WHERE id=?1 AND status='completed'";
constexpr std::string_view kOutcome =
    "SELECT kind,status,node_id,claim_id,result FROM jobs WHERE id=?1";
// Uses the same strict lease test as kRenewLease, so a claim counts as live here exactly as long
// as it could still be renewed.
constexpr std::string_view kLiveClaim =
    "SELECT kind FROM jobs WHERE id=?1 AND status='running' AND node_id=?2 AND claim_id=?3 AND "
    "lease_until>?4";

// The scheduler's questions.
constexpr std::string_view kCandidates =
    "SELECT seq,id,kind,payload,created,updated FROM jobs WHERE status='queued' AND kind=?1\n"
    "         AND NOT EXISTS(SELECT 1 FROM media_failed_nodes f WHERE f.job_id=jobs.id AND "
    "f.node_id=?2 AND f.failed_at>?3)\n"
    "         ORDER BY seq LIMIT ?4";
constexpr std::string_view kQueuedWork =
    "SELECT kind,COUNT(*) FROM jobs WHERE status='queued' AND kind NOT IN "
    "('metrics.store.v1','events.store.v1','events.query.v1') GROUP BY kind";
constexpr std::string_view kJobAttempts = "SELECT attempts,created FROM jobs WHERE id=?1";
// Sets no condition on the old status. A finished ordinary job has already had its payload
// replaced by 'null' and would go back to the queue with that, so the caller must pick jobs that
// still hold their payload.
constexpr std::string_view kRequeue =
    "UPDATE jobs SET status='queued',node_id=NULL,claim_id=NULL,lease_until=NULL,result=NULL,"
    "error=NULL,updated=?1 WHERE id=?2";

// Reaping and retention.
constexpr std::string_view kCutVanishedMediaLeases =
    "UPDATE jobs SET lease_until=?1 WHERE status='running' AND lease_until>?1 AND kind IN "
    "('media.image-preview.v1','media.video-transcode.v1','media.video-poster.v1') AND NOT "
    "EXISTS(SELECT 1 FROM nodes WHERE nodes.id=jobs.node_id AND nodes.last_seen>=?2)";
// Reads node_id from rows that are still running, so it has to run before kRequeueOrFail, which
// clears both. A second expiry of the same job on the same node refreshes failed_at instead of
// breaking the key, and so restarts the time that kCandidates measures.
constexpr std::string_view kMarkFailedMediaNodes =
    "INSERT INTO media_failed_nodes(job_id,node_id,failed_at) SELECT id,node_id,?1 FROM jobs "
    "WHERE status='running' AND lease_until<=?1 AND node_id IS NOT NULL AND kind IN "
    "('media.image-preview.v1','media.video-transcode.v1','media.video-poster.v1') ON "
    "CONFLICT(job_id,node_id) DO UPDATE SET failed_at=excluded.failed_at";
// Uses the same attempts and lease tests as kRequeueOrFail and must run before it, because
// afterwards the row no longer says which node held the job.
constexpr std::string_view kCountFinalExpiries =
    "SELECT node_id,COUNT(*) FROM jobs WHERE kind<>?1 AND kind NOT IN "
    "('events.store.v1','events.query.v1') AND status='running' AND attempts>=?2 AND "
    "lease_until<=?3 AND node_id IS NOT NULL GROUP BY node_id";
// Every CASE reads the row as it was before the update, so all of them agree on the outcome.
// Attempts were already raised when the lease was taken: with a maximum of 3, a job whose third
// lease expires has attempts=3 and fails, while one at 2 is queued again. A requeued job keeps its
// payload, which the next worker needs.
constexpr std::string_view kRequeueOrFail =
    "UPDATE jobs SET status=CASE WHEN attempts>=?1 THEN 'failed' ELSE 'queued' END,error=CASE "
    "WHEN attempts>=?1 THEN 'lease expired after maximum attempts' ELSE NULL END,payload=CASE "
    "WHEN attempts>=?1 THEN 'null' ELSE payload END,node_id=NULL,claim_id=NULL,lease_until=NULL,"
    "updated=?2 WHERE status='running' AND lease_until<=?2 AND kind<>'metrics.store.v1'";
// Leaves the payload in place, unlike the failure branch of kRequeueOrFail, because
// kRequeueFailedMetricsJobs may later queue the same batch again.
constexpr std::string_view kFailStorageLeases =
    "UPDATE jobs SET status='failed',error='storage_unavailable',node_id=NULL,claim_id=NULL,"
    "lease_until=NULL,updated=?1 WHERE status='running' AND lease_until<=?1 AND "
    "kind='metrics.store.v1'";
// Requeueing does not touch created, so the deadline runs from the first submission and not from
// the latest return to the queue. A job created exactly at ?4 is still kept.
constexpr std::string_view kFailLatePreviews =
    "UPDATE jobs SET status='failed',error='preview dispatch deadline exceeded',payload='null',"
    "updated=?1 WHERE status='queued' AND kind IN (?2,?3) AND created<?4";
// Has no test on the old lease_until, so leases that have already run out are extended as well. It
// must therefore come before any reaping that should respect the new term.
constexpr std::string_view kRenewRunningLeases =
    "UPDATE jobs SET lease_until=?1 WHERE status='running'";
// Adding an offset keeps the differences between leases: with ?1=300, leases ending at 1060 and
// 1090 end at 1360 and 1390. kRenewRunningLeases gives all of them one end instead.
constexpr std::string_view kMoveRunningLeases =
    "UPDATE jobs SET lease_until=lease_until+?1 WHERE status='running'";
// Running jobs are moved too, because an expired lease can return them to the queue with this same
// created time, where the deadline applies again.
constexpr std::string_view kMovePreviewCreation =
    "UPDATE jobs SET created=created+?1 WHERE status IN ('queued','running') AND kind IN "
    "('media.image-preview.v1','media.video-poster.v1')";
// The second test asks for queued jobs only, since a running preview or poster already satisfies
// the first.
constexpr std::string_view kHasLiveTimes =
    "SELECT EXISTS(SELECT 1 FROM jobs WHERE status='running') OR EXISTS(SELECT 1 FROM jobs WHERE "
    "status='queued' AND kind IN ('media.image-preview.v1','media.video-poster.v1'))";
constexpr std::string_view kCapPreviewCreation =
    "UPDATE jobs SET created=?1 WHERE status IN ('queued','running') AND kind IN "
    "('media.image-preview.v1','media.video-poster.v1') AND created>?1";
constexpr std::string_view kDeleteExpiredResults =
    "DELETE FROM jobs WHERE status IN ('completed','failed') AND updated<?1 AND kind NOT IN "
    "('metrics.store.v1','events.store.v1','events.query.v1')";
// The number and result bytes of the retained finished ordinary jobs, from the running totals.
constexpr std::string_view kRetainedTotals =
    "SELECT COALESCE(SUM(rows),0),COALESCE(SUM(result_bytes),0) FROM job_totals WHERE status IN "
    "('completed','failed') AND ordinary=1";
// The excess of retained finished ordinary jobs, oldest first (by updated, then seq), deleted in
// one statement: ?1 is how many jobs and ?2 how many result bytes are over their bounds. The
// walk takes the oldest job, then each next one (read in the order of each status's index, the
// older of the two), while fewer than ?1 jobs or fewer than ?2 bytes have been taken, so it reads
// only the jobs it deletes and one more.
constexpr std::string_view kDeleteExcessRetained =
    "WITH RECURSIVE doomed(seq,updated,taken,freed) AS ("
    "SELECT seq,updated,1,(SELECT COALESCE(length(CAST(result AS BLOB)),0) FROM jobs j "
    "WHERE j.seq=oldest.seq) FROM (SELECT * FROM (SELECT seq,updated FROM jobs "
    "WHERE status='completed' AND kind NOT IN ('metrics.store.v1','events.store.v1',"
    "'events.query.v1') ORDER BY updated,seq LIMIT 1) UNION ALL SELECT * FROM (SELECT seq,updated "
    "FROM jobs WHERE status='failed' AND kind NOT IN ('metrics.store.v1','events.store.v1',"
    "'events.query.v1') ORDER BY updated,seq LIMIT 1) ORDER BY updated,seq LIMIT 1) oldest "
    "WHERE ?1>0 OR ?2>0 "
    "UNION ALL "
    "SELECT next.seq,next.updated,doomed.taken+1,doomed.freed+(SELECT "
    "COALESCE(length(CAST(result AS BLOB)),0) FROM jobs j WHERE j.seq=next.seq) FROM doomed "
    "JOIN jobs next ON next.seq=(SELECT seq FROM (SELECT * FROM (SELECT seq,updated FROM jobs "
    "WHERE status='completed' AND kind NOT IN ('metrics.store.v1','events.store.v1',"
    "'events.query.v1') AND (updated,seq)>(doomed.updated,doomed.seq) ORDER BY updated,seq "
    "LIMIT 1) UNION ALL SELECT * FROM (SELECT seq,updated FROM jobs WHERE status='failed' AND "
    "kind NOT IN ('metrics.store.v1','events.store.v1','events.query.v1') AND "
    "(updated,seq)>(doomed.updated,doomed.seq) ORDER BY updated,seq LIMIT 1)) "
    "ORDER BY updated,seq LIMIT 1) "
    "WHERE doomed.taken<?1 OR doomed.freed<?2) "
    "DELETE FROM jobs WHERE seq IN (SELECT seq FROM doomed)";
// From the running totals: the statuses that ordinary jobs have, in byte order.
constexpr std::string_view kJobCounts =
    "SELECT status,rows FROM job_totals WHERE ordinary=1 AND rows>0 ORDER BY status";

// The coordinator's own telemetry jobs.
constexpr std::string_view kMoveOpenMetricsBatches =
    "UPDATE jobs SET created=created+?1,updated=updated+?1 WHERE status IN "
    "('queued','running','failed') AND kind='metrics.store.v1'";
// Either time may be late alone, so both are capped separately: with ?1=100, a batch created at 90
// and updated at 120 becomes 90 and 100. The final test leaves rows that need no change unwritten,
// so the update trigger does not fire for them.
constexpr std::string_view kCapOpenMetricsBatches =
    "UPDATE jobs SET created=MIN(created,?1),updated=MIN(updated,?1) WHERE status IN "
    "('queued','running','failed') AND kind='metrics.store.v1' AND (created>?1 OR updated>?1)";
constexpr std::string_view kDeleteDoneMetricsJobs =
    "DELETE FROM jobs WHERE kind='metrics.store.v1' AND status='completed' AND updated<?1";
// Ages by created, not updated, because each retry refreshes updated, and a batch that keeps
// failing would otherwise never grow old enough to be deleted.
constexpr std::string_view kDeleteOldOpenMetricsJobs =
    "DELETE FROM jobs WHERE kind='metrics.store.v1' AND status IN ('queued','running','failed') "
    "AND created<?1";
// Every status a job can have, so that the queue index finds them.
constexpr std::string_view kDeleteAllMetricsJobs =
    "DELETE FROM jobs WHERE status IN ('queued','running','completed','failed') AND "
    "kind='metrics.store.v1'";
// While a batch is failed, updated holds the time of its failure, so ?2 works as a retry delay:
// with now=1000 and ?2=940, a batch that failed at 940 is queued and one that failed at 941 waits.
// Attempts are not reset.
constexpr std::string_view kRequeueFailedMetricsJobs =
    "UPDATE jobs SET status='queued',node_id=NULL,claim_id=NULL,lease_until=NULL,error=NULL,"
    "result=NULL,updated=?1 WHERE kind='metrics.store.v1' AND status='failed' AND updated<=?2";
// Failed batches count as open because they still hold their payload and can be queued again.
constexpr std::string_view kQueuedMetricsBatches =
    "SELECT COUNT(*) FROM jobs WHERE kind='metrics.store.v1' AND status IN "
    "('queued','running','failed')";
constexpr std::string_view kDeleteJob = "DELETE FROM jobs WHERE id=?1";
// Finds the jobs through worker_queries, so it must run before the matching rows there are
// deleted; a job whose row is gone is no longer found.
constexpr std::string_view kPurgeHistoryQueryJobs =
    "DELETE FROM jobs WHERE id IN (SELECT id FROM worker_queries WHERE created<?1)";

}  // namespace

// Can be called at every start: once the table exists, the script creates nothing and the count is
// skipped.
void keep_totals(sqlite::Database& db) {
  // The totals must match the jobs from the moment they exist: table, triggers and the first
  // count commit together.
  sqlite::Transaction transaction(db);
  // Asked before the script runs, because afterwards the answer would be true for a new table as
  // well and the existing jobs would never be counted. SELECT EXISTS gives one row in every case,
  // so the value can be dereferenced.
  const bool seeded = *db.query_value<bool>(kHasJobTotals);
  db.exec(kJobTotals);
  // A plain insert into a table that is still empty. Counting a second time would collide with the
  // (status, ordinary) key as soon as one job exists.
  if (!seeded) db.execute(kSeedJobTotals);
  transaction.commit();
}

std::optional<Submitted> find(sqlite::Database& db, std::string_view id) {
  auto rows = db.prepare(kLookup).rows<std::string, std::string, std::string>(id);
  if (rows.empty()) return std::nullopt;
  auto& [stored_kind, payload_hash, stored_status] = rows.front();
  return Submitted{std::move(stored_kind), std::move(payload_hash), std::move(stored_status)};
}

// An aggregate without GROUP BY returns one row even from an empty table, and COALESCE makes its
// value 0, so there is always a value to dereference.
std::uint32_t count_queued(sqlite::Database& db) {
  return *db.query_value<std::uint32_t>(kQueuedCount);
}

std::int64_t queued_payload_bytes(sqlite::Database& db) {
  return *db.query_value<std::int64_t>(kQueuedBytes);
}

// The insert names neither status nor attempts, so both start at the table's defaults. The insert
// trigger adds the job to the totals in the same transaction, and the next bound check already
// sees it.
void queue(sqlite::Database& db, std::string_view id, std::string_view kind,
           std::string_view payload, std::string_view payload_hash, std::int64_t now) {
  db.execute(kInsert, id, kind, payload, payload_hash, now);
}

std::optional<Shown> read(sqlite::Database& db, std::string_view id) {
  sqlite::Statement row = db.prepare(kReadJob);
  if (!row.query(id)) return std::nullopt;
  return Shown{row.column<std::string>(0),
               row.column<std::optional<std::string>>(1),
               row.column<std::optional<std::string>>(2),
               row.column<std::string>(3),
               row.column<std::optional<std::string>>(4),
               row.column<std::optional<std::string>>(5),
               row.column<std::optional<std::int64_t>>(6)};
}

// A job that is no longer queued matches no row, and nothing is reported to the caller. The status
// test in the statement is what stops a second lease from overwriting the first.
void lease(sqlite::Database& db, std::string_view job_id, std::string_view node_id,
           std::string_view claim_id, std::int64_t lease_until, std::int64_t now) {
  db.execute(kLease, node_id, claim_id, lease_until, now, job_id);
}

void renew_leases(sqlite::Database& db, std::string_view node_id,
                  const std::vector<std::string>& claim_ids, std::int64_t lease_seconds,
                  const timekeeping::Clock& clock) {
  sqlite::Statement renew = db.prepare(kRenewLease);
  for (const std::string& claim_id : claim_ids) {
    // Read again for each claim, so a long list does not judge or extend later claims by an old
    // time. At 1000 with 60 lease seconds, a live claim is extended to 1060.
    const std::int64_t now = clock.now_unix();
    renew.run(now + lease_seconds, now, node_id, claim_id);
  }
}

bool has_live_times(sqlite::Database& db) { return *db.query_value<bool>(kHasLiveTimes); }

std::uint32_t count_running_work(sqlite::Database& db, std::string_view node_id) {
  return *db.query_value<std::uint32_t>(kCountRunningWork, node_id);
}

// A node with nothing running has no entry, so a missing key means zero. GROUP BY gives each node
// once, and emplace() therefore meets no duplicates.
std::map<std::string, std::uint32_t, std::less<>> count_running_work_by_node(sqlite::Database& db) {
  std::map<std::string, std::uint32_t, std::less<>> counts;
  sqlite::Statement rows = db.prepare(kCountAllRunningWork);
  for (bool more = rows.query(); more; more = rows.step()) {
    counts.emplace(rows.column<std::string>(0), rows.column<std::uint32_t>(1));
  }
  return counts;
}

std::uint32_t count_running(sqlite::Database& db, std::string_view node_id) {
  return *db.query_value<std::uint32_t>(kCountRunning, node_id);
}

RunningCounts running_counts(sqlite::Database& db, std::string_view node_id) {
  sqlite::Statement counts = db.prepare(kRunningCounts);
  // The result is not checked because this aggregate yields a row even for a node with no jobs,
  // which then reads as 0 and 0.
  counts.query(node_id);
  return RunningCounts{counts.column<std::uint32_t>(0), counts.column<std::uint32_t>(1)};
}

std::optional<ClaimState> claim_state(sqlite::Database& db, std::string_view id) {
  sqlite::Statement row = db.prepare(kClaimCheck);
  if (!row.query(id)) return std::nullopt;
  return ClaimState{row.column<std::int64_t>(0), row.column<std::string>(1),
                    row.column<std::optional<std::string>>(2),
                    row.column<std::optional<std::string>>(3),
                    row.column<std::optional<std::int64_t>>(4)};
}

std::optional<std::string> kind(sqlite::Database& db, std::string_view id) {
  return db.query_value<std::string>(kKind, id);
}

std::optional<std::string> payload(sqlite::Database& db, std::string_view id) {
  return db.query_value<std::string>(kPayload, id);
}

// The error decides what happens to a metrics batch's payload, not the status text: with an error
// it is kept for the retry, and without one it is dropped even if the status says failed.
void finish(sqlite::Database& db, std::string_view id, std::string_view status,
            const std::optional<std::string_view>& result, const std::optional<std::string>& error,
            std::int64_t now) {
  // A result may be megabytes: SQLite reads it where it stands instead of copying it first.
  std::optional<sqlite::BorrowedText> borrowed;
  // The text is only borrowed, so the caller's bytes must stay valid until execute() returns.
  // Without a result, borrowed stays empty and the column is set to NULL.
  if (result) borrowed = sqlite::BorrowedText{*result};
  db.execute(kFinish, status, borrowed, error, now, id);
}

bool exists(sqlite::Database& db, std::string_view id) {
  return *db.query_value<bool>(kExists, id);
}

std::optional<std::string> status(sqlite::Database& db, std::string_view id) {
  return db.query_value<std::string>(kStatus, id);
}

// The outer optional says whether a completed job exists and the inner one whether it has a claim.
// Callers must test them separately, since a present outer value can hold an empty claim.
std::optional<std::optional<std::string>> completed_claim(sqlite::Database& db,
                                                          std::string_view id) {
  sqlite::Statement row = db.prepare(kCompletedClaim);
  if (!row.query(id)) return std::nullopt;
  return row.column<std::optional<std::string>>(0);
}

// Does not test the status, so a queued or running job is returned too; the caller has to look at
// the status before relying on the result.
std::optional<Outcome> outcome(sqlite::Database& db, std::string_view id) {
  sqlite::Statement row = db.prepare(kOutcome);
  if (!row.query(id)) return std::nullopt;
  return Outcome{row.column<std::string>(0), row.column<std::string>(1),
                 row.column<std::optional<std::string>>(2),
                 row.column<std::optional<std::string>>(3),
                 row.column<std::optional<std::string>>(4)};
}

std::optional<std::string> live_claim_kind(sqlite::Database& db, std::string_view job_id,
                                           std::string_view node_id, std::string_view claim_id,
                                           std::int64_t now) {
  return db.query_value<std::string>(kLiveClaim, job_id, node_id, claim_id, now);
}

// Marks on this node are filtered out before the limit applies, so skipped jobs do not use up
// places. With failed_after=700, a mark made at 800 hides the job from that node and one made at
// 700 no longer does; other nodes can still be offered it.
std::vector<Queued> queued_candidates(sqlite::Database& db, std::string_view kind,
                                      std::string_view node_id, std::int64_t failed_after,
                                      std::int64_t limit) {
  auto rows =
      db.prepare(kCandidates)
          .rows<std::int64_t, std::string, std::string, std::string, std::int64_t, std::int64_t>(
              kind, node_id, failed_after, limit);
  std::vector<Queued> queued;
  queued.reserve(rows.size());
  for (auto& [seq, id, row_kind, payload, created, updated] : rows) {
    queued.push_back(
        Queued{seq, std::move(id), std::move(row_kind), std::move(payload), created, updated});
  }
  return queued;
}

std::vector<std::tuple<std::string, std::uint32_t>> queued_work(sqlite::Database& db) {
  return db.prepare(kQueuedWork).rows<std::string, std::uint32_t>();
}

std::optional<Attempts> attempts(sqlite::Database& db, std::string_view id) {
  const auto rows = db.prepare(kJobAttempts).rows<std::int64_t, std::int64_t>(id);
  if (rows.empty()) return std::nullopt;
  const auto [used, created] = rows.front();
  return Attempts{used, created};
}

// Attempts are kept, so the lease that follows counts as a further one towards the maximum.
void requeue(sqlite::Database& db, std::string_view id, std::int64_t now) {
  db.execute(kRequeue, now, id);
}

// Sets the lease end to now, which the later steps' lease_until<=now test already accepts, so
// these jobs are handled in the same pass. A node missing from the nodes table counts as vanished
// too, and leases that have already ended keep their earlier end.
void cut_vanished_media_leases(sqlite::Database& db, std::int64_t now, std::int64_t seen_since) {
  db.execute(kCutVanishedMediaLeases, now, seen_since);
}

void record_expired_media_leases(sqlite::Database& db, std::int64_t now) {
  db.execute(kMarkFailedMediaNodes, now);
}

std::vector<std::tuple<std::string, std::uint32_t>> count_final_expiries(
    sqlite::Database& db, std::string_view excluded_kind, std::int64_t max_attempts,
    std::int64_t now) {
  return db.prepare(kCountFinalExpiries)
      .rows<std::string, std::uint32_t>(excluded_kind, max_attempts, now);
}

// Covers the event kinds as well as ordinary work, although count_final_expiries() leaves those
// out of its counts. Metrics batches go through fail_expired_storage_leases(), so the order of the
// two calls does not matter.
void requeue_or_fail_expired(sqlite::Database& db, std::int64_t max_attempts, std::int64_t now) {
  db.execute(kRequeueOrFail, max_attempts, now);
}

void fail_expired_storage_leases(sqlite::Database& db, std::int64_t now) {
  db.execute(kFailStorageLeases, now);
}

void fail_late_previews(sqlite::Database& db, std::int64_t now, std::string_view preview_kind,
                        std::string_view poster_kind, std::int64_t created_before) {
  db.execute(kFailLatePreviews, now, preview_kind, poster_kind, created_before);
}

void renew_running_leases(sqlite::Database& db, std::int64_t lease_until) {
  db.execute(kRenewRunningLeases, lease_until);
}

// Two separate statements: the caller's transaction is what makes leases and creation times move
// together if the second one fails.
void move_live_times(sqlite::Database& db, std::int64_t seconds) {
  db.execute(kMoveRunningLeases, seconds);
  db.execute(kMovePreviewCreation, seconds);
}

// A creation time ahead of the clock would postpone the dispatch deadline by the same amount;
// capping it makes the wait count from latest.
void cap_preview_creation(sqlite::Database& db, std::int64_t latest) {
  db.execute(kCapPreviewCreation, latest);
}

void delete_past_retention(sqlite::Database& db, std::int64_t updated_before) {
  db.execute(kDeleteExpiredResults, updated_before);
}

// Works out how far the finished ordinary jobs exceed each bound and hands both excesses to one
// delete. The delete trigger then lowers the totals, so a second call with the same bounds finds
// nothing left to do.
void trim(sqlite::Database& db, std::uint64_t max_jobs, std::uint64_t max_result_bytes) {
  const auto [count, bytes] =
      db.prepare(kRetainedTotals).rows<std::int64_t, std::int64_t>().front();
  // Clamps at zero before the conversion, because a negative total would turn into a huge unsigned
  // number and call for deleting everything. Holding 12 against a bound of 10 gives 2, and 7
  // against 10 gives 0.
  const auto excess = [](std::int64_t have, std::uint64_t bound) -> std::int64_t {
    const auto held = static_cast<std::uint64_t>(std::max<std::int64_t>(have, 0));
    return held > bound ? static_cast<std::int64_t>(held - bound) : 0;
  };
  const std::int64_t jobs_over = excess(count, max_jobs);
  const std::int64_t bytes_over = excess(bytes, max_result_bytes);
  if (jobs_over == 0 && bytes_over == 0) return;
  // Deletion goes on until both excesses are covered. With one job and 500 bytes over, and the
  // oldest results 200 bytes each, the walk frees 200, 400 and then 600 bytes, so three jobs go.
  // It also ends when no finished job is left.
  db.execute(kDeleteExcessRetained, jobs_over, bytes_over);
}

// The triggers lower a total to zero without removing its row, which is why the query asks for
// rows>0 to leave out statuses that no job has any more.
std::vector<std::tuple<std::string, std::int64_t>> ordinary_counts(sqlite::Database& db) {
  return db.prepare(kJobCounts).rows<std::string, std::int64_t>();
}

void move_open_metrics_batches(sqlite::Database& db, std::int64_t seconds) {
  db.execute(kMoveOpenMetricsBatches, seconds);
}

void cap_open_metrics_batches(sqlite::Database& db, std::int64_t latest) {
  db.execute(kCapOpenMetricsBatches, latest);
}

void delete_done_metrics_batches(sqlite::Database& db, std::int64_t updated_before) {
  db.execute(kDeleteDoneMetricsJobs, updated_before);
}

std::int64_t delete_stale_metrics_batches(sqlite::Database& db, std::int64_t created_before) {
  db.execute(kDeleteOldOpenMetricsJobs, created_before);
  // Must be read directly after the delete, before another statement replaces the count. SQLite
  // leaves rows changed by triggers out of it, so the updates to job_totals do not inflate the
  // number.
  return db.changes();
}

void delete_metrics_batches(sqlite::Database& db) { db.execute(kDeleteAllMetricsJobs); }

// Clears the old error, node and claim, and sets updated to now, so if the batch fails again its
// delay is measured from that new failure.
void requeue_failed_metrics_batches(sqlite::Database& db, std::int64_t now,
                                    std::int64_t failed_before) {
  db.execute(kRequeueFailedMetricsJobs, now, failed_before);
}

std::int64_t count_open_metrics_batches(sqlite::Database& db) {
  return *db.query_value<std::int64_t>(kQueuedMetricsBatches);
}

void remove(sqlite::Database& db, std::string_view id) { db.execute(kDeleteJob, id); }

void purge_history_queries(sqlite::Database& db, std::int64_t asked_before) {
  db.execute(kPurgeHistoryQueryJobs, asked_before);
}

}  // namespace coordinator::job_table
