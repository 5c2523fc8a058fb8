// The PostgreSQL provisioning journal, health receipts and the activity lock, on real files.
#include "storage/postgres_manager.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/codec.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "support/background_process.hpp"
#include "support/escaped_secret.hpp"
#include "support/files.hpp"
#include "support/heap_watch.hpp"
#include "support/provisioned_cache.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// The node that open() and record() use by default. It is also part of the text hashed for the
// receipt jitter, so the ids found by id_with_jitter hold for this node only.
constexpr std::string_view kManagerNode = "node-1";
// Ids must be UUIDs to be accepted, and they become file names in the journal.
constexpr std::string_view kFirstId = "6f1c2a34-1b2c-4d5e-8f90-123456789abc";
constexpr std::string_view kSecondId = "0e4b6a52-8d1f-4c3a-9b7e-5f2d1c0a9e84";
// Start time of the fixture's clock. With a known start the due time of a receipt can be checked
// as an exact number.
constexpr std::int64_t kManagerNow = 1'700'000'000;

// The message of what `fn` throws, or "ok".
template <class F>
std::string manager_failure_of(F&& fn) {
  // Only errors::Error is turned into text. An exception of another type passes through to gtest
  // and fails the test.
  try {
    fn();
    return "ok";
  } catch (const errors::Error& error) {
    return error.message();
  }
}

// Reads the raw bytes. A file that cannot be opened gives an empty string, so a check for the
// sealed prefix fails on a missing file.
std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

postgres::LocalEndpoint endpoint(std::string transport, std::string host, std::uint16_t port) {
  return postgres::LocalEndpoint{std::move(transport), std::move(host), port};
}

// The endpoint id is computed from transport, host and port, so another port here also means
// another id. Tests that leave config_ untouched rely on its defaults accepting this endpoint at
// port 5432.
PgCandidate tcp_candidate(std::uint16_t port = 5432) {
  return endpoint("tcp", "127.0.0.1", port).candidate();
}

// The high two bytes of SHA-256 over "node:provisioning id", as the receipt spacing uses them.
std::int64_t jitter_of(std::string_view node, std::string_view id) {
  const crypto::Sha256Digest digest = crypto::sha256(std::string(node) + ":" + std::string(id));
  // The result lies between 0 and 65535. Digest bytes 0x80 and 0x01, for example, give 128 * 256 +
  // 1 = 32769.
  return (static_cast<std::int64_t>(digest[0]) << 8) | digest[1];
}

// A provisioning id whose jitter for kManagerNode satisfies `wanted`.
template <class F>
std::string id_with_jitter(F&& wanted) {
  // Draws random ids until one fits. The conditions used below each hold for about half of the
  // possible values, so a few draws are enough; a condition that no value meets would loop
  // forever.
  for (;;) {
    std::string id = codec::new_uuid_v4();
    if (wanted(jitter_of(kManagerNode, id))) return id;
  }
}

// `provisioned` separates credentials that were only generated from those of a finished database,
// and a record reports only the latter. The names are fixed and built from the database name;
// `grant_id` can be set so that the crash test can store its round number there.
postgres::GeneratedCredentials credentials(bool provisioned, std::string grant_id = "grant") {
  postgres::GeneratedCredentials generated;
  generated.database = "velnor_0123456789abcdef0123";
  generated.username = generated.database + "_login";
  generated.password = std::string(48, 'p');
  generated.owner_role = generated.database + "_owner";
  generated.scram_verifier = "SCRAM-SHA-256$4096:c2FsdA==$c3RvcmVk:c2VydmVy";
  generated.grant_id = std::move(grant_id);
  generated.provisioned = provisioned;
  return generated;
}

// Each test gets its own directory, configuration and clock. No manager is opened in advance, so a
// test can change config_ or prepare the journal path before it calls open().
class PostgresManagerTest : public testing::Test {
 protected:
  fs::path database() const { return dir_.file("worker.sqlite3"); }
  // The journal lies beside the database, with the extension replaced: worker.sqlite3 leads to
  // worker.postgres.
  fs::path journal() const { return dir_.file("worker.postgres"); }

  // Takes config_ as it stands at the call, so its fields must be set before. Calls with different
  // nodes share one database, and with it one journal and one content key. Advancing clock_ is
  // seen by managers that are already open.
  postgres::PostgresManager open(std::string_view node = kManagerNode) const {
    return postgres::PostgresManager::open(node, database(), config_, clock_);
  }

  // A record of `node` for the tcp endpoint, as the journal would write it.
  postgres::ProvisionRecord record(std::string_view id,
                                   std::string_view node = kManagerNode) const {
    // The schema version and the acknowledged flag keep their defaults and there are no
    // credentials yet. The claim id is new on each call, so two records with the same provisioning
    // id still differ.
    postgres::ProvisionRecord out;
    out.node_id = std::string(node);
    out.candidate = tcp_candidate();
    out.provisioning_id = std::string(id);
    out.claim_id = codec::new_uuid_v4();
    return out;
  }

  // The name must be the record's own provisioning id; reading refuses a plain record under
  // another name, and a sealed one does not open there.
  fs::path record_file(std::string_view id) const {
    return journal() / (std::string(id) + ".json");
  }
  fs::path health_file(std::string_view id) const {
    return journal() / (std::string(id) + ".health");
  }

  support::TempDir dir_;
  postgres::LocalPostgresConfig config_;
  timekeeping::ManualClock clock_{kManagerNow};
};

// ---- Endpoints ----

