/*
 * Exercises the worker content cipher against real files and a real SQLite database, checking
 * failures by their exact message text. Opening a cipher for a store path creates or loads a key
 * file and a receipt beside it, and the first tests walk through the combinations and file
 * conditions that allow or refuse this. Later tests seal values into tagged base64 envelopes and
 * open them again under matching or wrong associated data. The last group adds a claims table to
 * the same temporary directory and migrates plain columns to envelopes. Each test gets a fresh
 * fixture, so keys and rows do not carry over between tests.
 */
#include "core/worker_crypto.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/value.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/codec.hpp"
#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/sqlite.hpp"
#include "support/errors.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using worker_crypto::Cipher;

using support::error_of;

using support::read_file;

// The stream is a temporary, so the content is flushed and the file closed before the mode is set.
// Setting the mode explicitly replaces whatever the umask produced, which matters because opening
// a cipher refuses files whose mode is not 600.
void write_with_mode(const fs::path& path, std::string_view content,
                     fs::perms mode = fs::perms(0600)) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  fs::permissions(path, mode);
}

// Wraps raw bytes in a well-formed envelope without encrypting them, so a test can get past the
// tag and base64 checks and reach the length and authentication checks.
std::string envelope_of(std::span<const std::uint8_t> bytes) {
  return "vlenc1:" + codec::base64_encode(bytes);
}

// The key and receipt names come from the store's file name with its extension replaced:
// worker.sqlite3 gives worker.content.key and worker.content.initialized. The paths are spelled
// out here rather than taken from the library, so the first test can compare the two.
class WorkerCryptoTest : public ::testing::Test {
 protected:
  fs::path store() const { return dir_.file("worker.sqlite3"); }
  fs::path key() const { return dir_.file("worker.content.key"); }
  fs::path receipt() const { return dir_.file("worker.content.initialized"); }

  support::TempDir dir_;
};

// ---- Key file and receipt ----

TEST_F(WorkerCryptoTest, FirstOpenCreatesPrivateKeyAndReceiptThatLaterOpensReuse) {
  EXPECT_EQ(worker_crypto::key_path(store()), key());
  EXPECT_EQ(worker_crypto::receipt_path(store()), receipt());

  const Cipher first = Cipher::open(store());
  for (const fs::path& file : {key(), receipt()}) {
    struct stat info {};
    // lstat does not follow links, so a symbolic link in place of either file would fail the
    // regular-file check. The 07777 mask also covers the setuid, setgid and sticky bits, not just
    // the permission bits.
    ASSERT_EQ(::lstat(file.c_str(), &info), 0) << file;
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0600u) << file;
  }
  EXPECT_EQ(fs::file_size(key()), 32u);
  EXPECT_EQ(read_file(receipt()), "velnor-content-key-v1\n");
  // 21 visible characters plus the newline; the newline is part of the format, and a receipt
  // without it is refused.
  EXPECT_EQ(read_file(receipt()).size(), 22u);
  // Nothing but the two files is left behind (no temporary files).
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 2);

  const std::string sealed = first.seal_json("claim/1", std::string("hello"));
  const std::string key_bytes = read_file(key());
  // The second cipher can only get the key from disk, so opening the first one's envelope proves
  // that the stored key is the one used for sealing.
  const Cipher second = Cipher::open(store());
  EXPECT_EQ(read_file(key()), key_bytes);
  EXPECT_EQ(second.unseal_json<std::string>("claim/1", sealed), "hello");
}

