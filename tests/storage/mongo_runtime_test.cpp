// The storage role's private state on real files, and its pure checks of grants, documents,
// replies and client options.
#include "storage/mongo_runtime.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/build_constants.hpp"
#include "core/codec.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"
#include "core/mongo_connection.hpp"
#include "core/runtime.hpp"
#include "core/worker_crypto.hpp"
#include "support/errors.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "worker/config_watch.hpp"

namespace {

namespace fs = std::filesystem;
using mongo_bson::Array;
using mongo_bson::Document;
using mongo_runtime::Record;
using support::error_of;

// Records and grants are accepted for this node alone; the tests use other ids to provoke
// refusals.
constexpr std::string_view kRuntimeNode = build::kDesignatedStorageNode;
constexpr std::string_view kRuntimeGrant = "6f1c2a34-1b2c-4d5e-8f90-123456789abc";
constexpr std::string_view kRuntimeClaim = "0e4b6a52-8d1f-4c3a-9b7e-5f2d1c0a9e84";
constexpr std::string_view kRuntimeDatabase = "velnor_compute_metrics";
// A fixed time, passed to check_grant as the current one, so the expiry cases do not depend on the
// clock.
constexpr std::int64_t kNow = 1'700'000'000;
const std::string kRuntimePassword(64, 'a');

// A record that passes check_record. The password is 5 + 59 = 64 characters, the exact length
// required, and its start includes an upper-case letter, a lower-case letter, a digit, '-' and
// '_', which are allowed. Tests copy it and break one thing at a time.
Record valid_record() {
  return Record{1,
                std::string(kRuntimeNode),
                std::string(kRuntimeGrant),
                mongo_runtime::username(kRuntimeNode, kRuntimeGrant),
                "Ab0-_" + std::string(59, 'z'),
                std::nullopt};
}

// Does not check that state and code fit together, so tests can also build the refused pairs, such
// as failed without a code.
MongoCompletion valid_completion(MongoState state, std::optional<MongoFailure> code) {
  return MongoCompletion{std::string(kRuntimeNode), std::string(kRuntimeGrant),
                         std::string(kRuntimeClaim), state, code};
}

using support::read_file;

// Sorted because a directory iterator gives its entries in no fixed order, while the tests compare
// whole lists.
std::vector<std::string> names_in(const fs::path& directory) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(directory)) {
    out.push_back(entry.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// ---- User name and record rules ----

TEST(MongoRuntimeRecord, UserNameIsThePrefixAndTwentyFourDigitsOfTheLabelledDigest) {
  // The digest is taken over "label:node:grant". The prefix has 15 characters, and with 24 hex
  // digits that makes 39.
  const std::string name = mongo_runtime::username(kRuntimeNode, kRuntimeGrant);
  const std::string digest = codec::hex_digest(
      crypto::sha256(std::string(build::kMongoStorageLabel) + ":" + std::string(kRuntimeNode) +
                     ":" + std::string(kRuntimeGrant)));
  EXPECT_EQ(name, "velnor_metrics_" + digest.substr(0, 24));
  EXPECT_EQ(name.size(), 39u);
  // Changing only the grant changes the name, so databases claimed under different grants get
  // different users.
  EXPECT_NE(mongo_runtime::username(kRuntimeNode, kRuntimeClaim), name);
}

TEST(MongoRuntimeRecord, CheckRefusesEachBrokenRuleWithItsMessage) {
  // One change to a valid record and the message it must cause; an empty message means the record
  // is accepted. edit is a plain function pointer, so the lambdas cannot capture, and values such
  // as another node id are written out inside them.
  struct Case {
    const char* what;
    void (*edit)(Record&);
    std::string node;
    const char* message;
  };
  const std::string node(kRuntimeNode);
  // The cases fall into two groups by message: rules on the record itself, and rules on its
  // completion. The password must have exactly 64 characters, so 63 and 65 are both tried, and '+'
  // and '/' stand for the characters outside the accepted set. A completion must be ready without
  // a code or failed with one.
  const std::vector<Case> cases = {
      {"valid", [](Record&) {}, node, ""},
      {"valid with ready completion",
       [](Record& r) { r.completion = valid_completion(MongoState::ready, std::nullopt); }, node,
       ""},
      {"valid with failed completion",
       [](Record& r) {
         r.completion = valid_completion(MongoState::failed, MongoFailure::setup_failed);
       },
       node, ""},
      {"another node", [](Record&) {}, "node-00000000000000000000000000000000",
       "invalid private MongoDB state"},
      {"short node id", [](Record&) {}, "node-1", "invalid private MongoDB state"},
      {"schema 2", [](Record& r) { r.schema = 2; }, node, "invalid private MongoDB state"},
      {"record of another node", [](Record& r) { r.node_id = "node-x"; }, node,
       "invalid private MongoDB state"},
      {"upper-case owner grant",
       [](Record& r) {
         r.owner_grant = "6F1C2A34-1B2C-4D5E-8F90-123456789ABC";
         // The user name is computed again from the upper-case grant, so the two agree and the
         // spelling of the grant is the one thing left to refuse.
         r.username = mongo_runtime::username(r.node_id, r.owner_grant);
       },
       node, "invalid private MongoDB state"},
      {"owner grant changed without its user name",
       [](Record& r) { r.owner_grant = std::string(kRuntimeClaim); }, node,
       "invalid private MongoDB state"},
      {"edited user name", [](Record& r) { r.username.back() ^= 1; }, node,
       "invalid private MongoDB state"},
      {"63-character password", [](Record& r) { r.password.pop_back(); }, node,
       "invalid private MongoDB state"},
      {"65-character password", [](Record& r) { r.password += "a"; }, node,
       "invalid private MongoDB state"},
      {"password with +", [](Record& r) { r.password[3] = '+'; }, node,
       "invalid private MongoDB state"},
      {"password with /", [](Record& r) { r.password[3] = '/'; }, node,
       "invalid private MongoDB state"},
      {"failed completion without code",
       [](Record& r) { r.completion = valid_completion(MongoState::failed, std::nullopt); }, node,
       "invalid private MongoDB completion"},
      {"ready completion with code",
       [](Record& r) {
         r.completion = valid_completion(MongoState::ready, MongoFailure::setup_failed);
       },
       node, "invalid private MongoDB completion"},
      {"upper-case claim id",
       [](Record& r) {
         r.completion = valid_completion(MongoState::ready, std::nullopt);
         // State and code are a valid pair here, so the refusal comes from the spelling of the
         // claim id.
         r.completion->claim_id = "0E4B6A52-8D1F-4C3A-9B7E-5F2D1C0A9E84";
       },
       node, "invalid private MongoDB completion"},
      {"completion of another node",
       [](Record& r) {
         r.completion = valid_completion(MongoState::ready, std::nullopt);
         r.completion->node_id = "node-x";
       },
       node, "invalid private MongoDB completion"},
  };
  for (const Case& c : cases) {
    // A fresh record for each case, so one edit cannot affect the next.
    Record record = valid_record();
    c.edit(record);
    EXPECT_EQ(error_of([&] { mongo_runtime::check_record(record, c.node); }), c.message) << c.what;
  }
}

// Record::from_json's record of `text`.
Record read_record(std::string_view text) {
  Record record;
  // from_json throws on text of the wrong form, which is what the refusal checks below catch.
  Record::from_json(text, record);
  return record;
}

TEST(MongoRuntimeRecord, JsonFormIsCompactInFieldOrderAndReadStrictly) {
  Record record = valid_record();
  record.completion = valid_completion(MongoState::ready, std::nullopt);
  const std::string text = json::to_text(record);
  // The fixed start and end pin down the field order and the absence of spaces. A completion
  // without a code is written with an explicit null and not left out.
  EXPECT_TRUE(text.starts_with(R"({"schema":1,"node_id":)")) << text;
  EXPECT_TRUE(text.ends_with(R"("error_code":null}})")) << text;
  // Reading and writing again gives the same text, so no field is lost or reordered on the way.
  EXPECT_EQ(json::to_text(read_record(text)), text);

  record.completion = valid_completion(MongoState::failed, MongoFailure::ownership_mismatch);
  EXPECT_TRUE(json::to_text(record).ends_with(R"("error_code":"ownership_mismatch"}})"));

  // The fields may also come as an array in declaration order. The short values would fail
  // check_record, so parsing judges the form alone and the rules are applied separately.
  const std::string array = R"([1,"n","g","u","p",null])";
  EXPECT_EQ(read_record(array).username, "u");
  EXPECT_NE(
      error_of([] { read_record(R"([1,"n","g","u","p"])"); }).find("struct Record with 6 elements"),
      std::string::npos);
  // Replaces the closing brace with an extra member "x", so the text stays well-formed JSON and
  // the unknown field is what gets refused.
  EXPECT_NE(error_of([&] { read_record(text.substr(0, text.size() - 1) + R"(,"x":1})"); }), "");
  // The completion may be null but must be present; leaving it out is an error.
  EXPECT_NE(error_of([] {
              read_record(
                  R"({"schema":1,"node_id":"n","owner_grant":"g","username":"u","password":"p"})");
            }),
            "");
  // All six fields are there, but "schema" comes twice. Repeated fields are refused even when
  // their values agree.
  EXPECT_NE(
      error_of([] {
        read_record(
            R"({"schema":1,"schema":1,"node_id":"n","owner_grant":"g","username":"u","password":"p","completion":null})");
      }),
      "");
}

// ---- State directory ----

class MongoRuntimeFiles : public ::testing::Test {
 protected:
  fs::path database() const { return dir_.file("worker.sqlite3"); }
  // The state directory takes the database's path with its extension replaced by ".mongo".
  fs::path state() const { return dir_.file("worker.mongo"); }
  // The second argument allows the directory to be created; with false it must already exist.
  fs::path make_state() const { return mongo_runtime::state_directory(database(), true); }
  fs::path record_file() const { return state() / "credentials.json"; }
  // An empty result means there is no record file. A file that is present but unusable makes load
  // throw, so the two cases stay distinct for the tests.
  std::optional<Record> load() const {
    std::optional<Record> out;
    if (!mongo_runtime::load(state(), kRuntimeNode, out.emplace())) out.reset();
    return out;
  }

  support::TempDir dir_;
};

TEST_F(MongoRuntimeFiles, StateDirectoryIsBesideTheDatabaseAndPrivate) {
  EXPECT_EQ(make_state(), state());
  struct stat status {};
  // lstat looks at the entry itself, so a link would not pass for a directory here. The mask keeps
  // the permission bits and drops the file type that st_mode also holds.
  ASSERT_EQ(::lstat(state().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);
  // An existing private directory is accepted, with and without creation.
  EXPECT_EQ(make_state(), state());
  EXPECT_EQ(mongo_runtime::state_directory(database(), false), state());
}

TEST_F(MongoRuntimeFiles, StateDirectoryRefusals) {
  // An empty path and a relative one are refused alike, so the state cannot end up depending on
  // the current directory.
  EXPECT_EQ(error_of([] { mongo_runtime::state_directory("", true); }),
            "invalid private MongoDB state path");
  EXPECT_EQ(error_of([] { mongo_runtime::state_directory("worker.sqlite3", true); }),
            "invalid private MongoDB state path");
  // Without creation a missing directory is the operating system's error.
  EXPECT_EQ(error_of([&] { mongo_runtime::state_directory(database(), false); }),
            "No such file or directory");

  // Group write on the parent is enough for a refusal, since members of the group could then
  // rename or replace the state directory inside it.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0775), 0);
  EXPECT_EQ(error_of([&] { make_state(); }),
            "MongoDB state requires an account-owned protected parent");
  // Restored so that the next checks get past the parent and reach the state directory itself.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0700), 0);

  make_state();
  // Read access for the group is already too much. The existing directory is refused and not
  // quietly given its right mode.
  ASSERT_EQ(::chmod(state().c_str(), 0750), 0);
  EXPECT_EQ(error_of([&] { make_state(); }), "MongoDB state directory must be private");
  ASSERT_EQ(::chmod(state().c_str(), 0700), 0);

  // A link in place of the directory or of the parent is refused.
  const fs::path linked_parent = dir_.file("linked");
  fs::create_directory_symlink(dir_.path(), linked_parent);
  // The database's parent would be linked/w, which does not exist. Creation covers the last
  // directory and not missing parents, so this is the system's error.
  EXPECT_EQ(error_of([&] { mongo_runtime::state_directory(linked_parent / "w/x.sqlite3", true); }),
            "No such file or directory");
  // Here the parent is the link itself. It is refused although the directory it points to is
  // acceptable.
  EXPECT_EQ(error_of([&] { mongo_runtime::state_directory(linked_parent / "x.sqlite3", false); }),
            "MongoDB state requires an account-owned protected parent");
  // The link leads to the valid state directory made above, so it is the link and not its target
  // that gets refused.
  fs::create_directory_symlink(state(), dir_.file("other.mongo"));
  EXPECT_EQ(error_of([&] { mongo_runtime::state_directory(dir_.file("other.sqlite3"), true); }),
            "MongoDB state directory must be private");
}

// ---- Role record files ----

TEST_F(MongoRuntimeFiles, SavedRecordIsSealedPrivateAndLoadsBack) {
  make_state();
  // A directory without a record file is the normal first start and not an error.
  EXPECT_EQ(load(), std::nullopt);
  Record record = valid_record();
  record.completion = valid_completion(MongoState::failed, MongoFailure::permission_denied);
  mongo_runtime::save(state(), record);

  const std::string first = read_file(record_file());
  EXPECT_TRUE(first.starts_with("vlenc1:"));
  // Checks the stored bytes directly: the password must not be readable in the file.
  EXPECT_EQ(first.find(record.password), std::string::npos);
  struct stat status {};
  ASSERT_EQ(::lstat(record_file().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  ASSERT_TRUE(load().has_value());
  // Compared as JSON text, which covers the record's fields and its completion in one step.
  EXPECT_EQ(json::to_text(*load()), json::to_text(record));

  // A fresh nonce each time; no temporary file stays behind.
  mongo_runtime::save(state(), record);
  EXPECT_NE(read_file(record_file()), first);
  EXPECT_EQ(json::to_text(*load()), json::to_text(record));
  // The whole list is compared, so a leftover would show. The two "storage.content" files belong
  // to the cipher opened under the name "storage" in the same directory.
  EXPECT_EQ(names_in(state()),
            (std::vector<std::string>{"credentials.json", "storage.content.initialized",
                                      "storage.content.key"}));
}

TEST_F(MongoRuntimeFiles, InvalidRecordIsNeverWritten) {
  make_state();
  Record record = valid_record();
  record.node_id = "node-00000000000000000000000000000000";
  // Computed again so that the user name fits the foreign node. The record is then consistent in
  // itself and is refused purely for its node.
  record.username = mongo_runtime::username(record.node_id, record.owner_grant);
  EXPECT_EQ(error_of([&] { mongo_runtime::save(state(), record); }),
            "invalid private MongoDB state");
  // The check comes before the write, so a refused record leaves no file behind.
  EXPECT_FALSE(fs::exists(record_file()));
}

TEST_F(MongoRuntimeFiles, LegacyPlainRecordIsReturnedAndSealedInPlace) {
  make_state();
  const Record record = valid_record();
  // Plain JSON without the sealing prefix, the form a legacy record has.
  support::write_private_file(record_file(), json::to_text(record));
  ASSERT_TRUE(load().has_value());
  // The first load sealed the file, so this second one reads the sealed form. Both forms must give
  // the same record.
  EXPECT_EQ(load()->password, record.password);
  EXPECT_TRUE(read_file(record_file()).starts_with("vlenc1:"));

  // A legacy file that breaks the rules is refused and left as it was.
  Record broken = record;
  broken.password = "short";
  // Correct JSON with a password of 5 characters instead of 64, so parsing succeeds and the rule
  // check fails.
  const std::string text = json::to_text(broken);
  support::write_private_file(record_file(), text);
  EXPECT_EQ(error_of([&] { load(); }), "invalid private MongoDB state");
  // The rules are checked before sealing. Sealing first would have changed the bytes of a file
  // that is then refused.
  EXPECT_EQ(read_file(record_file()), text);
}

TEST_F(MongoRuntimeFiles, RecordFileSizeBoundIsInclusive) {
  make_state();
  std::string text = json::to_text(valid_record());
  // JSON allows trailing spaces, so padding changes the size and nothing else. The first text is
  // exactly at the limit and the second one byte above.
  text.resize(mongo_runtime::kMaxRecordBytes, ' ');
  support::write_private_file(record_file(), text);
  EXPECT_TRUE(load().has_value());

  text = json::to_text(valid_record());
  text.resize(mongo_runtime::kMaxRecordBytes + 1, ' ');
  support::write_private_file(record_file(), text);
  EXPECT_EQ(error_of([&] { load(); }), "private MongoDB state too large");
}

TEST_F(MongoRuntimeFiles, UnreadableRecordFiles) {
  make_state();
  const fs::path file = record_file();
  // A prefix with nothing or too little after it, an object without the fields, and text that is
  // no JSON share one message. Bytes that are not UTF-8 are reported separately: \xff cannot occur
  // in valid UTF-8.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"vlenc1:", "invalid private MongoDB state"},
      {"vlenc1:AAAA", "invalid private MongoDB state"},
      {"{}", "invalid private MongoDB state"},
      {"not json", "invalid private MongoDB state"},
      {std::string("{\"schema\":\xff}"), "stream did not contain valid UTF-8"},
  };
  for (const auto& [text, message] : cases) {
    support::write_private_file(file, text);
    EXPECT_EQ(error_of([&] { load(); }), message) << text;
  }

  // Sealed for this node, opened for another: the associated data differs.
  mongo_runtime::save(state(), valid_record());
  EXPECT_EQ(error_of([&] {
              Record record;
              mongo_runtime::load(state(), "node-00000000000000000000000000000000", record);
            }),
            "invalid private MongoDB state");
}

TEST_F(MongoRuntimeFiles, LinksInPlaceOfTheRecord) {
  make_state();
  // A dangling link is invalid state, not a missing record.
  fs::create_symlink(dir_.file("missing.json"), record_file());
  EXPECT_EQ(error_of([&] { load(); }), "invalid private MongoDB state");
  // Removes the link and not a target, which makes room for the second link of the same name.
  fs::remove(record_file());

  // A link to a live file is refused by the private-file check.
  support::write_private_file(dir_.file("real.json"), json::to_text(valid_record()));
  fs::create_symlink(dir_.file("real.json"), record_file());
  EXPECT_EQ(error_of([&] { load(); }), "open private file");
  // ...and write_private never replaces it.
  EXPECT_EQ(error_of([&] { mongo_runtime::save(state(), valid_record()); }), "open private file");
  // The entry is still a link, so the refused save did not put a new file in its place.
  EXPECT_TRUE(fs::is_symlink(record_file()));
}

TEST_F(MongoRuntimeFiles, WritePrivateReplacesOnlyPrivateFiles) {
  make_state();
  // The first call creates the file and the second replaces it. The content is stored as given:
  // sealing is left to the callers that need it, as the plain "two" below shows.
  mongo_runtime::write_private(state(), "a.txt", "one");
  mongo_runtime::write_private(state(), "a.txt", "two");
  EXPECT_EQ(read_file(state() / "a.txt"), "two");

  // A hard-linked file is refused and keeps its content.
  ASSERT_EQ(::link((state() / "a.txt").c_str(), dir_.file("b.txt").c_str()), 0);
  EXPECT_EQ(error_of([&] { mongo_runtime::write_private(state(), "a.txt", "three"); }),
            "private file must belong to service account, have one link and mode 600");
  EXPECT_EQ(read_file(state() / "a.txt"), "two");
  // The refused third write left no temporary file, and write_private made no key files either.
  EXPECT_EQ(names_in(state()), (std::vector<std::string>{"a.txt"}));
}

// ---- Connection file ----

TEST_F(MongoRuntimeFiles, ConnectionFileIsTheOneTheMetricsConnectionOpens) {
  make_state();
  const Record record = valid_record();
  // The returned config names the file and brings a slot whose connection is still empty: saving
  // prepares a connection but does not open one.
  const metrics::MongoConfig config = mongo_runtime::save_uri(state(), record);
  EXPECT_EQ(config.uri_file, state() / "mongodb.uri");
  ASSERT_NE(config.slot, nullptr);
  EXPECT_EQ(config.slot->connection, nullptr);

  const std::string stored = read_file(config.uri_file);
  EXPECT_TRUE(stored.starts_with("vlenc1:"));
  EXPECT_EQ(stored.find(record.password), std::string::npos);
  // The key lies in the state directory under the name "storage", so opening the cipher there must
  // be enough to read the connection file.
  const worker_crypto::Cipher cipher = worker_crypto::Cipher::open(state() / "storage");
  // User name and password go into the URI as they are. That works because check_record limits the
  // password to characters with no special meaning in a URI, refusing '/' and '+'.
  EXPECT_EQ(cipher.unseal_uri(stored),
            "mongodb://" + record.username + ":" + record.password +
                "@localhost:27017/velnor_compute_metrics?authSource=velnor_compute_metrics"
                "&authMechanism=SCRAM-SHA-256&directConnection=true");

  // The metrics side opens it with the same key and takes it as a local application.
  runtime::Runtime runtime{1, 2};
  auto task =
      [](metrics::MongoConfig c) -> boost::asio::awaitable<std::optional<mongo_client::Options>> {
    co_return co_await metrics::MongoConnection::connect<worker_crypto::Cipher>(c);
  };
  const std::optional<mongo_client::Options> options = runtime.block_on(task(config));
  ASSERT_TRUE(options.has_value());
  EXPECT_EQ(options->username(), record.username);
  // The saved connection must pass the same locality check that is tested on its own further down,
  // with the port the role uses.
  EXPECT_TRUE(mongo_runtime::local_application(*options, 27017));
  // The file was already sealed, and opening it leaves its bytes alone. Sealing again would show,
  // because each seal takes a fresh nonce.
  EXPECT_EQ(read_file(config.uri_file), stored);
}

// ---- Grants ----

TEST(MongoRuntimeGrant, ChecksIdentityThenExpiryThenCredential) {
  // Expires exactly 300 seconds after kNow, the latest time accepted, so the base case also tests
  // the upper limit.
  const MongoGrant valid{std::string(kRuntimeGrant),
                         std::string(kRuntimeClaim),
                         std::string(kRuntimeNode),
                         kNow + 300,
                         "admin",
                         "secret"};
  struct Case {
    const char* what;
    void (*edit)(MongoGrant&);
    std::string node;
    // Empty when the grant is accepted, otherwise the failure to report.
    std::optional<MongoFailure> expected;
  };
  const std::string node(kRuntimeNode);
  const std::string other = "node-00000000000000000000000000000000";
  // The accepted expiry runs from now + 1 to now + 300. User names take 1 to 63 bytes and
  // passwords 1 to 1024. Control characters are refused by code point and not by byte: U+0085 and
  // U+00A0 both start with the byte c2, but the first is a control character and the second a
  // no-break space, which passes.
  const std::vector<Case> cases = {
      {"valid at now + 300", [](MongoGrant&) {}, node, std::nullopt},
      {"valid at now + 1", [](MongoGrant& g) { g.expires_at = kNow + 1; }, node, std::nullopt},
      {"expires now", [](MongoGrant& g) { g.expires_at = kNow; }, node,
       MongoFailure::command_expired},
      {"now + 301", [](MongoGrant& g) { g.expires_at = kNow + 301; }, node,
       MongoFailure::command_expired},
      {"grant for another node", [](MongoGrant& g) { g.node_id = "node-x"; }, node,
       MongoFailure::identity_mismatch},
      {"not the storage node, even expired",
       [](MongoGrant& g) {
         // The grant agrees with the node it is checked against, but that node is not the
         // designated one. It is expired as well, and the identity failure must win.
         g.node_id = "node-00000000000000000000000000000000";
         g.expires_at = 0;
       },
       other, MongoFailure::identity_mismatch},
      {"upper-case grant id",
       [](MongoGrant& g) { g.grant_id = "6F1C2A34-1B2C-4D5E-8F90-123456789ABC"; }, node,
       MongoFailure::identity_mismatch},
      {"braced claim id",
       [](MongoGrant& g) {
         g.claim_id = "{0e4b6a52-8d1f-4c3a-9b7e-5f2d1c0a9e84}";
         // Expired too, so this shows that the spelling of the ids is judged before the time.
         g.expires_at = 0;
       },
       node, MongoFailure::identity_mismatch},
      {"63-byte user", [](MongoGrant& g) { g.admin_user = std::string(63, 'u'); }, node,
       std::nullopt},
      {"64-byte user", [](MongoGrant& g) { g.admin_user = std::string(64, 'u'); }, node,
       MongoFailure::authentication_failed},
      {"empty user", [](MongoGrant& g) { g.admin_user.clear(); }, node,
       MongoFailure::authentication_failed},
      {"1024-byte password", [](MongoGrant& g) { g.admin_password = std::string(1024, 'p'); }, node,
       std::nullopt},
      {"1025-byte password", [](MongoGrant& g) { g.admin_password = std::string(1025, 'p'); }, node,
       MongoFailure::authentication_failed},
      {"empty password", [](MongoGrant& g) { g.admin_password.clear(); }, node,
       MongoFailure::authentication_failed},
      {"password with U+0085", [](MongoGrant& g) { g.admin_password = "pa\xc2\x85ss"; }, node,
       MongoFailure::authentication_failed},
      {"password with U+00A0", [](MongoGrant& g) { g.admin_password = "pa\xc2\xa0ss"; }, node,
       std::nullopt},
      {"user with DEL", [](MongoGrant& g) { g.admin_user = "ad\x7fmin"; }, node,
       MongoFailure::authentication_failed},
      {"user with tab", [](MongoGrant& g) { g.admin_user = "ad\tmin"; }, node,
       MongoFailure::authentication_failed},
  };
  for (const Case& c : cases) {
    // Each case edits its own copy and leaves the valid grant for the next.
    MongoGrant grant = valid;
    c.edit(grant);
    EXPECT_EQ(mongo_runtime::check_grant(grant, c.node, kNow), c.expected) << c.what;
  }
}

TEST(MongoRuntimeGrant, CompletionCopiesTheGrantIdentity) {
  const MongoGrant grant{std::string(kRuntimeGrant),
                         std::string(kRuntimeClaim),
                         std::string(kRuntimeNode),
                         kNow,
                         "admin",
                         "secret"};
  // No failure gives ready with a null code, while a failure gives failed with that code. The
  // node, grant and claim ids come from the grant; its credential has no place in a completion.
  EXPECT_EQ(json::to_text(mongo_runtime::completion(grant, std::nullopt)),
            json::to_text(valid_completion(MongoState::ready, std::nullopt)));
  EXPECT_EQ(json::to_text(mongo_runtime::completion(grant, MongoFailure::setup_failed)),
            json::to_text(valid_completion(MongoState::failed, MongoFailure::setup_failed)));
}

TEST(MongoRuntimeGrant, UuidIsTheCanonicalSpellingOnly) {
  // The refused spellings below denote the same UUID. Accepting them would matter because the user
  // name is a digest of the grant's text: two spellings of one grant would give two users.
  EXPECT_TRUE(mongo_runtime::uuid(kRuntimeGrant));
  EXPECT_FALSE(mongo_runtime::uuid("6F1C2A34-1B2C-4D5E-8F90-123456789ABC"));
  EXPECT_FALSE(mongo_runtime::uuid("{6f1c2a34-1b2c-4d5e-8f90-123456789abc}"));
  EXPECT_FALSE(mongo_runtime::uuid("urn:uuid:6f1c2a34-1b2c-4d5e-8f90-123456789abc"));
  EXPECT_FALSE(mongo_runtime::uuid("6f1c2a341b2c4d5e8f90123456789abc"));
}

// ---- Documents ----

TEST(MongoRuntimeDocuments, MarkerHasItsFieldsInOrderWithExactTypes) {
  const Record record = valid_record();
  // The marker stored in the database repeats the record's node, user name and owner grant, which
  // ties the database to this one record.
  const Document marker = mongo_runtime::owned_marker(record);
  EXPECT_EQ(marker, Document()
                        .append("_id", "velnor-compute-storage-v1")
                        .append("schema", std::int32_t{1})
                        .append("node_id", record.node_id)
                        .append("username", record.username)
                        .append("owner_grant", record.owner_grant));
  EXPECT_TRUE(mongo_runtime::marker_matches(marker, record));

  Document extra = marker;
  // A field that the role does not know is tolerated, so a note added to the marker does not lose
  // the claim.
  extra.append("note", "kept");
  EXPECT_TRUE(mongo_runtime::marker_matches(extra, record));

  // The same values, but schema is a 64-bit integer. The match compares types as well as values,
  // so 1 as int64 does not equal 1 as int32.
  const Document wide = Document()
                            .append("_id", "velnor-compute-storage-v1")
                            .append("schema", std::int64_t{1})
                            .append("node_id", record.node_id)
                            .append("username", record.username)
                            .append("owner_grant", record.owner_grant);
  EXPECT_FALSE(mongo_runtime::marker_matches(wide, record));
  Record other_grant = record;
  // The marker is valid but names another owner grant than the record, so the database counts as
  // not ours. An empty document, as below, fails in the same way.
  other_grant.owner_grant = std::string(kRuntimeClaim);
  EXPECT_FALSE(mongo_runtime::marker_matches(marker, other_grant));
  EXPECT_FALSE(mongo_runtime::marker_matches(Document(), record));
}

// Builds one entry of a user's "roles" array in the shape the server reports it.
Document role(std::string_view name, std::string_view db) {
  return Document().append("role", name).append("db", db);
}

TEST(MongoRuntimeDocuments, UsersAndRoles) {
  const Record record = valid_record();
  // Shaped like an entry of a usersInfo reply. customData holds the same marker as the database,
  // so the user shows by itself which record it belongs to.
  const Document user = Document()
                            .append("_id", "velnor_compute_metrics." + record.username)
                            .append("user", record.username)
                            .append("db", kRuntimeDatabase)
                            .append("roles", Array{role("readWrite", kRuntimeDatabase)})
                            .append("customData", mongo_runtime::owned_marker(record));
  EXPECT_TRUE(mongo_runtime::owned_user(user, record));
  // user_matches compares just the name and the database, while owned_user also asks for the
  // single role and the marker.
  EXPECT_TRUE(mongo_runtime::user_matches(user, record.username));
  // An empty optional stands for a user the server did not find, and neither check accepts it.
  EXPECT_FALSE(mongo_runtime::owned_user(std::nullopt, record));
  EXPECT_FALSE(mongo_runtime::user_matches(std::nullopt, record.username));
  EXPECT_FALSE(mongo_runtime::user_matches(user, "someone"));
  // MongoDB users belong to a database, so the same name in "admin" is a different user.
  EXPECT_FALSE(mongo_runtime::user_matches(
      Document().append("user", record.username).append("db", "admin"), record.username));

  Document without_marker = user;
  // The same user without customData: name and role fit, but nothing proves that this record made
  // it.
  without_marker = Document()
                       .append("user", record.username)
                       .append("db", kRuntimeDatabase)
                       .append("roles", Array{role("readWrite", kRuntimeDatabase)});
  EXPECT_FALSE(mongo_runtime::owned_user(without_marker, record));
  // The marker is right, but an additional role gives the user more than it needs, which is enough
  // to disown it.
  const Document two_roles =
      Document()
          .append("user", record.username)
          .append("db", kRuntimeDatabase)
          .append("roles", Array{role("readWrite", kRuntimeDatabase), role("read", "admin")})
          .append("customData", mongo_runtime::owned_marker(record));
  EXPECT_FALSE(mongo_runtime::owned_user(two_roles, record));

  EXPECT_TRUE(mongo_runtime::only_role(Array{role("readWrite", kRuntimeDatabase)}));
  EXPECT_FALSE(mongo_runtime::only_role(Array{}));
  // The right role twice is refused too: the array must have exactly one element.
  EXPECT_FALSE(mongo_runtime::only_role(
      Array{role("readWrite", kRuntimeDatabase), role("readWrite", kRuntimeDatabase)}));
  EXPECT_FALSE(mongo_runtime::only_role(Array{role("read", kRuntimeDatabase)}));
  EXPECT_FALSE(mongo_runtime::only_role(Array{role("readWrite", "other")}));
  // A role given as a bare string names no database, so it does not count as a match.
  EXPECT_FALSE(mongo_runtime::only_role(Array{mongo_bson::Value("readWrite")}));
}

TEST(MongoRuntimeDocuments, ReceiptAcknowledgesExactlyOneDocumentWithoutErrors) {
  struct Case {
    const char* what;
    Document reply;
    bool valid;
  };
  // n must be an integer 1 of either width; a double 1.0 does not count. writeErrors may be absent
  // or an empty array, but a filled array or another type refuses the reply even with n at 1. For
  // writeConcernError its mere presence is enough, even as an empty document.
  const std::vector<Case> cases = {
      {"n int32 1", Document().append("n", std::int32_t{1}).append("ok", 1.0), true},
      {"n int64 1", Document().append("n", std::int64_t{1}), true},
      {"n double 1", Document().append("n", 1.0), false},
      {"n 0", Document().append("n", std::int32_t{0}), false},
      {"n 2", Document().append("n", std::int32_t{2}), false},
      {"no n", Document().append("ok", 1.0), false},
      {"empty writeErrors", Document().append("n", std::int32_t{1}).append("writeErrors", Array{}),
       true},
      {"a write error",
       Document()
           .append("n", std::int32_t{1})
           .append("writeErrors", Array{Document().append("code", std::int32_t{11000})}),
       false},
      {"writeErrors of another type",
       Document().append("n", std::int32_t{1}).append("writeErrors", Document()), false},
      {"empty writeConcernError",
       Document().append("n", std::int32_t{1}).append("writeConcernError", Document()), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mongo_runtime::valid_receipt(c.reply), c.valid) << c.what;
  }
}

// ---- Client options ----

TEST(MongoRuntimeOptions, OptionsDescribeTheLocalServer) {
  // User name and password contain ':', '@' and '/', which separate the parts of a URI. They must
  // come back unchanged below and must not shift the host or the database.
  const mongo_client::Options options =
      mongo_runtime::options("user:@/name", "p@ss:/word", "admin", 27017);
  ASSERT_EQ(options.hosts().size(), 1u);
  EXPECT_EQ(options.hosts()[0].spelled, "localhost");
  EXPECT_EQ(options.hosts()[0].port, 27017);
  EXPECT_EQ(options.username(), "user:@/name");
  EXPECT_TRUE(options.has_password());
  EXPECT_EQ(options.auth_source(), "admin");
  EXPECT_EQ(options.auth_mechanism(), "SCRAM-SHA-256");
  EXPECT_EQ(options.appname(), "Velnor compute metrics");
  // The options are looked up by their lower-case names.
  EXPECT_EQ(options.flag("directconnection"), true);
  EXPECT_EQ(options.int32("connecttimeoutms"), 3000);
  EXPECT_EQ(options.int32("serverselectiontimeoutms"), 3000);
  EXPECT_EQ(options.int32("maxpoolsize"), 2);
  EXPECT_EQ(options.int32("minpoolsize"), 0);
  EXPECT_FALSE(options.tls());
  const mongo_client::Options::WriteConcern concern = options.write_concern();
  // A write counts as done once a majority has it in the journal, with 3 seconds to get there.
  EXPECT_EQ(concern.w, "majority");
  EXPECT_EQ(concern.journal, true);
  EXPECT_EQ(concern.timeout_ms, 3000);

  EXPECT_FALSE(mongo_runtime::local_application(options, 27017));  // authenticates against admin
  // The same options with the metrics database as the authentication source pass, so that was the
  // one difference.
  EXPECT_TRUE(mongo_runtime::local_application(
      mongo_runtime::options("u", "p", kRuntimeDatabase, 27017), 27017));
}

TEST(MongoRuntimeOptions, LocalApplicationNamesTheLocalMetricsDatabase) {
  const std::string credential = "mongodb://u:p@";
  // The query that qualifies: log in against the metrics database with SCRAM-SHA-256. Most cases
  // keep it and vary the host.
  const std::string query = "/?authSource=velnor_compute_metrics&authMechanism=SCRAM-SHA-256";
  struct Case {
    std::string uri;
    // The port the caller requires. It is compared with the URI's port, where a missing one counts
    // as 27017.
    std::uint16_t expected_port;
    bool local;
  };
  const std::vector<Case> cases = {
      {credential + "localhost" + query, 27017, true},
      {credential + "localhost:27017" + query, 27017, true},
      {credential + "127.0.0.1" + query, 27017, true},
      {credential + "127.0.0.2:27017" + query, 27017, true},
      {credential + "[::1]:27017" + query, 27017, true},
      {credential + "localhost:27018" + query, 27018, true},
      {credential + "localhost" + query, 27018, false},
      {credential + "localhost:27018" + query, 27017, false},
      {credential + "LOCALHOST" + query, 27017, false},
      {credential + "[::ffff:127.0.0.1]" + query, 27017, false},
      {credential + "127.0.0.1.example" + query, 27017, false},
      {credential + "localhost,127.0.0.1" + query, 27017, false},
      {credential + "%2Ftmp%2Fmongodb-27017.sock" + query, 27017, false},
      {credential + "localhost/?authSource=admin&authMechanism=SCRAM-SHA-256", 27017, false},
      {credential + "localhost/?authSource=velnor_compute_metrics&authMechanism=SCRAM-SHA-1", 27017,
       false},
      {"mongodb://u@localhost" + query, 27017, false},
      {"mongodb://localhost/?authSource=velnor_compute_metrics", 27017, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        mongo_runtime::local_application(mongo_client::Options::parse(c.uri), c.expected_port),
        c.local)
        << c.uri;
  }
}

// ---- Announcement ----

class MongoRuntimeAnnounce : public ::testing::Test {
 protected:
  // A snapshot that differs between calls in the active flag alone; the connection config is set
  // in both cases, so the tests can see it arrive.
  worker::Snapshot snapshot(bool active) const {
    worker::Snapshot out;
    out.config.node_id = std::string(kRuntimeNode);
    out.config.mongodb = metrics::MongoConfig{dir_.file("worker.mongo/mongodb.uri")};
    out.prepared.storage_role_active = active;
    return out;
  }

  support::TempDir dir_;
  // Shared with the recorder's callback, which keeps its own reference. Declared before recorder_,
  // because members are initialised in this order and the lambda copies the pointer.
  std::shared_ptr<std::vector<operational_events::Event>> events_ =
      std::make_shared<std::vector<operational_events::Event>>();
  operational_events::Recorder recorder_{
      [events = events_](operational_events::Event e) { events->push_back(std::move(e)); }};
  // The tests read the published snapshot and its version from here; the version goes up by one
  // with each announcement.
  worker::ConfigWatch watch_{worker::Snapshot{}};
};

TEST_F(MongoRuntimeAnnounce, UnchangedFlagPublishesWithoutAnEvent) {
  // The last argument is the flag as it was before. Old and new are both true, so there is no
  // change to report, but the snapshot is published all the same.
  mongo_runtime::announce(snapshot(true), watch_, recorder_, true);
  EXPECT_EQ(watch_.version(), 1u);
  EXPECT_TRUE(watch_.current().prepared.storage_role_active);
  ASSERT_TRUE(watch_.current().config.mongodb.has_value());
  EXPECT_EQ(watch_.current().config.mongodb->uri_file, dir_.file("worker.mongo/mongodb.uri"));
  EXPECT_TRUE(events_->empty());

  mongo_runtime::announce(snapshot(false), watch_, recorder_, false);
  EXPECT_EQ(watch_.version(), 2u);
  EXPECT_TRUE(events_->empty());
}

TEST_F(MongoRuntimeAnnounce, ChangedFlagRecordsReadyOrUnavailable) {
  // From active to inactive: recorded as a failure with the reason "unavailable". The snapshot
  // published alongside it already has the flag off.
  mongo_runtime::announce(snapshot(false), watch_, recorder_, true);
  EXPECT_FALSE(watch_.current().prepared.storage_role_active);
  ASSERT_EQ(events_->size(), 1u);
  EXPECT_EQ(events_->at(0).code, operational_events::Code::mongo_failed);
  EXPECT_EQ(events_->at(0).reason, operational_events::EventReason::unavailable);

  // Back from inactive to active: a ready event, which carries no reason. The first event stays in
  // the list, so the new one is at index 1.
  mongo_runtime::announce(snapshot(true), watch_, recorder_, false);
  ASSERT_EQ(events_->size(), 2u);
  EXPECT_EQ(events_->at(1).code, operational_events::Code::mongo_ready);
  EXPECT_EQ(events_->at(1).reason, std::nullopt);
  EXPECT_TRUE(watch_.current().prepared.storage_role_active);
}

}  // namespace