TEST(LocalEndpointCandidate, CarriesTheDigestOfTransportHostAndPort) {
  const PgCandidate candidate = endpoint("tcp", "::1", 5432).candidate();
  std::string bytes = "tcp";
  // Appended as a character because a string literal with a zero byte would end there and add
  // nothing. The separators keep the fields apart in the hashed text.
  bytes.push_back('\0');
  bytes += "::1";
  bytes.push_back('\0');
  // The port enters the digest as decimal text, not as two binary bytes. Here 12 bytes are hashed:
  // 3 + 1 + 3 + 1 + 4.
  bytes += "5432";
  EXPECT_EQ(candidate.endpoint_id, codec::hex_digest(crypto::sha256(bytes)));
  EXPECT_EQ(candidate.transport, "tcp");
  EXPECT_EQ(candidate.host, "::1");
  EXPECT_EQ(candidate.port, 5432);
  // Two endpoints that differ only in the port have different ids.
  EXPECT_NE(endpoint("tcp", "::1", 5433).candidate().endpoint_id, candidate.endpoint_id);
  // No check: an endpoint outside the fixed table still gets its id.
  EXPECT_EQ(endpoint("tcp", "localhost", 0).candidate().endpoint_id.size(), 64u);
}

// ---- Opening ----

TEST_F(PostgresManagerTest, OpeningCreatesAPrivateJournalAndOpensAgain) {
  const postgres::PostgresManager manager = open();
  EXPECT_EQ(manager.journal_directory(), journal());
  struct stat status {};
  // lstat does not follow a symbolic link, so the directory check below is about the journal path
  // itself.
  ASSERT_EQ(::lstat(journal().c_str(), &status), 0);
  EXPECT_TRUE(S_ISDIR(status.st_mode));
  // The mask includes the set-id and sticky bits, so the mode must be 0700 and nothing else.
  EXPECT_EQ(status.st_mode & 07777, 0700u);
  // The content key is the worker database's own.
  EXPECT_TRUE(fs::exists(dir_.file("worker.content.key")));
  // The journal now exists and the first manager is still alive. Neither stands in the way of a
  // second opening.
  EXPECT_EQ(manager_failure_of([&] { (void)open(); }), "ok");
}

TEST_F(PostgresManagerTest, JournalMustBeARealPrivateDirectory) {
  const fs::path real = dir_.file("elsewhere");
  fs::create_directory(real);
  // The link's target is a private directory in its own right, which leaves the link as the only
  // reason for the refusal.
  fs::permissions(real, fs::perms::owner_all, fs::perm_options::replace);
  fs::create_directory_symlink(real, journal());
  EXPECT_EQ(manager_failure_of([&] { (void)open(); }),
            "PostgreSQL journal must be a real directory");

  // This removes the link and not the directory it points to.
  fs::remove(journal());
  support::write_private_file(journal(), "");
  EXPECT_EQ(manager_failure_of([&] { (void)open(); }),
            "PostgreSQL journal must be a real directory");

  fs::remove(journal());
  fs::create_directory(journal());
  // The owner's rights are complete; read and search rights for the group are already too much.
  fs::permissions(journal(), fs::perms(0750), fs::perm_options::replace);
  EXPECT_EQ(manager_failure_of([&] { (void)open(); }),
            "PostgreSQL journal directory must belong to service account with mode700");

  // Restores the mode so that the next refusal can only come from the owner.
  fs::permissions(journal(), fs::perms(0700), fs::perm_options::replace);
  // Giving a directory to another account needs root rights. Without them the assertion stops the
  // test here.
  ASSERT_EQ(::chown(journal().c_str(), 65534, 65534), 0);
  EXPECT_EQ(manager_failure_of([&] { (void)open(); }),
            "PostgreSQL journal directory must belong to service account with mode700");
}

TEST_F(PostgresManagerTest, IdentityAndStatePathAreChecked) {
  struct Case {
    std::string node;
    fs::path database;
    std::string outcome;
  };
  const std::string refused = "invalid PostgreSQL worker identity or state path";
  // The node name may have 1 to 80 characters from letters, digits, dot, dash and underscore. The
  // database path must be absolute, so a bare file name is refused like an empty path.
  const std::vector<Case> cases = {
      {std::string(80, 'n'), database(), "ok"},
      {"Node_1.a-b", database(), "ok"},
      {std::string(81, 'n'), database(), refused},
      {"node 1", database(), refused},
      {"", database(), refused},
      {"node/1", database(), refused},
      {"node-1", "worker.sqlite3", refused},
      {"node-1", "", refused},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.node + " " + test.database.string());
    EXPECT_EQ(manager_failure_of([&] {
                (void)postgres::PostgresManager::open(test.node, test.database, config_, clock_);
              }),
              test.outcome);
  }
}

TEST_F(PostgresManagerTest, TheSectionIsCheckedFirst) {
  config_.discovery_interval_seconds = 9;
  // The node and the path are wrong too, and either would give the identity message. Getting the
  // interval message instead shows that the configuration is checked before them. Ten seconds,
  // used further below, is accepted.
  EXPECT_EQ(
      manager_failure_of([&] { (void)postgres::PostgresManager::open("node 1", "x", config_); }),
      "invalid PostgreSQL discovery interval");
  EXPECT_FALSE(fs::exists(journal()));
}

// ---- Journal ----