TEST_F(WorkerCryptoTest, TheFourStartStates) {
  // This envelope is the probe for the whole test: whether it still opens tells whether the
  // original key is in use.
  const std::string sealed = Cipher::open(store()).seal_json("x/1", 42);

  // Key present, receipt absent: the key is loaded and the receipt written again.
  fs::remove(receipt());
  EXPECT_EQ(Cipher::open(store()).unseal_json<int>("x/1", sealed), 42);
  EXPECT_EQ(read_file(receipt()), worker_crypto::kReceiptText);

  // Both present: loaded and checked.
  EXPECT_EQ(Cipher::open(store()).unseal_json<int>("x/1", sealed), 42);

  // Key absent, receipt present: refused, and no new key appears.
  const std::string key_bytes = read_file(key());
  fs::remove(key());
  EXPECT_EQ(error_of([&] { Cipher::open(store()); }),
            "worker content key is missing; restore the original key before restarting");
  // A refused open must not leave a new key behind, because the next open would then find both
  // files and accept a key that cannot open the existing content.
  EXPECT_FALSE(fs::exists(key()));

  // Restoring the key restores the store.
  write_with_mode(key(), key_bytes);
  EXPECT_EQ(Cipher::open(store()).unseal_json<int>("x/1", sealed), 42);

  // Both absent: a new key, under which the old envelope no longer opens.
  fs::remove(key());
  fs::remove(receipt());
  const Cipher fresh = Cipher::open(store());
  EXPECT_NE(read_file(key()), key_bytes);
  EXPECT_EQ(error_of([&] { fresh.unseal_json<int>("x/1", sealed); }),
            "content authentication failed");
}

TEST_F(WorkerCryptoTest, RefusesDamagedOrUnsafeKeyFiles) {
  struct Case {
    std::string name;
    // Runs after a valid key and receipt exist, and alters one of them. The lambdas hold
    // references and build their paths when called, so the table can be set up before any file
    // exists.
    std::function<void()> damage;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"31-byte key", [&] { write_with_mode(key(), std::string(31, 'k')); },
       "invalid content key size"},
      {"33-byte key", [&] { write_with_mode(key(), std::string(33, 'k')); },
       "invalid content key size"},
      {"group-readable key", [&] { fs::permissions(key(), fs::perms(0640)); },
       "private file must belong to service account, have one link and mode 600"},
      {"key with a second link", [&] { fs::create_hard_link(key(), dir_.file("other")); },
       "private file must belong to service account, have one link and mode 600"},
      {"key is a symbolic link",
       [&] {
         // The link's target is still the valid key with its correct mode, so the refusal comes
         // from the link itself and not from the content behind it.
         fs::rename(key(), dir_.file("real.key"));
         fs::create_symlink(dir_.file("real.key"), key());
       },
       "open private file"},
      {"receipt with an extra byte",
       [&] { write_with_mode(receipt(), std::string(worker_crypto::kReceiptText) + "x"); },
       "invalid content key receipt"},
      {"receipt without its newline", [&] { write_with_mode(receipt(), "velnor-content-key-v1"); },
       "invalid content key receipt"},
      {"group-readable receipt", [&] { fs::permissions(receipt(), fs::perms(0644)); },
       "private file must belong to service account, have one link and mode 600"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears extra files as well, such as the hard link or the renamed key, so that the open below
    // starts with neither file present and creates a fresh pair.
    for (const auto& entry : fs::directory_iterator(dir_.path())) fs::remove(entry.path());
    Cipher::open(store());
    c.damage();
    EXPECT_EQ(error_of([&] { Cipher::open(store()); }), c.message);
  }
}

