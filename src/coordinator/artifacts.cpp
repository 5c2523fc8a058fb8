#include "coordinator/artifacts.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>
#include <system_error>
#include <tuple>
#include <vector>

#include "core/codec.hpp"
#include "core/errors.hpp"
#include "core/security.hpp"
#include "core/sqlite.hpp"
#include "core/text.hpp"

namespace coordinator::artifacts {
namespace {

constexpr std::string_view kCreateTable =
    "CREATE TABLE IF NOT EXISTS artifact_files(direction TEXT NOT NULL,id TEXT NOT NULL,"
    "job_id TEXT NOT NULL,claim_id TEXT NOT NULL,node_id TEXT NOT NULL,size INTEGER NOT NULL,"
    "sha256 TEXT NOT NULL,mime TEXT NOT NULL,state TEXT NOT NULL,upload_id TEXT NOT NULL,"
    "expires INTEGER NOT NULL,PRIMARY KEY(direction,id)); "
    "CREATE INDEX IF NOT EXISTS artifact_jobs ON artifact_files(job_id);"
    "CREATE INDEX IF NOT EXISTS artifact_expiry ON artifact_files(expires);"
    "CREATE INDEX IF NOT EXISTS artifact_state ON artifact_files(direction,state);";

constexpr std::string_view kSweepable =
    "SELECT direction,id FROM artifact_files WHERE expires<=?1 OR (direction='output' AND "
    "state='ready' AND NOT EXISTS(SELECT 1 FROM jobs WHERE jobs.id=artifact_files.job_id AND "
    "jobs.status='running' AND jobs.claim_id=artifact_files.claim_id AND "
    "jobs.node_id=artifact_files.node_id AND jobs.lease_until>?1))";

[[noreturn]] void throw_os(const std::error_code& error) { throw errors::OsError(error.value()); }

// Entries the store may own: the final files and the temporaries of uploads in progress.
bool store_entry_name(std::string_view name) {
  return name.starts_with(".upload-") || name.starts_with("input-") || name.starts_with("output-");
}

}  // namespace

bool canonical_uuid(std::string_view text) { return codec::is_canonical_uuid(text); }

Files Files::open(const std::filesystem::path& database, sqlite::Database& db, std::int64_t now) {
  std::filesystem::path directory = database;
  directory.replace_extension("artifacts");
  security::make_private_directory(
      directory, {.not_directory = "artifact storage must be a real private directory",
                  .not_private = "artifact storage must be private and account-owned"});

  db.exec(kCreateTable);
  // An upload cannot survive a restart: its connection is gone.
  db.execute("DELETE FROM artifact_files WHERE state='uploading'");

  Files files(std::move(directory));
  files.cleanup(db, now);

  std::set<std::filesystem::path> known;
  for (auto& [direction, id] :
       db.prepare("SELECT direction,id FROM artifact_files").rows<std::string, std::string>()) {
    known.insert(files.path(direction, id));
  }

  std::error_code error;
  std::filesystem::directory_iterator entries(files.directory_, error);
  if (error) throw_os(error);
  std::vector<std::filesystem::path> strays;
  for (; entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    const std::filesystem::path& entry = entries->path();
    const std::string name = entry.filename().string();
    if (!text::valid_utf8(name) || !store_entry_name(name) || known.contains(entry)) continue;
    struct stat status {};
    if (::lstat(entry.c_str(), &status) != 0) throw errors::last_os_error();
    if (!S_ISREG(status.st_mode)) throw errors::fixed_message("unexpected artifact storage entry");
    strays.push_back(entry);
  }
  if (error) throw_os(error);
  for (const std::filesystem::path& stray : strays) {
    if (::unlink(stray.c_str()) != 0 && errno != ENOENT) throw errors::last_os_error();
  }
  return files;
}

std::filesystem::path Files::path(std::string_view direction, std::string_view id) const {
  if ((direction != "input" && direction != "output") || !canonical_uuid(id)) {
    throw errors::fixed_message("invalid artifact identity");
  }
  std::string name(direction);
  name += '-';
  name += id;
  return directory_ / name;
}

void Files::cleanup(sqlite::Database& db, std::int64_t now) const {
  // Every row is read before anything changes, so the deletions cannot disturb the scan.
  auto sweep = db.prepare(kSweepable).rows<std::string, std::string>(now);
  if (sweep.empty()) return;
  auto remove_row = db.prepare("DELETE FROM artifact_files WHERE direction=?1 AND id=?2");
  for (auto& [direction, id] : sweep) {
    std::filesystem::path file = path(direction, id);
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) throw errors::last_os_error();
    remove_row.run(direction, id);
  }
}

void validate_submission(const Coordinator&, sqlite::Database&, const JobRequest&) {
  // Input artifacts are not uploaded by this build yet, so there is nothing to check a video
  // job's input against; submissions pass.
}

}  // namespace coordinator::artifacts