TEST_F(PostgresManagerTest, RegisteringIsIdempotentPerEndpoint) {
  // Both endpoints must be configured, or the clash over the provisioning id below would be hidden
  // by the refusal of an endpoint that is not.
  config_.endpoints = {endpoint("tcp", "127.0.0.1", 5432), endpoint("unix", "/tmp", 5432)};
  const postgres::PostgresManager manager = open();
  const postgres::PendingAttempt first = manager.remember_request(tcp_candidate(), kFirstId);
  EXPECT_EQ(first.endpoint_id, tcp_candidate().endpoint_id);
  EXPECT_EQ(first.provisioning_id, kFirstId);
  EXPECT_TRUE(codec::is_canonical_uuid(first.claim_id));
  // The record is already on disk, in sealed form, when the call returns.
  EXPECT_TRUE(file_text(record_file(kFirstId)).starts_with("vlenc1:"));
  const std::vector<postgres::ProvisionRecord> journaled = manager.records();
  ASSERT_EQ(journaled.size(), 1u);
  const postgres::ProvisionRecord& stored = journaled[0];
  EXPECT_EQ(stored.schema_version, 1u);
  EXPECT_EQ(stored.node_id, kManagerNode);
  EXPECT_EQ(json::to_text(stored.candidate), json::to_text(tcp_candidate()));
  EXPECT_EQ(stored.provisioning_id, kFirstId);
  EXPECT_EQ(stored.claim_id, first.claim_id);
  EXPECT_FALSE(stored.acknowledged);
  EXPECT_FALSE(stored.generated);

  // A repeated request must return the stored claim id. A new one would no longer match the claim
  // already handed out.
  const postgres::PendingAttempt again = manager.remember_request(tcp_candidate(), kFirstId);
  EXPECT_EQ(again.claim_id, first.claim_id);

  const PgCandidate unix_socket = endpoint("unix", "/tmp", 5432).candidate();
  // The id is already tied to the tcp endpoint, so it cannot be used for a second one. The same
  // socket is accepted under an id of its own.
  EXPECT_EQ(manager_failure_of([&] { (void)manager.remember_request(unix_socket, kFirstId); }),
            "provisioning id belongs to another endpoint");
  EXPECT_EQ(manager.remember_request(unix_socket, kSecondId).endpoint_id, unix_socket.endpoint_id);
  const std::vector<postgres::ProvisionRecord> both = manager.records();
  ASSERT_EQ(both.size(), 2u);
  // The order of the listing is not assumed; the second record is found by its id.
  for (const postgres::ProvisionRecord& record : both) {
    if (record.provisioning_id == kSecondId) {
      EXPECT_EQ(json::to_text(record.candidate), json::to_text(unix_socket));
    }
  }
}

