// The coordinator's artifact store: the private directory beside the database that holds the files
// of media job inputs and outputs, described one file per row of the table `artifact_files`.
//
// Files is the store handle. It is opened once by Coordinator::open, on the same connection as the
// rest of the coordinator, and shared by every handler. Its operations that take the connection
// run on whatever transaction or savepoint the caller has open, with the caller holding the
// coordinator's database lock; the handle itself is immutable and needs no lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

struct JobRequest;

namespace sqlite {
class Database;
}

namespace coordinator {
class Coordinator;
}

namespace coordinator::artifacts {

// True when `text` is a UUID in canonical form: 36 characters, lower-case hexadecimal digits in
// the groups 8-4-4-4-12 separated by "-". The one identifier rule of every coordinator module.
bool canonical_uuid(std::string_view text);

// Checks the input artifact of a new video job before it is queued, inside the submission's
// transaction; every other kind passes. Throws ApiError "artifact transfer unavailable or invalid".
// Changes nothing.
void validate_submission(const Coordinator& state, sqlite::Database& db, const JobRequest& request);

class Files {
 public:
  // Opens the store of the database at `database`: creates its directory (the database path with
  // the extension "artifacts", mode 0700) unless present and requires it to be private, creates the
  // table, drops unfinished uploads, sweeps expired entries with cleanup() and removes stray files.
  static Files open(const std::filesystem::path& database, sqlite::Database& db, std::int64_t now);

  const std::filesystem::path& directory() const { return directory_; }

  // The final file of an artifact: "<directory>/<direction>-<id>". Throws "invalid artifact
  // identity" unless direction is "input" or "output" and id is a canonical UUID.
  std::filesystem::path path(std::string_view direction, std::string_view id) const;

  // Removes the file and row of every entry expired at `now`, and of every ready output whose job
  // no longer runs under the same claim and node with a live lease. Stops at the first failure.
  void cleanup(sqlite::Database& db, std::int64_t now) const;

 private:
  explicit Files(std::filesystem::path directory) : directory_(std::move(directory)) {}

  std::filesystem::path directory_;
};

}  // namespace coordinator::artifacts
