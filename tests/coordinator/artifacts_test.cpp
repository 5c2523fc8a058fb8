/*
 * Exercises the artifact store against a real SQLite file and a real directory, both inside a
 * temporary directory. Each fixture test opens the store, plants rows in artifact_files with or
 * without matching files on disk, then opens it again or runs cleanup and checks what survives.
 * Time is passed in as kNow plus an offset, so expiry and lease limits are tested to the second
 * without waiting.
 */
#include "coordinator/artifacts.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/errors.hpp"
#include "core/sqlite.hpp"
#include "job_fixture.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace {

using job_fixture::kNow;

using coordinator::artifacts::Files;

constexpr std::string_view kInput = "0b3c1b2e-6d1f-4bb2-9a51-2a51a0b2c001";
constexpr std::string_view kOutput = "7f0d3c2a-1b4e-4c5d-8e6f-9a0b1c2d3e4f";

class ArtifactStore : public ::testing::Test {
 protected:
  // Relies on directory being declared before db: members are built in declaration order, so the
  // path exists when the database opens.
  ArtifactStore() : db(sqlite::Database::open(directory.file("state.sqlite3"))) {
    db.exec(
        "CREATE TABLE jobs(id TEXT,status TEXT,node_id TEXT,claim_id TEXT,lease_until INTEGER)");
  }

  std::filesystem::path store() const { return directory.file("state.artifacts"); }

  Files open() { return Files::open(directory.file("state.sqlite3"), db, kNow); }

  // Call only after open(): the fixture creates just the jobs table, and the INSERT needs
  // artifact_files. The file name has to match Files::path, direction then a dash then the id, or
  // the row and its file would not belong together.
  void add_row(std::string_view direction, std::string_view id, std::string_view state,
               std::int64_t expires, std::string_view job = "job", std::string_view claim = "",
               std::string_view node = "") {
    db.execute("INSERT INTO artifact_files VALUES(?1,?2,?3,?4,?5,1,'h','video/mp4',?6,'',?7)",
               direction, id, job, claim, node, state, expires);
    support::write_private_file(store() / (std::string(direction) + "-" + std::string(id)), "x");
  }

  std::int64_t rows() {
    return *db.query_value<std::int64_t>("SELECT COUNT(*) FROM artifact_files");
  }

  // Returns "opened" on success, so a test expecting a refusal fails with a readable mismatch.
  std::string open_failure() {
    try {
      open();
    } catch (const std::exception& error) {
      return errors::full_chain(error);
    }
    return "opened";
  }

  support::TempDir directory;
  sqlite::Database db;
};

TEST_F(ArtifactStore, CreatesAPrivateDirectoryBesideTheDatabase) {
  Files files = open();
  EXPECT_EQ(files.directory(), store());
  struct stat status {};
  ASSERT_EQ(::lstat(store().c_str(), &status), 0);
  EXPECT_TRUE(S_ISDIR(status.st_mode));
  EXPECT_EQ(status.st_mode & 0777, 0700u);
  EXPECT_EQ(files.path("input", kInput), store() / ("input-" + std::string(kInput)));
}

TEST_F(ArtifactStore, RefusesADirectoryThatIsNotPrivate) {
  std::filesystem::create_directory(store());
  ::chmod(store().c_str(), 0750);
  EXPECT_EQ(open_failure(), "artifact storage must be private and account-owned");

  // Plain remove suffices because the directory is still empty; the name must be free before the
  // symlink can take it.
  std::filesystem::remove(store());
  std::filesystem::create_directory(directory.file("elsewhere"));
  std::filesystem::create_directory_symlink(directory.file("elsewhere"), store());
  EXPECT_EQ(open_failure(), "artifact storage must be a real private directory");
}

TEST_F(ArtifactStore, RestartDropsUploadsExpiredRowsAndStrayFiles) {
  // The first open makes the directory and table to plant into; the second, below, plays the
  // restart.
  open();
  add_row("input", kInput, "ready", kNow + 100);
  add_row("output", kOutput, "uploading", kNow + 100);
  // Expiring exactly at kNow already counts as expired.
  add_row("input", "11111111-1111-4111-8111-111111111111", "ready", kNow);  // expired
  support::write_private_file(store() / ".upload-abc123", "partial");
  support::write_private_file(store() / "input-22222222-2222-4222-8222-222222222222", "orphan");
  support::write_private_file(store() / "notes.txt", "left alone");

  Files files = open();
  EXPECT_EQ(rows(), 1);
  std::set<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(store())) {
    left.insert(entry.path().filename().string());
  }
  // Of the three rows only the ready, unexpired one keeps its file. The orphan goes though its
  // name is well formed, because no row names it, while notes.txt stays.
  EXPECT_EQ(left, (std::set<std::string>{"input-" + std::string(kInput), "notes.txt"}));
}

TEST_F(ArtifactStore, RefusesAStoreEntryThatIsNotAFile) {
  open();
  std::filesystem::create_directory(store() / ("output-" + std::string(kOutput)));
  EXPECT_EQ(open_failure(), "unexpected artifact storage entry");
}

TEST_F(ArtifactStore, RefusesARowWithAnInvalidIdentity) {
  open();
  // Ready and unexpired, so the malformed id alone causes the refusal.
  db.execute(
      "INSERT INTO artifact_files VALUES('input','NOT-A-UUID','j','','',1,'h','m','ready',"
      "'',?1)",
      kNow + 100);
  EXPECT_EQ(open_failure(), "invalid artifact identity");
}

TEST_F(ArtifactStore, CleanupKeepsOnlyOutputsOfLiveClaims) {
  Files files = open();
  // kOutput serves as both artifact id and claim id, matching the claim_id of the job inserted
  // next.
  add_row("output", kOutput, "ready", kNow + 100, "job-1", kOutput, "node-a");
  db.execute("INSERT INTO jobs VALUES('job-1','running','node-a',?1,?2)", kOutput, kNow + 10);
  files.cleanup(db, kNow);
  EXPECT_EQ(rows(), 1);

  // The lease ends: the uncommitted output goes with its file.
  files.cleanup(db, kNow + 10);
  EXPECT_EQ(rows(), 0);
  EXPECT_FALSE(std::filesystem::exists(files.path("output", kOutput)));

  // A committed output stays until it expires, whatever its job does.
  add_row("output", kOutput, "committed", kNow + 100, "job-1", kOutput, "node-a");
  // The job's lease ended at kNow + 10, yet the committed row survives at kNow + 99 and goes at
  // kNow + 100, its own expiry.
  files.cleanup(db, kNow + 99);
  EXPECT_EQ(rows(), 1);
  files.cleanup(db, kNow + 100);
  EXPECT_EQ(rows(), 0);
}

TEST(ArtifactPath, RefusesInvalidIdentities) {
  support::TempDir directory;
  sqlite::Database db = sqlite::Database::open(directory.file("s.sqlite3"));
  db.exec("CREATE TABLE jobs(id TEXT,status TEXT,node_id TEXT,claim_id TEXT,lease_until INTEGER)");
  Files files = Files::open(directory.file("s.sqlite3"), db, kNow);
  // One fault per case: an unknown direction, a path traversal instead of an id, and kInput in
  // upper case.
  for (auto [direction, id] : std::vector<std::pair<std::string, std::string>>{
           {"inputs", std::string(kInput)},
           {"input", "../etc"},
           {"output", "0B3C1B2E-6D1F-4BB2-9A51-2A51A0B2C001"}}) {
    EXPECT_THROW(files.path(direction, id), errors::Error) << direction << " " << id;
  }
}

}  // namespace