TEST_F(PostgresManagerTest, RegisteringRefusesWhatIsNotConfiguredHere) {
  const postgres::PostgresManager manager = open();
  const std::string not_configured =
      "PostgreSQL grant endpoint is not explicitly configured locally";
  // Port 5432 with the id of port 5433: an id that does not fit the other fields is refused,
  // although the host and port themselves are configured.
  PgCandidate other_port = tcp_candidate();
  other_port.endpoint_id = tcp_candidate(5433).endpoint_id;
  // Ids are compared as exact text, so the same digest in upper-case hex does not count as the
  // configured endpoint.
  PgCandidate upper = tcp_candidate();
  for (char& ch : upper.endpoint_id) ch = static_cast<char>(std::toupper(ch));
  struct Case {
    const char* name;
    PgCandidate candidate;
    std::string id;
    std::string outcome;
  };
  // Each row with a bad endpoint has a good id, and the row with the bad id has a good endpoint,
  // so each message has one cause. The last id holds a path step and would point outside the
  // journal if it were used as a file name.
  const std::vector<Case> cases = {
      {"id computed with another port", other_port, std::string(kFirstId), not_configured},
      {"id in upper case", upper, std::string(kFirstId), not_configured},
      {"valid but not configured", tcp_candidate(5433), std::string(kFirstId), not_configured},
      {"outside the fixed table", endpoint("tcp", "localhost", 5432).candidate(),
       std::string(kFirstId), "PostgreSQL discovery permits only fixed local endpoints"},
      {"port 0", tcp_candidate(0), std::string(kFirstId), "invalid PostgreSQL port"},
      {"not a UUID", tcp_candidate(), "../escape", "invalid PostgreSQL provisioning id"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(manager_failure_of([&] { (void)manager.remember_request(test.candidate, test.id); }),
              test.outcome);
  }
  // The refusals come before the write, so no row leaves a file behind.
  EXPECT_TRUE(fs::is_empty(journal()));
}

TEST_F(PostgresManagerTest, RecordsRoundTripAndReport) {
  const postgres::PostgresManager manager = open();
  // A record passes through three states here: no credentials, credentials not yet provisioned,
  // and provisioned. Only the last one yields a report.
  postgres::ProvisionRecord written = support::journal_request(manager, tcp_candidate(), kFirstId);
  EXPECT_FALSE(written.report());
  EXPECT_EQ(manager_failure_of([&] { (void)written.credentials(); }),
            "missing generated PostgreSQL credentials");
  written.generated = credentials(false);
  manager.write_record(written);
  EXPECT_FALSE(written.report());
  // The caller's text becomes the error message when there is nothing to report.
  EXPECT_EQ(manager_failure_of([&] { (void)written.required_report("missing provisioned"); }),
            "missing provisioned");

  written.generated->provisioned = true;
  manager.write_record(written);
  const std::vector<postgres::ProvisionRecord> read = manager.records();
  ASSERT_EQ(read.size(), 1u);
  // Comparing the JSON text covers each field that is written, without naming them one by one.
  EXPECT_EQ(json::to_text(read[0]), json::to_text(written));
  const std::optional<PgProvisioned> report = read[0].report();
  ASSERT_TRUE(report);
  // The report joins the database, login and password from the credentials with the host, port and
  // transport of the candidate. The owner role, the verifier and the grant id are not part of it.
  EXPECT_EQ(json::to_text(*report),
            json::to_text(PgProvisioned{written.generated->database, written.generated->username,
                                        written.generated->password, "127.0.0.1", 5432, "tcp"}));
}

TEST_F(PostgresManagerTest, SealedRecordsAreBoundToTheirNodeAndName) {
  // A second worker on the same key: only the associated data tells the records apart.
  const postgres::PostgresManager manager = open();
  const postgres::PostgresManager other = open("node-2");
  // Written under the same file name and with the same key, but sealed for node-2. The first
  // manager cannot open it, and the listing fails as a whole instead of skipping the file.
  other.write_record(record(kFirstId, "node-2"));
  EXPECT_EQ(manager_failure_of([&] { (void)manager.records(); }), "content authentication failed");
  // The foreign record has to go first, or the listing would still fail because of it in the next
  // part.
  fs::remove(record_file(kFirstId));

  manager.write_record(record(kFirstId));
  ASSERT_EQ(manager.records().size(), 1u);
  // The content and the node stay the same and only the name changes, so this failure shows that
  // the provisioning id is bound into the seal as well.
  fs::rename(record_file(kFirstId), record_file(kSecondId));
  EXPECT_EQ(manager_failure_of([&] { (void)manager.records(); }), "content authentication failed");
  // One bad record stops every registration as well.
  EXPECT_EQ(manager_failure_of([&] { (void)manager.remember_request(tcp_candidate(), kFirstId); }),
            "content authentication failed");
}

TEST_F(PostgresManagerTest, PlainRecordsAreCheckedThenSealed) {
  const postgres::PostgresManager manager = open();
  struct Case {
    const char* name;
    std::string file_id;
    postgres::ProvisionRecord record;
    std::string outcome;
  };
  // Each of these records differs from a sound one in a single respect, so the message names the
  // check that refused it.
  postgres::ProvisionRecord wrong_schema = record(kFirstId);
  wrong_schema.schema_version = 2;
  postgres::ProvisionRecord wrong_endpoint = record(kFirstId);
  // The endpoint id still belongs to port 5432, so the recorded identity no longer fits.
  wrong_endpoint.candidate.port = 5433;
  postgres::ProvisionRecord bad_claim = record(kFirstId);
  bad_claim.claim_id = "claim";
  postgres::ProvisionRecord outside = record(kFirstId);
  // This candidate has the id that fits its own fields, so the identity check has nothing to
  // object to and the table of permitted endpoints must refuse it.
  outside.candidate = endpoint("tcp", "localhost", 5432).candidate();
  const std::vector<Case> cases = {
      {"another node", std::string(kFirstId), record(kFirstId, "node-2"),
       "PostgreSQL recovery record belongs to another worker"},
      {"another schema", std::string(kFirstId), wrong_schema,
       "PostgreSQL recovery record belongs to another worker"},
      {"another name", std::string(kSecondId), record(kFirstId),
       "invalid PostgreSQL recovery record filename"},
      {"endpoint id of another port", std::string(kFirstId), wrong_endpoint,
       "invalid recorded PostgreSQL endpoint identity"},
      {"endpoint outside the table", std::string(kFirstId), outside,
       "PostgreSQL discovery permits only fixed local endpoints"},
      {"claim id not a UUID", std::string(kFirstId), bad_claim, "invalid UUID"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    support::write_private_file(record_file(test.file_id), json::to_text(test.record));
    EXPECT_EQ(manager_failure_of([&] { (void)manager.records(); }), test.outcome);
    // A refused record is left as it was.
    EXPECT_EQ(file_text(record_file(test.file_id)), json::to_text(test.record));
    // One bad file makes the whole listing fail, so it must be gone before the next case is tried.
    fs::remove(record_file(test.file_id));
  }

  // A sound plain record is taken once and sealed in place.
  const postgres::ProvisionRecord plain = record(kFirstId);
  support::write_private_file(record_file(kFirstId), json::to_text(plain));
  ASSERT_EQ(manager.records().size(), 1u);
  EXPECT_TRUE(file_text(record_file(kFirstId)).starts_with("vlenc1:"));
  // The second listing reads the sealed form. The unchanged claim id shows that the record
  // survived the conversion.
  const std::vector<postgres::ProvisionRecord> again = manager.records();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].claim_id, plain.claim_id);
}

TEST_F(PostgresManagerTest, ReadingIsStrict) {
  const postgres::PostgresManager manager = open();
  std::string text = json::to_text(record(kFirstId));
  // Without `generated` the record still reads.
  const std::string without = text.substr(0, text.find(",\"generated\"")) + "}";
  // The cut drops the text from that key to the end, and the added brace closes the object again.
  support::write_private_file(record_file(kFirstId), without);
  EXPECT_EQ(manager.records().size(), 1u);

  // Inserted just before the closing brace, so the text is still valid JSON and only the unknown
  // key can be the reason for the refusal.
  text.insert(text.size() - 1, ",\"extra\":1");
  support::write_private_file(record_file(kFirstId), text);
  EXPECT_NE(manager_failure_of([&] { (void)manager.records(); }), "ok");
  // The text after the prefix decodes, but to too few bytes for sealed content. The next one
  // already fails at the encoding, hence the different message.
  support::write_private_file(record_file(kFirstId), "vlenc1:AAAA");
  EXPECT_EQ(manager_failure_of([&] { (void)manager.records(); }), "truncated encrypted content");
  support::write_private_file(record_file(kFirstId), "vlenc1:@@");
  EXPECT_EQ(manager_failure_of([&] { (void)manager.records(); }),
            "invalid encrypted content encoding");
}

TEST_F(PostgresManagerTest, OtherNamesInTheJournalAreIgnored) {
  const postgres::PostgresManager manager = open();
  manager.write_record(record(kFirstId));
  support::write_private_file(journal() / "notes.txt", "not a record");
  support::write_private_file(journal() / ".tmpAb12Cd", "half a record");
  // The extension is compared with its case, so this file is not opened. If it were, its broken
  // JSON would make the listing fail.
  support::write_private_file(journal() / "record.JSON", "{");
  EXPECT_EQ(manager.records().size(), 1u);
}

