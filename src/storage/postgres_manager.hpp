// The worker's PostgreSQL provisioning journal and health receipts, and the activity lock that
// keeps work on the local server apart from the release update.
//
// Each provisioning request of a local endpoint has one record file "<provisioning id>.json" in a
// private directory beside the worker database ("worker.sqlite3" gives "worker.postgres"), written
// before every step that acts on the outside world, so that a stopped worker resumes where it
// was. Beside it lives the endpoint's health receipt "<provisioning id>.health". Both are content
// envelopes of the worker's content key (shared with the claim journal), sealed under associated
// data that names the node and the provisioning id, so a file copied from another worker or moved
// to another name does not open. Files are replaced whole: a crash leaves the old or the new one.
//
// This module includes core and protocol (the activity lock is core's async permits).
//
// Concurrency: a PostgresManager is cheap to copy (copies share the lock and the key) and its
// methods may be called from any thread. The files have no lock of their own: provisioning, the
// recovery pass and the result writer serialise their use of the journal by holding the activity
// lock; the update check only tries it. Journal and receipt methods block on the file system:
// async callers run them with runtime::blocking.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async_permits.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/worker_crypto.hpp"
#include "protocol/postgres_protocol.hpp"
#include "storage/postgres_config.hpp"
#include "storage/postgres_credentials.hpp"

namespace postgres {

// The journal record of one provisioning request.
struct ProvisionRecord {
  std::uint32_t schema_version = 1;
  // The node that owns the record: always the manager's node id.
  std::string node_id;
  // The local endpoint being provisioned.
  PgCandidate candidate;
  // The coordinator's request id; the record file is named after it.
  std::string provisioning_id;
  // This node's claim of the grant: a version 4 UUID made when the record was created.
  std::string claim_id;
  // The coordinator acknowledged the completion report.
  bool acknowledged = false;
  // The credentials once generated; stored before any statement runs on the server.
  std::optional<GeneratedCredentials> generated;

  // The provisioned login as reported to the coordinator; none until the credentials are
  // provisioned.
  std::optional<PgProvisioned> report() const;
  // The generated credentials, or "missing generated PostgreSQL credentials".
  const GeneratedCredentials& credentials() const;
  // The report, or an error carrying `missing` when there is none.
  PgProvisioned required_report(std::string_view missing) const;
  // What a grant for this record must match: its endpoint, provisioning and claim ids.
  PendingAttempt pending() const;
};
BOOST_DESCRIBE_STRUCT(ProvisionRecord, (),
                      (schema_version, node_id, candidate, provisioning_id, claim_id, acknowledged,
                       generated))

// What the worker last found of a provisioned endpoint's server.
struct Health {
  // Unix second at which the endpoint is due for its next check.
  std::int64_t next_check = 0;
  // The outcome of the last check.
  bool available = false;

  friend bool operator==(const Health&, const Health&) = default;
};
BOOST_DESCRIBE_STRUCT(Health, (), (next_check, available))

// Largest record file and receipt file read, in bytes.
inline constexpr std::uint64_t kMaxRecordBytes = 32768;
inline constexpr std::uint64_t kMaxHealthBytes = 4096;
// Most records one listing accepts.
inline constexpr std::size_t kMaxRecords = 32;

// Seconds from a health receipt to the endpoint's next check: about one discovery interval (two
// days when the configured one is shorter than a day), shifted by a fixed offset of the node and
// provisioning id within -32768..+32767 s, kept between one and three days.
std::int64_t health_delay(std::uint64_t discovery_interval_seconds, std::string_view node_id,
                          std::string_view provisioning_id);

class PostgresManager {
 public:
  // Checks `config` (its own refusal) and the identity (a node id of 1 to 80 characters of A-Z,
  // a-z, 0-9, ".", "_", "-" and an absolute database path), creates the journal directory 0700
  // unless it exists, requires it to be a real private directory of this user, and opens the
  // content key of the worker database. `clock` must outlive the manager and its copies.
  static PostgresManager open(std::string_view node_id, const std::filesystem::path& database,
                              const LocalPostgresConfig& config,
                              const timekeeping::Clock& clock = timekeeping::system_clock());