TEST_F(WorkerCryptoTest, KeyDirectoryMustBePrivate) {
  const fs::path sub = dir_.file("state");
  fs::create_directory(sub);

  // 0775 lets the group write and 0757 lets others write; the two modes are tried separately so
  // that each bit is shown to be enough for refusal.
  fs::permissions(sub, fs::perms(0775));
  EXPECT_EQ(error_of([&] { Cipher::open(sub / "worker.sqlite3"); }),
            "content key directory must be private");
  EXPECT_FALSE(fs::exists(sub / "worker.content.key"));

  fs::permissions(sub, fs::perms(0757));
  EXPECT_EQ(error_of([&] { Cipher::open(sub / "worker.sqlite3"); }),
            "content key directory must be private");

  // Readable by others is fine; only writing is not.
  fs::permissions(sub, fs::perms(0755));
  EXPECT_NO_THROW(Cipher::open(sub / "worker.sqlite3"));

  // A link to a private directory is not the directory.
  fs::create_directory_symlink(sub, dir_.file("link"));
  EXPECT_EQ(error_of([&] { Cipher::open(dir_.file("link") / "worker.sqlite3"); }),
            "content key directory must be private");

  // Giving a directory away needs root, so the ownership check runs only then. The mode is still
  // 0755 and the key already exists, which leaves the changed owner as the only reason to refuse.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(sub.c_str(), 65534, 65534), 0);
    EXPECT_EQ(error_of([&] { Cipher::open(sub / "worker.sqlite3"); }),
              "content key directory must be private");
  }

  // A missing parent is the operating system's error, unchanged.
  try {
    Cipher::open(dir_.file("missing") / "worker.sqlite3");
    ADD_FAILURE() << "opened under a missing directory";
  } catch (const errors::OsError& error) {
    EXPECT_EQ(error.code(), ENOENT);
  }

  // A bare file name has an empty parent path, and the cipher refuses it instead of falling back
  // to the current directory.
  EXPECT_EQ(error_of([&] { Cipher::open("worker.sqlite3"); }), "content key parent required");
}

// ---- The envelope ----

TEST_F(WorkerCryptoTest, EnvelopeFormAndRoundTrip) {
  const Cipher cipher = Cipher::open(store());
  boost::json::value value = {{"job", "a"}, {"n", 1}, {"list", {1, 2.5, nullptr}}};
  const std::string sealed = cipher.seal_json("claim/abc", value);

  ASSERT_TRUE(sealed.starts_with("vlenc1:"));
  const auto bytes = codec::base64_decode(std::string_view(sealed).substr(7));
  const std::string plaintext = json::serialize(value);
  // A 12-byte nonce, the ciphertext at the same length as the plaintext, and a 16-byte
  // authentication tag. The 7 characters skipped above are the envelope tag.
  EXPECT_EQ(bytes.size(), 12 + plaintext.size() + 16);
  EXPECT_EQ(sealed.find("list"), std::string::npos);

  EXPECT_EQ(cipher.unseal_json<boost::json::value>("claim/abc", sealed), value);
  EXPECT_EQ(cipher.open_text("claim/abc", sealed), plaintext);
  // Fresh nonce every time.
  EXPECT_NE(cipher.seal_json("claim/abc", value), sealed);

  EXPECT_EQ(cipher.unseal_uri(cipher.seal_uri("mongodb://u:p@host/db")), "mongodb://u:p@host/db");
  // Shows how a URI is stored: as a JSON string, quotes included, under the fixed associated data
  // "mongo-uri". Changing either would make already stored URIs unreadable.
  EXPECT_EQ(cipher.open_text("mongo-uri", cipher.seal_uri("x")), "\"x\"");
}

// The associated data is authenticated but not stored in the envelope, so an envelope copied to
// another row or another kind of value fails to open. The names tried include a prefix, an empty
// name and one with an extra slash, so the match must be exact.
TEST_F(WorkerCryptoTest, AnEnvelopeOpensOnlyInItsOwnPlace) {
  const Cipher cipher = Cipher::open(store());
  const std::string sealed = cipher.seal_json(worker_crypto::associated_data("claim", "id-1"), 7);
  EXPECT_EQ(worker_crypto::associated_data("claim", "id-1"), "claim/id-1");
  for (const char* other : {"claim/id-2", "completion/id-1", "claim", "", "claim/id-1/"}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(error_of([&] { cipher.unseal_json<int>(other, sealed); }),
              "content authentication failed");
  }
  // Same directory but another store name, hence another key file. Here the associated data is
  // right and only the key differs.
  const Cipher other_store = Cipher::open(dir_.file("other.sqlite3"));
  EXPECT_EQ(error_of([&] { other_store.unseal_json<int>("claim/id-1", sealed); }),
            "content authentication failed");
}