TEST_F(PostgresManagerTest, RecordsOfEndpointsNoLongerConfiguredAreKeptAside) {
  config_.endpoints = {endpoint("tcp", "127.0.0.1", 5432), endpoint("unix", "/tmp", 5432)};
  {
    // The inner scope ends this manager before the configuration changes and the journal is opened
    // again.
    const postgres::PostgresManager manager = open();
    (void)manager.remember_request(endpoint("unix", "/tmp", 5432).candidate(), kFirstId);
  }
  config_.endpoints = {endpoint("tcp", "127.0.0.1", 5432)};
  const postgres::PostgresManager manager = open();
  // An endpoint that was removed from the configuration is no error, unlike a damaged record: its
  // record is left out of the listing and its file stays in place.
  EXPECT_TRUE(manager.records().empty());
  EXPECT_TRUE(fs::exists(record_file(kFirstId)));
}

TEST_F(PostgresManagerTest, ListingLimits) {
  const postgres::PostgresManager manager = open();
  std::vector<std::string> ids;
  for (int i = 0; i < 32; ++i) {
    ids.push_back(codec::new_uuid_v4());
    manager.write_record(record(ids.back()));
  }
  EXPECT_EQ(manager.records().size(), 32u);
  // Writing does not count the records. The 33rd is stored without complaint, and it is the
  // listing that refuses.
  manager.write_record(record(codec::new_uuid_v4()));
  EXPECT_EQ(manager_failure_of([&] { (void)manager.records(); }),
            "too many PostgreSQL recovery records");

  // A file of exactly the limit is read; one byte more is refused.
  for (const std::string& id : ids) fs::remove(record_file(id));
  // The record left over is the 33rd, whose id was not added to `ids`. It also counts in the total
  // of 2 below.
  ASSERT_EQ(manager.records().size(), 1u);
  std::string text = json::to_text(record(kFirstId));
  // Spaces after the closing brace do not change the JSON, so the file reaches the limit with its
  // content still sound. This needs a record shorter than the limit, as the subtraction is
  // unsigned.
  text.append(postgres::kMaxRecordBytes - text.size(), ' ');
  support::write_private_file(record_file(kFirstId), text);
  EXPECT_EQ(manager.records().size(), 2u);
  support::write_private_file(record_file(kFirstId), text + " ");
  EXPECT_EQ(manager_failure_of([&] { (void)manager.records(); }),
            "PostgreSQL recovery record too large");
}

TEST_F(PostgresManagerTest, RecordFilesMustBePrivate) {
  const postgres::PostgresManager manager = open();
  manager.write_record(record(kFirstId));
  // Read permission for the group is enough to have the file refused.
  fs::permissions(record_file(kFirstId), fs::perms(0640), fs::perm_options::replace);
  EXPECT_NE(manager_failure_of([&] { (void)manager.records(); }), "ok");
  // The mode is put right first, so that the second name is the only thing wrong in the next
  // check.
  fs::permissions(record_file(kFirstId), fs::perms(0600), fs::perm_options::replace);
  // The extra link lies outside the journal. The refusal must therefore come from the file's link
  // count and not from an odd name in the listing.
  fs::create_hard_link(record_file(kFirstId), dir_.file("second-link"));
  EXPECT_NE(manager_failure_of([&] { (void)manager.records(); }), "ok");
}

TEST_F(PostgresManagerTest, AcknowledgingNeedsAProvisionedRecord) {
  const postgres::PostgresManager manager = open();
  EXPECT_EQ(manager_failure_of([&] { manager.acknowledge(kFirstId); }),
            "unknown PostgreSQL provisioning request");

  postgres::ProvisionRecord written = support::journal_request(manager, tcp_candidate(), kFirstId);
  // The first pass has no credentials at all, the second has credentials that are not yet
  // provisioned. Both count as unfinished.
  for (const bool generated : {false, true}) {
    SCOPED_TRACE(generated);
    if (generated) {
      written.generated = credentials(false);
      manager.write_record(written);
    }
    // Comparing the raw bytes shows that a refused acknowledgement did not even write the same
    // content again.
    const std::string before = file_text(record_file(kFirstId));
    EXPECT_EQ(manager_failure_of([&] { manager.acknowledge(kFirstId); }),
              "cannot acknowledge unfinished PostgreSQL provisioning");
    EXPECT_EQ(file_text(record_file(kFirstId)), before);
    EXPECT_FALSE(fs::exists(health_file(kFirstId)));
  }

  written.generated->provisioned = true;
  manager.write_record(written);
  // Has two effects, both checked below: the record is stored as acknowledged, and a first health
  // receipt is written that says the endpoint is available.
  manager.acknowledge(kFirstId);
  const std::vector<postgres::ProvisionRecord> read = manager.records();
  ASSERT_EQ(read.size(), 1u);
  EXPECT_TRUE(read[0].acknowledged);
  const postgres::Health health = manager.health(read[0]);
  EXPECT_TRUE(health.available);
  // The next check is due one health delay after the clock's time, which the test has not moved.
  EXPECT_EQ(health.next_check,
            kManagerNow +
                postgres::health_delay(config_.discovery_interval_seconds, kManagerNode, kFirstId));
}

// ---- Wiping ----

