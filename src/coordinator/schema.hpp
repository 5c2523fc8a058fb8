// The coordinator database schema: every table, index, trigger and seed row the coordinator's
// modules rely on, except `artifact_files`, which the artifact store creates itself.
//
// The statements only create what is missing ("IF NOT EXISTS", "INSERT OR IGNORE"), so running
// them on every start leaves existing rows and tables as they are; there is no schema version.
// The one migration step: a database without the job totals (`job_totals` and its triggers) gets
// them, counted from its jobs, in one transaction; their statements belong to the owner of the
// jobs (job_table). The caller owns the connection and runs this while nothing else uses it.
#pragma once

#include <array>
#include <string_view>

namespace sqlite {
class Database;
}

namespace coordinator::schema {

// The statement batches in the order they run; the first also sets the connection's journal,
// synchronous and secure-delete pragmas.
extern const std::array<std::string_view, 14> kBatches;

// Runs every batch in order, then adds the job totals where they are missing; the first failing
// statement throws its sqlite::Error unchanged.
void create(sqlite::Database& db);

}  // namespace coordinator::schema