  // Journals `provisioning_id` for a configured endpoint unless it is already journaled for the
  // same endpoint: a new record with a fresh claim id, written before this returns. Returns the
  // pending attempt of the stored or new record, its ids only: a stored record may hold its
  // generated credentials, which stay in the listing that is wiped here. Throws for an endpoint
  // that is not configured here or whose id does not match, an id that is not a UUID, an id
  // journaled for another endpoint, or a listing failure.
  PendingAttempt remember_request(const PgCandidate& candidate,
                                  std::string_view provisioning_id) const;

  // Every record of a configured endpoint, in directory order. A record of an endpoint that is no
  // longer configured is skipped and kept; a record found in plain JSON is sealed on the way. Any
  // damaged, foreign or misnamed record, or a 33rd one, fails the whole listing.
  std::vector<ProvisionRecord> records() const;

  // Seals the record and durably replaces its file; on failure the previous file stands.
  void write_record(const ProvisionRecord& record) const;

  // Marks the provisioned record of `provisioning_id` acknowledged, then writes a receipt saying
  // the endpoint is available. Changes nothing for an unknown or unfinished provisioning.
  void acknowledge(std::string_view provisioning_id) const;

  // Writes the endpoint's receipt: `available`, and the next check health_delay from now.
  void record_health(const ProvisionRecord& record, bool available) const;

  // The endpoint's receipt; due now and not available when it has none.
  Health health(const ProvisionRecord& record) const;

  // A held guard of the activity lock, or none when someone holds it; never waits. The manager (or
  // a copy of it) must outlive the guard.
  std::optional<async_permits::Permit> try_idle_guard() const;

  // Waits for the activity lock, held while work on the local server runs; as for try_idle_guard,
  // the guard must not outlive every copy of the manager.
  boost::asio::awaitable<async_permits::Permit> activity_guard() const;

  // Turns a grant into provisioned credentials, holding the activity lock throughout: checks the
  // grant against the journal record of its provisioning id ("unknown PostgreSQL provisioning
  // grant" when there is none), rebinds already provisioned credentials to it without running a
  // statement, else journals generated credentials bound to it before any statement runs and runs
  // the statements under provision_limit. Answers the report; a failed or timed-out run throws
  // ProvisionError with its code and leaves the record unprovisioned. Journal errors pass through
  // unchanged. The administrator password is wiped once used. The manager must outlive the
  // returned awaitable.
  boost::asio::awaitable<PgProvisioned> provision(PgGrant grant) const;

  // The file of a provisioning id's record, or "invalid PostgreSQL provisioning id" over the UUID
  // reader's error.
  std::filesystem::path record_path(std::string_view provisioning_id) const;

  const std::string& node_id() const { return node_id_; }
  const std::filesystem::path& journal_directory() const { return directory_; }
  const LocalPostgresConfig& config() const { return config_; }
  // The content envelope of the worker database's key, which also seals stored results.
  const worker_crypto::Cipher& cipher() const { return cipher_; }

 private:
  PostgresManager(std::string node_id, std::filesystem::path directory, LocalPostgresConfig config,
                  worker_crypto::Cipher cipher, const timekeeping::Clock& clock);

  // Reads, checks and (when plain) seals one record file into `record` (fresh), and answers
  // whether its endpoint is configured. A record it does not take, refused or not configured, is
  // left scrubbed.
  bool read_record(const std::filesystem::path& file, ProvisionRecord& record) const;
  bool configured(std::string_view transport, std::string_view host, std::uint16_t port) const;
  // Durably replaces the file of `provisioning_id` with `extension` by `text`: a temporary file,
  // a flush, a rename and a flush of the directory. On failure the previous file stands.
  void replace_file(std::string_view text, std::string_view provisioning_id,
                    std::string_view extension) const;

  std::string node_id_;
  std::filesystem::path directory_;
  LocalPostgresConfig config_;
  worker_crypto::Cipher cipher_;
  const timekeeping::Clock* clock_;
  std::shared_ptr<async_permits::Permits> activity_;
};

// The journal directory of the worker database at `database`: its extension replaced by
// "postgres".
std::filesystem::path journal_directory(const std::filesystem::path& database);

}  // namespace postgres