// Every way a record read from the journal is dropped again, by the listing and by the methods
// that read the listing, leaves no copy of its generated password in freed memory. The password
// reaches a plain file with one JSON escape (support::EscapedSecret), so only the reading decodes
// its bytes.
TEST_F(PostgresManagerTest, DroppedRecordsLeaveNoCopyOfTheirPassword) {
  // Only port 5432 is configured, so a record for port 5433 is one whose endpoint is no longer
  // configured.
  config_.endpoints = {endpoint("tcp", "127.0.0.1", 5432)};
  // Stands in the JSON text only until the escaped password replaces it. It needs no escaping
  // itself, so it can be found there unchanged.
  constexpr std::string_view kMarker = "PASSWORD-TO-ESCAPE";
  const std::string kThirdId = "2b7d3c1e-5a4f-4e6d-8c9b-0a1f2e3d4c5b";
  enum class Form { plain, sealed };
  struct Case {
    std::string name;
    Form form;
    // The record (the file's id is its provisioning id unless `file_id` is set).
    std::function<postgres::ProvisionRecord()> record;
    std::string file_id;
    // Records of this manager's sound form put beside it, sealed.
    int beside = 0;
    // The step to be watched. Each one reads the listing, directly or through another method, and
    // so decodes passwords that it must then drop.
    std::function<void(const postgres::PostgresManager&)> run;
    std::string outcome;
  };
  const auto sound = [this] { return record(kFirstId); };
  const auto list = [](const postgres::PostgresManager& manager) { (void)manager.records(); };
  // The endpoint id is computed anew for port 5433. The record is consistent in itself and is left
  // out of the listing, not refused.
  const auto elsewhere = [this] {
    postgres::ProvisionRecord out = record(kFirstId);
    out.candidate = tcp_candidate(5433);
    return out;
  };
  const auto foreign = [this] { return record(kFirstId, "node-2"); };
  // Only the port is changed and the old id stays, so this record is refused, unlike the one
  // above.
  const auto wrong_endpoint = [this] {
    postgres::ProvisionRecord out = record(kFirstId);
    out.candidate.port = 5433;
    return out;
  };
  const auto bad_claim = [this] {
    postgres::ProvisionRecord out = record(kFirstId);
    out.claim_id = "claim";
    return out;
  };
  std::vector<Case> cases;
  // A sealed record passes through the same checks once it is opened. Each refusal is therefore
  // tried in both forms, as the password takes a different way into memory.
  for (const Form form : {Form::plain, Form::sealed}) {
    const std::string in = form == Form::plain ? " (plain)" : " (sealed)";
    cases.push_back({"endpoint no longer configured" + in, form, elsewhere, "", 0, list, "ok"});
    cases.push_back({"another node" + in, form, foreign, "", 0, list,
                     "PostgreSQL recovery record belongs to another worker"});
    cases.push_back({"endpoint id of another port" + in, form, wrong_endpoint, "", 0, list,
                     "invalid recorded PostgreSQL endpoint identity"});
    cases.push_back({"claim id not a UUID" + in, form, bad_claim, "", 0, list, "invalid UUID"});
  }
  // A sealed record moved to another name does not open: only a plain one is decoded.
  cases.push_back({"another name (plain)", Form::plain, sound, kThirdId, 0, list,
                   "invalid PostgreSQL recovery record filename"});
  // The limit is found after every record before it was accepted, whichever file comes last.
  cases.push_back(
      {"a 33rd record", Form::sealed, sound, "", 32, list, "too many PostgreSQL recovery records"});
  cases.push_back({"registering another request", Form::sealed, sound, "", 2,
                   [](const postgres::PostgresManager& manager) {
                     (void)manager.remember_request(tcp_candidate(), kSecondId);
                   },
                   "ok"});
  // A repeated receipt finds the record that already holds its credentials.
  for (const Form form : {Form::plain, Form::sealed}) {
    cases.push_back({std::string("registering a known request") +
                         (form == Form::plain ? " (plain)" : " (sealed)"),
                     form, sound, "", 2,
                     [](const postgres::PostgresManager& manager) {
                       (void)manager.remember_request(tcp_candidate(), kFirstId);
                     },
                     "ok"});
  }
  // The listing is read before the id is looked up, so passwords are decoded even though no record
  // matches.
  cases.push_back({"acknowledging an unknown request", Form::sealed, sound, "", 2,
                   [](const postgres::PostgresManager& manager) { manager.acknowledge(kSecondId); },
                   "unknown PostgreSQL provisioning request"});

  int runs = 0;
  for (const Case& test : cases) {
    for (const support::EscapedSecret& secret : support::escaped_secrets()) {
      // Names the case and the length of the password, since the same case runs once for each
      // secret.
      SCOPED_TRACE(test.name + ", " + std::to_string(secret.decoded().size()) + " bytes");
      // A worker database, and so a journal, of its own.
      const fs::path database = dir_.file("worker-" + std::to_string(++runs) + ".sqlite3");
      const postgres::PostgresManager manager =
          postgres::PostgresManager::open(kManagerNode, database, config_, clock_);
      const fs::path journal = postgres::journal_directory(database);
      const auto file_of = [&](std::string_view id) {
        return journal / (std::string(id) + ".json");
      };
      postgres::ProvisionRecord kept = test.record();
      kept.generated = credentials(true);
      const std::string file_id = test.file_id.empty() ? kept.provisioning_id : test.file_id;
      // A sealed file does not show the password, so the decoded form can be written through the
      // manager as usual.
      if (test.form == Form::sealed) {
        kept.generated->password = secret.decoded();
        manager.write_record(kept);
      } else {
        kept.generated->password = std::string(kMarker);
        std::string text = json::to_text(kept);
        // The escape must be put into the finished JSON text. If it were set in the field, its
        // backslash would be escaped again and reading would give a different password.
        text.replace(text.find(kMarker), kMarker.size(), secret.sent());
        support::write_private_file(file_of(file_id), text);
      }
      // The neighbours hold the same password, so one search covers the copies of every record in
      // the listing.
      for (int i = 0; i < test.beside; ++i) {
        postgres::ProvisionRecord other = this->record(codec::new_uuid_v4());
        other.generated = credentials(true);
        other.generated->password = secret.decoded();
        manager.write_record(other);
      }

      const std::string needle = secret.needle();
      std::string outcome;
      std::size_t sightings = 0;
      {
        // The scope limits the watch to the step under test. The records above were built and
        // written before it starts.
        const support::HeapWatch watch(needle);
        outcome = manager_failure_of([&] { test.run(manager); });
        // Taken while the watch still exists; the gtest checks follow after the scope, so their
        // own allocations stay out of it.
        sightings = watch.sightings();
      }
      EXPECT_EQ(sightings, 0u);
      EXPECT_EQ(outcome, test.outcome);
    }
  }
}