// The order is size bound, envelope tag, base64, minimum length, then authentication. Several
// inputs break more than one rule, so the expected message shows which check comes first: the
// oversized text has no tag either, yet reports the bound.
TEST_F(WorkerCryptoTest, OpeningChecksInOrder) {
  const Cipher cipher = Cipher::open(store());
  const std::string good = cipher.seal_text("a/1", "{\"a\":1}");
  std::string flipped_tag = good;
  // The plaintext is 7 bytes, so 12 + 7 + 16 = 35 bytes are encoded, and the last base64 group
  // holds two bytes and one padding character. The third character from the end carries six
  // meaningful bits, so changing it always changes the decoded bytes; the next one also holds two
  // unused bits.
  flipped_tag[flipped_tag.size() - 3] = flipped_tag[flipped_tag.size() - 3] == 'A' ? 'B' : 'A';

  struct Case {
    std::string name;
    std::string envelope;
    std::string message;
  };
  // 28 bytes is the smallest decodable length, a nonce and a tag around empty ciphertext, so 27
  // counts as truncated while 28 gets as far as authentication. The bare tag decodes to zero bytes
  // and is therefore truncated, not badly encoded. The missing-padding case drops only the final
  // padding character.
  const std::vector<Case> cases = {
      {"over the bound, even untagged", std::string(67'108'912, 'x'),
       "encrypted content exceeds bound"},
      {"empty", "", "unencrypted worker content rejected"},
      {"plain JSON", "{\"a\":1}", "unencrypted worker content rejected"},
      {"tag without colon", "vlenc1", "unencrypted worker content rejected"},
      {"other tag", "vlenc2:" + good.substr(7), "unencrypted worker content rejected"},
      {"tag alone", "vlenc1:", "truncated encrypted content"},
      {"not base64", "vlenc1:@@@@", "invalid encrypted content encoding"},
      {"missing padding", "vlenc1:" + good.substr(7, good.size() - 8),
       "invalid encrypted content encoding"},
      {"27 bytes", envelope_of(std::vector<std::uint8_t>(27)), "truncated encrypted content"},
      {"28 zero bytes", envelope_of(std::vector<std::uint8_t>(28)),
       "content authentication failed"},
      {"changed tag", flipped_tag, "content authentication failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of([&] { cipher.open_text("a/1", c.envelope); }), c.message);
  }

  // The decoder's complaint stays attached as the cause.
  try {
    cipher.open_text("a/1", "vlenc1:@@@@");
  } catch (const errors::Error& error) {
    EXPECT_TRUE(error.cause());
    EXPECT_EQ(errors::full_chain(error),
              "invalid encrypted content encoding: invalid base64 character");
  }
}

TEST_F(WorkerCryptoTest, DecryptedContentMustBeTheExpectedJson) {
  const Cipher cipher = Cipher::open(store());
  EXPECT_EQ(cipher.unseal_json<boost::json::value>("a/1", cipher.seal_text("a/1", " {} \n")),
            boost::json::value(boost::json::object()));
  // These envelopes authenticate correctly, so the failure comes after decryption. Malformed text,
  // trailing content and valid JSON of the wrong type all give the same message; only surrounding
  // whitespace is tolerated, as the check above shows.
  for (const std::string plaintext : {"not json", "{} x", "{}{}", "\"text\"", "{\"a\":1}"}) {
    SCOPED_TRACE(plaintext);
    const std::string sealed = cipher.seal_text("a/1", plaintext);
    EXPECT_EQ(error_of([&] { cipher.unseal_json<std::int64_t>("a/1", sealed); }),
              "invalid decrypted content");
  }
}

TEST_F(WorkerCryptoTest, PlaintextBoundIsExactlyFortyEightMebibytes) {
  const Cipher cipher = Cipher::open(store());
  std::string plaintext(worker_crypto::kMaxPlaintextBytes, 'a');
  plaintext.front() = '"';
  plaintext.back() = '"';
  const std::string sealed = cipher.seal_text("a/1", plaintext);
  EXPECT_EQ(sealed.size(), worker_crypto::kMaxEnvelopeChars);
  // 50,331,648 plaintext bytes plus 28 make 50,331,676, which is 16,777,226 base64 groups or
  // 67,108,904 characters, and the 7-character tag brings it to 67,108,911. The oversized case in
  // the order test is one character longer.
  EXPECT_EQ(sealed.size(), 67'108'911u);
  EXPECT_EQ(cipher.unseal_json<std::string>("a/1", sealed).size(), plaintext.size() - 2);

  plaintext.insert(1, "a");
  EXPECT_EQ(error_of([&] { cipher.seal_text("a/1", plaintext); }),
            "content exceeds encryption bound");
  // The bound applies to the serialized text. Without its quotes the string is one byte under the
  // limit, but serializing adds two quotes and puts it one byte over.
  EXPECT_EQ(error_of([&] { cipher.seal_json("a/1", plaintext.substr(1, plaintext.size() - 2)); }),
            "content exceeds encryption bound");
}

// ---- Migration ----

class MigrationTest : public WorkerCryptoTest {
 protected:
  // The database and the cipher share one store path, so the key lies beside the database file.
  // Both are optionals because they can only be built once the fixture's directory exists; as
  // members of the derived class they are destroyed before that directory object.
  void SetUp() override {
    db_.emplace(sqlite::Database::open(store()));
    db_->exec(
        "CREATE TABLE claims(claim_id TEXT PRIMARY KEY,job_id TEXT NOT NULL,"
        "claim_json TEXT NOT NULL,completion TEXT)");
    cipher_.emplace(Cipher::open(store()));
  }

  void insert(std::string_view id, std::string_view claim_json,
              std::optional<std::string> completion = std::nullopt) {
    db_->execute("INSERT INTO claims VALUES(?1,'job',?2,?3)", id, claim_json, completion);
  }

  // Ordering by rowid returns rows in insertion order, which lets the tests address them by index.
  std::vector<std::tuple<std::string, std::string, std::optional<std::string>>> rows() {
    return db_->prepare("SELECT claim_id,claim_json,completion FROM claims ORDER BY rowid")
        .rows<std::string, std::string, std::optional<std::string>>();
  }

  // Envelopes are bound to "claim/" plus the row's claim_id, so tests must seal with that same
  // string. The result is true when a value was converted and false when there was nothing to
  // convert.
  bool migrate(std::string_view column) {
    return worker_crypto::migrate_column(*db_, *cipher_, "claims", "claim_id", column, "claim");
  }

  std::optional<sqlite::Database> db_;
  std::optional<Cipher> cipher_;
};

TEST_F(MigrationTest, SealsPlainRowsVerifiesSealedOnesAndReportsChange) {
  // One row for each path: plain JSON with loose spacing, a value already sealed for its own row,
  // and a bare JSON string.
  insert("c1", "{ \"n\" : 1.50 , \"s\" : \"x\" }");
  insert("c2", cipher_->seal_text("claim/c2", "[2]"));
  insert("c3", "\"three\"");

  EXPECT_TRUE(migrate("claim_json"));
  const auto after = rows();
  ASSERT_EQ(after.size(), 3u);
  // Plain values come back as compact JSON with their numbers exactly as written.
  EXPECT_EQ(cipher_->open_text("claim/c1", std::get<1>(after[0])), "{\"n\":1.50,\"s\":\"x\"}");
  EXPECT_EQ(cipher_->open_text("claim/c2", std::get<1>(after[1])), "[2]");
  EXPECT_EQ(cipher_->open_text("claim/c3", std::get<1>(after[2])), "\"three\"");

  // Nothing left to do; sealed values are left untouched.
  EXPECT_FALSE(migrate("claim_json"));
  // Sealing again would pick a new nonce and change the text even for the same plaintext, so equal
  // rows prove that the values were not rewritten.
  EXPECT_EQ(rows(), after);
  // NULL values are not visited.
  EXPECT_FALSE(migrate("completion"));
}

TEST_F(MigrationTest, AnyBadRowLeavesTheWholeColumnAsItWas) {
  struct Case {
    std::string name;
    std::string bad_value;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"legacy value that is not JSON", "not json", "legacy worker content is invalid"},
      {"sealed value of another row", "", "content authentication failed"},
      {"sealed value that is not JSON", "", "invalid decrypted content"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db_->exec("DELETE FROM claims");
    insert("c1", "{\"a\":1}");
    // The case names also select the value to build, since these two need the fixture's cipher;
    // renaming a case means changing the comparison too. The first value is sealed for c1 but
    // stored in c2, so it fails authentication. The second belongs to c2 and opens, but does not
    // hold JSON.
    std::string bad = c.bad_value;
    if (c.name == "sealed value of another row") bad = cipher_->seal_text("claim/c1", "{}");
    if (c.name == "sealed value that is not JSON") bad = cipher_->seal_text("claim/c2", "nope");
    insert("c2", bad);
    insert("c3", "[3]");
    const auto before = rows();
    EXPECT_EQ(error_of([&] { migrate("claim_json"); }), c.message);
    // c1 is convertible and comes before the bad row, so partial work that was kept would show
    // here as a changed c1. The transaction check makes sure the connection is usable for the next
    // case.
    EXPECT_EQ(rows(), before);
    EXPECT_FALSE(db_->in_transaction());
  }
}

TEST_F(MigrationTest, OversizedValuesAreRefused) {
  // Built by SQLite itself so the test never holds the oversized text.
  db_->exec("INSERT INTO claims VALUES('big','job',CAST(zeroblob(67108913) AS TEXT),NULL)");
  EXPECT_EQ(error_of([&] { migrate("claim_json"); }),
            "persisted worker content exceeds migration bound");

  db_->exec("DELETE FROM claims");
  db_->exec("INSERT INTO claims VALUES('big','job',CAST(zeroblob(50331649) AS TEXT),NULL)");
  // 50,331,649 is one byte over the plaintext limit yet below the bound on stored values hit
  // above. The text carries no envelope tag, so it is handled as legacy content and refused
  // because it could not be sealed.
  EXPECT_EQ(error_of([&] { migrate("claim_json"); }), "legacy worker content exceeds bound");
}

TEST_F(MigrationTest, OnlyKnownNamesReachTheSql) {
  // SQL identifiers cannot be bound as parameters, so names are checked against known ones first.
  // Some of these would work in SQLite: rowid and job_id are usable columns, and CLAIMS names the
  // same table because identifiers ignore case. They are refused all the same.
  const std::vector<std::array<std::string, 3>> cases = {
      {"state", "claim_id", "claim_json"},  {"claims; DROP TABLE claims", "claim_id", "claim_json"},
      {"claims", "rowid", "claim_json"},    {"claims", "claim_id", "job_id"},
      {"CLAIMS", "claim_id", "claim_json"},
  };
  for (const auto& [table, key, value] : cases) {
    SCOPED_TRACE(table + " " + key + " " + value);
    EXPECT_EQ(error_of([&] {
                worker_crypto::migrate_column(*db_, *cipher_, table, key, value, "claim");
              }),
              "unknown content migration");
  }
  // The two entries are the claims table and the index SQLite creates automatically for its text
  // primary key, so nothing was dropped or added.
  EXPECT_EQ(db_->query_value<std::int64_t>("SELECT count(*) FROM sqlite_master"), 2);
}

TEST_F(MigrationTest, CompactionEmptiesTheLogOnlyWhenAsked) {
  db_->exec("PRAGMA journal_mode=WAL");
  insert("c1", "{}");
  // SQLite keeps the write-ahead log beside the database under this suffix. The inserted row goes
  // there first, which is why the log is not empty before compaction.
  const fs::path wal = store().string() + "-wal";
  ASSERT_GT(fs::file_size(wal), 0u);
  worker_crypto::compact_migration(*db_, false);
  EXPECT_GT(fs::file_size(wal), 0u);
  worker_crypto::compact_migration(*db_, true);
  // An ordinary checkpoint normally leaves the log file at its size, so zero bytes means the log
  // was truncated. The row count then confirms that its content reached the main database.
  EXPECT_EQ(fs::file_size(wal), 0u);
  EXPECT_EQ(rows().size(), 1u);
}

}  // namespace
