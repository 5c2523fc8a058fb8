#include "coordinator/schema.hpp"

#include "coordinator/job_table.hpp"
#include "core/sqlite.hpp"

namespace coordinator::schema {

const std::array<std::string_view, 14> kBatches = {
    // Connection settings, nodes and jobs.
    "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA secure_delete=ON;"
    "CREATE TABLE IF NOT EXISTS nodes(id TEXT PRIMARY KEY,label TEXT NOT NULL,"
    "last_seen INTEGER NOT NULL,capabilities TEXT NOT NULL,version TEXT NOT NULL,"
    "slots INTEGER NOT NULL,active_jobs INTEGER NOT NULL,sync_cursor INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS jobs(seq INTEGER PRIMARY KEY AUTOINCREMENT,"
    "id TEXT UNIQUE NOT NULL,kind TEXT NOT NULL,payload TEXT NOT NULL,"
    "payload_hash TEXT NOT NULL,status TEXT NOT NULL DEFAULT 'queued',node_id TEXT,"
    "claim_id TEXT,lease_until INTEGER,attempts INTEGER NOT NULL DEFAULT 0,result TEXT,"
    "error TEXT,created INTEGER NOT NULL,updated INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS jobs_status ON jobs(status,seq);",

    // PostgreSQL provisioning requests and grants.
    "CREATE TABLE IF NOT EXISTS postgres_requests(seq INTEGER PRIMARY KEY AUTOINCREMENT,"
    "id TEXT NOT NULL UNIQUE,node_id TEXT NOT NULL,endpoint_id TEXT NOT NULL,"
    "candidate_json TEXT NOT NULL,status TEXT NOT NULL,grant_id TEXT,"
    "created INTEGER NOT NULL,updated INTEGER NOT NULL,UNIQUE(node_id,endpoint_id));"
    "CREATE TABLE IF NOT EXISTS postgres_grants(seq INTEGER PRIMARY KEY AUTOINCREMENT,"
    "id TEXT NOT NULL UNIQUE,approval_id TEXT NOT NULL UNIQUE,request_id TEXT NOT NULL,"
    "node_id TEXT NOT NULL,endpoint_id TEXT NOT NULL,approval_fingerprint BLOB NOT NULL,"
    "admin_cipher BLOB,claim_id TEXT,result_cipher BLOB,error_code TEXT,status TEXT NOT NULL,"
    "expires INTEGER NOT NULL,created INTEGER NOT NULL,updated INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS postgres_grants_request ON postgres_grants(request_id,seq);",

    // Per-minute metric samples and the metrics storage state.
    "CREATE TABLE IF NOT EXISTS metric_samples(node_id TEXT NOT NULL,minute INTEGER NOT NULL,"
    "observed INTEGER NOT NULL,active_jobs INTEGER NOT NULL DEFAULT 0,"
    "completed_jobs INTEGER NOT NULL DEFAULT 0,failed_jobs INTEGER NOT NULL DEFAULT 0,"
    "cpu REAL,memory REAL,dirty INTEGER NOT NULL DEFAULT 1,PRIMARY KEY(node_id,minute));"
    "CREATE TABLE IF NOT EXISTS metrics_storage_state(id INTEGER PRIMARY KEY CHECK(id=1),"
    "node_id TEXT,last_ack INTEGER,stored_samples INTEGER NOT NULL DEFAULT 0,last_error TEXT,"
    "last_queued INTEGER NOT NULL DEFAULT 0);"
    "INSERT OR IGNORE INTO metrics_storage_state(id)VALUES(1);",

    // Latest health report per node.
    "CREATE TABLE IF NOT EXISTS node_health(node_id TEXT PRIMARY KEY,health_json TEXT NOT NULL,"
    "received_at INTEGER NOT NULL);",

    // Latest capacity report per node.
    "CREATE TABLE IF NOT EXISTS node_capacity(node_id TEXT PRIMARY KEY,"
    "capacity_json TEXT NOT NULL,received_at INTEGER NOT NULL);",

    // Node control reports and restart commands.
    "CREATE TABLE IF NOT EXISTS node_control_reports(node_id TEXT PRIMARY KEY,"
    "boot_id TEXT NOT NULL,preflight TEXT NOT NULL,observed INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS node_restart_commands(id TEXT PRIMARY KEY,"
    "node_id TEXT NOT NULL,claim_id TEXT NOT NULL,action TEXT NOT NULL,"
    "prepare INTEGER NOT NULL,boot_id TEXT NOT NULL,status TEXT NOT NULL,"
    "fingerprint BLOB NOT NULL,credential BLOB,expires INTEGER NOT NULL,"
    "created INTEGER NOT NULL,updated INTEGER NOT NULL,error_code TEXT);"
    "CREATE INDEX IF NOT EXISTS node_restart_latest ON node_restart_commands(node_id,created DESC);"
    "CREATE INDEX IF NOT EXISTS node_restart_active ON node_restart_commands(node_id,status);",

    // Operator-set node labels.
    "CREATE TABLE IF NOT EXISTS node_labels(node_id TEXT PRIMARY KEY,label TEXT,"
    "revision INTEGER NOT NULL);",

    // MongoDB grants.
    "CREATE TABLE IF NOT EXISTS mongo_grants(id TEXT PRIMARY KEY,node_id TEXT NOT NULL,"
    "fingerprint BLOB NOT NULL,admin_cipher BLOB,claim_id TEXT,status TEXT NOT NULL,"
    "expires INTEGER NOT NULL,created INTEGER NOT NULL,updated INTEGER NOT NULL,"
    "error_code TEXT);",

    // Operational events, their per-node state, totals and deliveries.
    "CREATE TABLE IF NOT EXISTS operational_events(seq INTEGER PRIMARY KEY AUTOINCREMENT,"
    "id TEXT UNIQUE NOT NULL,node_id TEXT NOT NULL,occurred INTEGER NOT NULL,"
    "received INTEGER NOT NULL,payload TEXT NOT NULL,digest TEXT NOT NULL,"
    "stored INTEGER NOT NULL DEFAULT 0);"
    "CREATE INDEX IF NOT EXISTS operational_event_node "
    "ON operational_events(node_id,received DESC,seq DESC);"
    "CREATE INDEX IF NOT EXISTS operational_event_pending ON operational_events(stored,seq);"
    "CREATE INDEX IF NOT EXISTS operational_event_retention ON operational_events(received);"
    // A node's events in arrival order: a local history page walks back from its cursor and stops
    // after one page instead of sorting every event of the node in the window.
    "CREATE INDEX IF NOT EXISTS operational_event_node_seq ON operational_events(node_id,seq);"
    "CREATE TABLE IF NOT EXISTS operational_buffers(node_id TEXT PRIMARY KEY,"
    "available INTEGER NOT NULL,received INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS operational_workers(node_id TEXT PRIMARY KEY,"
    "dropped INTEGER NOT NULL,queued INTEGER NOT NULL,reported INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS operational_state(id INTEGER PRIMARY KEY CHECK(id=1),"
    "last_ack INTEGER,stored INTEGER NOT NULL DEFAULT 0,dropped INTEGER NOT NULL DEFAULT 0,"
    "last_error INTEGER NOT NULL DEFAULT 0,last_queued INTEGER NOT NULL DEFAULT 0);"
    "INSERT OR IGNORE INTO operational_state(id) VALUES(1);"
    "CREATE TABLE IF NOT EXISTS operational_counts(id INTEGER PRIMARY KEY CHECK(id=1),"
    "rows INTEGER NOT NULL,bytes INTEGER NOT NULL);"
    "INSERT OR IGNORE INTO operational_counts SELECT 1,COUNT(*),"
    "COALESCE(SUM(length(CAST(payload AS BLOB))),0) FROM operational_events;"
    "CREATE TRIGGER IF NOT EXISTS operational_insert AFTER INSERT ON operational_events BEGIN "
    "UPDATE operational_counts SET rows=rows+1,bytes=bytes+length(CAST(NEW.payload AS BLOB)) "
    "WHERE id=1; END;"
    "CREATE TRIGGER IF NOT EXISTS operational_delete AFTER DELETE ON operational_events BEGIN "
    "UPDATE operational_counts SET rows=rows-1,bytes=bytes-length(CAST(OLD.payload AS BLOB)) "
    "WHERE id=1; END;"
    "CREATE TABLE IF NOT EXISTS operational_deliveries(id TEXT PRIMARY KEY,ids TEXT NOT NULL,"
    "count INTEGER NOT NULL,created INTEGER NOT NULL);",

    // Worker history queries.
    "CREATE TABLE IF NOT EXISTS worker_queries(cache_key TEXT PRIMARY KEY,"
    "id TEXT UNIQUE NOT NULL,payload TEXT NOT NULL,created INTEGER NOT NULL,"
    "status TEXT NOT NULL,result TEXT);",

    // Connection addresses reported through the proxy.
    "CREATE TABLE IF NOT EXISTS node_connection_addresses(\n"
    " node_id TEXT PRIMARY KEY CHECK(length(node_id) BETWEEN 1 AND 80),\n"
    " address TEXT NOT NULL CHECK(length(address) BETWEEN 1 AND 45),\n"
    " observed_at INTEGER NOT NULL CHECK(observed_at>=0)\n"
    ");",

    // Scheduler queue index, media failure memory and per-node turns.
    "CREATE INDEX IF NOT EXISTS jobs_capability_queue ON jobs(status,kind,seq);"
    "CREATE TABLE IF NOT EXISTS media_failed_nodes(job_id TEXT NOT NULL,node_id TEXT NOT NULL,"
    "failed_at INTEGER NOT NULL,PRIMARY KEY(job_id,node_id));"
    "CREATE TABLE IF NOT EXISTS scheduler_turns("
    "node_id TEXT PRIMARY KEY CHECK(length(node_id) BETWEEN 1 AND 80),"
    "telemetry_last INTEGER NOT NULL CHECK(telemetry_last IN (0,1)));",

    // Indexes of the upkeep: finished jobs by their age, samples and media failures by theirs,
    // samples waiting for storage in the order they are sent. Running leases are few and found
    // through jobs_status; the index earlier versions kept for them cost every change of a job's
    // status a page write, and goes at open.
    "DROP INDEX IF EXISTS jobs_lease;"
    "CREATE INDEX IF NOT EXISTS jobs_finished ON jobs(status,updated);"
    "CREATE INDEX IF NOT EXISTS metric_samples_minute ON metric_samples(minute);"
    "CREATE INDEX IF NOT EXISTS metric_samples_dirty ON metric_samples(dirty,minute,node_id);"
    "CREATE INDEX IF NOT EXISTS media_failed_age ON media_failed_nodes(failed_at);",

    // The coordinator's last moment alive (presence.hpp), from which the next start counts the
    // time it was down.
    "CREATE TABLE IF NOT EXISTS coordinator_presence(id INTEGER PRIMARY KEY CHECK(id=1),"
    "alive INTEGER NOT NULL);",
};

void create(sqlite::Database& db) {
  for (std::string_view batch : kBatches) db.exec(batch);
  job_table::keep_totals(db);
}

}  // namespace coordinator::schema