// ---- Receipts ----

TEST(HealthDelay, FollowsTheIntervalWithAFixedOffsetWithinOneToThreeDays) {
  // The delay is the interval, less 32768, plus the jitter, kept between 86400 and 259200 seconds.
  // For an interval under a day, two days are used: 172800 - 32768 = 140032, and the largest
  // jitter gives 140032 + 65535 = 205567, so the limits are not reached.
  const std::string id = codec::new_uuid_v4();
  const std::int64_t jitter = jitter_of(kManagerNode, id);
  // Intervals under a day count as two days.
  for (const std::uint64_t interval : {10, 86399}) {
    const std::int64_t delay = postgres::health_delay(interval, kManagerNode, id);
    EXPECT_EQ(delay, 140032 + jitter);
    EXPECT_GE(delay, 140032);
    EXPECT_LE(delay, 205567);
  }
  EXPECT_EQ(postgres::health_delay(172800, kManagerNode, id), 140032 + jitter);
  // The same endpoint always gets the same delay.
  EXPECT_EQ(postgres::health_delay(10, kManagerNode, id),
            postgres::health_delay(10, kManagerNode, id));

  // A jitter above 32768 carries a three-day interval past the upper limit. With 40000 the sum
  // would be 259200 - 32768 + 40000 = 266432, which is cut to 259200.
  const std::string late = id_with_jitter([](std::int64_t j) { return j > 32768; });
  EXPECT_EQ(postgres::health_delay(259200, kManagerNode, late), 259200);
  // The opposite case: a jitter below 32768 takes a one-day interval under the lower limit. With
  // 20000 the sum would be 73632, which is raised to 86400.
  const std::string early = id_with_jitter([](std::int64_t j) { return j < 32768; });
  EXPECT_EQ(postgres::health_delay(86400, kManagerNode, early), 86400);
  // The same two ids with the intervals exchanged: now the sums lie within the limits and come out
  // uncut.
  EXPECT_EQ(postgres::health_delay(259200, kManagerNode, early),
            259200 - 32768 + jitter_of(kManagerNode, early));
  EXPECT_EQ(postgres::health_delay(86400, kManagerNode, late),
            86400 - 32768 + jitter_of(kManagerNode, late));
}

TEST_F(PostgresManagerTest, ReceiptsRoundTrip) {
  // Ten seconds counts as two days, which gives the bounds 140032 and 205567 checked below.
  config_.discovery_interval_seconds = 10;
  const postgres::PostgresManager manager = open();
  const postgres::ProvisionRecord first = record(kFirstId);
  // No receipt yet is no error. It reads as not available with a next check at 0, a time that has
  // long passed.
  EXPECT_EQ(manager.health(first), (postgres::Health{0, false}));

  manager.record_health(first, true);
  const postgres::Health written = manager.health(first);
  EXPECT_TRUE(written.available);
  EXPECT_GE(written.next_check, kManagerNow + 140032);
  EXPECT_LE(written.next_check, kManagerNow + 205567);
  EXPECT_TRUE(file_text(health_file(kFirstId)).starts_with("vlenc1:"));
  // The journal listing does not take receipts for records.
  EXPECT_TRUE(manager.records().empty());

  clock_.advance(std::chrono::seconds(100));
  manager.record_health(first, false);
  // The jitter depends only on the node and the id, so the due time moves by exactly the 100
  // seconds the clock did. The new receipt replaces the old one.
  EXPECT_EQ(manager.health(first), (postgres::Health{written.next_check + 100, false}));

  // The id becomes part of the file name, so both writing and reading check it first.
  postgres::ProvisionRecord bad = first;
  bad.provisioning_id = "not-a-uuid";
  EXPECT_EQ(manager_failure_of([&] { manager.record_health(bad, true); }),
            "invalid PostgreSQL provisioning id");
  EXPECT_EQ(manager_failure_of([&] { (void)manager.health(bad); }),
            "invalid PostgreSQL provisioning id");
}

TEST_F(PostgresManagerTest, DamagedOrForeignReceiptsAreRefused) {
  const postgres::PostgresManager manager = open();
  const postgres::ProvisionRecord first = record(kFirstId);
  const postgres::ProvisionRecord second = record(kSecondId);

  manager.record_health(first, true);
  // A genuine receipt under another record's name. It was sealed for the first id, so it does not
  // open for the second.
  fs::copy_file(health_file(kFirstId), health_file(kSecondId));
  EXPECT_EQ(manager_failure_of([&] { (void)manager.health(second); }),
            "content authentication failed");

  // Receipts differ from records here: a plain record is accepted once and then sealed, a plain
  // receipt is refused.
  support::write_private_file(health_file(kSecondId), R"({"next_check":1,"available":true})");
  EXPECT_EQ(manager_failure_of([&] { (void)manager.health(second); }),
            "unencrypted worker content rejected");

  // One byte over the limit of 4096. The message is about the receipt as such, which shows that
  // the size is checked before the content.
  support::write_private_file(health_file(kSecondId), std::string(4097, 'x'));
  EXPECT_EQ(manager_failure_of([&] { (void)manager.health(second); }),
            "invalid storage health receipt");
  // 4096 bytes are read, and refused for what they are.
  support::write_private_file(health_file(kSecondId), std::string(4096, 'x'));
  EXPECT_EQ(manager_failure_of([&] { (void)manager.health(second); }),
            "unencrypted worker content rejected");

  // The prefix is right, but the byte 0xff cannot occur in UTF-8, so the text is refused before
  // any decoding.
  support::write_private_file(health_file(kSecondId), "vlenc1:\xff");
  EXPECT_EQ(manager_failure_of([&] { (void)manager.health(second); }),
            "stream did not contain valid UTF-8");
}

// ---- Activity lock ----

TEST_F(PostgresManagerTest, IdleGuardNeverWaits) {
  runtime::Runtime runtime{2, 2};
  const postgres::PostgresManager manager = open();
  const postgres::PostgresManager copy = manager;
  // An empty optional means the lock is taken. The call reports that at once, so the thread that
  // already holds the permit can ask again without blocking itself.
  std::optional<async_permits::Permit> held = manager.try_idle_guard();
  ASSERT_TRUE(held);
  // Copies share the lock.
  EXPECT_FALSE(copy.try_idle_guard());
  // Destroying the permit gives the lock back, and the copy of the manager can then take it.
  held.reset();
  std::optional<async_permits::Permit> again = copy.try_idle_guard();
  EXPECT_TRUE(again);
  // Needed before the next step: block_on would otherwise wait for a permit that this same thread
  // holds, and would not return.
  again.reset();

  // Work that waits for the lock holds it against the idle guard.
  async_permits::Permit working = runtime.block_on(manager.activity_guard());
  EXPECT_FALSE(manager.try_idle_guard());
  // An explicit release has the same effect as the destruction used above, while `working` itself
  // lives on.
  working.release();
  EXPECT_TRUE(manager.try_idle_guard());
}

// ---- Crash ----

constexpr char kChildDatabase[] = "VELNOR_JOURNAL_CHILD_DB";

// The password of round `n`: its length changes from round to round, so a torn write would show.
std::string round_password(int n) {
  // Round 0 gives 48 characters, round 1 gives 145 and round 36 gives 3540, then the lengths
  // repeat. Round 200 gives 48 + 15 * 97 = 1503 times the letter 's'.
  return std::string(48 + (n % 37) * 97, static_cast<char>('a' + n % 26));
}

// The child's half: rewrites one record until it is killed. Disabled so that it runs only when the
// test below starts it.
TEST(PostgresJournalChild, DISABLED_RewriteLoop) {
  const char* database = std::getenv(kChildDatabase);
  // Someone who runs the disabled tests by hand has no such variable. Without this skip the loop
  // below would not end.
  if (database == nullptr) GTEST_SKIP() << "run only as a child";
  const postgres::PostgresManager manager =
      postgres::PostgresManager::open(kManagerNode, database, postgres::LocalPostgresConfig{});
  // The parent has already registered this id, so the child works on the same record; the claim id
  // is compared at the end.
  postgres::ProvisionRecord record = support::journal_request(manager, tcp_candidate(), kFirstId);
  for (int round = 0;; ++round) {
    // The grant id carries the round number, so the parent can work out which password must stand
    // beside it.
    record.generated = credentials(false, "grant-" + std::to_string(round));
    record.generated->password = round_password(round);
    manager.write_record(record);
    // Printed only after the write has returned, so a round that the parent reads here is already
    // in the journal. The flush is needed because output to a pipe is otherwise held back in a
    // buffer.
    std::printf("round %d\n", round);
    std::fflush(stdout);
  }
}

TEST_F(PostgresManagerTest, KilledWhileRewritingLeavesAWholeRecord) {
  const postgres::PostgresManager manager = open();
  // Registered before the child starts, so there is a known claim id that the many rewrites must
  // preserve.
  const std::string claim_id = manager.remember_request(tcp_candidate(), kFirstId).claim_id;

  std::vector<std::string> environment;
  // The child gets the parent's whole environment with the database path added.
  for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
  environment.push_back(std::string(kChildDatabase) + "=" + database().string());
  // The child is this same test program. The filter selects the loop alone, and the second flag is
  // needed because its name marks it as disabled.
  support::BackgroundProcess child({fs::read_symlink("/proc/self/exe").string(),
                                    "--gtest_filter=PostgresJournalChild.DISABLED_RewriteLoop",
                                    "--gtest_also_run_disabled_tests"},
                                   {.environment = environment});
  ASSERT_TRUE(child.wait_for_stdout("round 200\n", std::chrono::seconds(120)))
      << child.stdout_text() << child.stderr_text();
  // The child does not stop at round 200, so the signal lands at some arbitrary point of a later
  // round, possibly in the middle of a write.
  child.send_signal(SIGKILL);
  // Shows that the child died of this signal and had not ended earlier by itself.
  ASSERT_EQ(child.wait_exit(), -SIGKILL);

  const std::vector<postgres::ProvisionRecord> records = manager.records();
  ASSERT_EQ(records.size(), 1u);
  const postgres::ProvisionRecord& record = records[0];
  EXPECT_EQ(record.claim_id, claim_id);
  ASSERT_TRUE(record.generated);
  // Skips the "grant-" prefix: "grant-237" gives 237.
  const int round = std::stoi(record.generated->grant_id.substr(std::string("grant-").size()));
  // Round 200 was announced after its write, so an older record here would mean that a finished
  // write was lost.
  EXPECT_GE(round, 200);
  // The password must be the one of the round in the grant id. A mix of two neighbouring rounds
  // would differ in both length and letter.
  EXPECT_EQ(record.generated->password, round_password(round));
}

}  // namespace
