/*
 * Keeps a journal file for each provisioning in a private directory and carries a provisioning
 * through it. remember_request writes a record with a new claim id; provision matches a grant
 * against that record, stores credentials, runs the database statements against a timer and marks
 * the record provisioned; acknowledge then flags it and writes a health receipt. The files are the
 * only copy of this state: records() reads them anew on each call, and write_record seals what
 * goes back. provision takes the single activity permit itself, while the synchronous methods here
 * do not.
 */
#include "storage/postgres_manager.hpp"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <system_error>
#include <utility>

#include "core/build_constants.hpp"
#include "core/codec.hpp"
#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/runtime.hpp"
#include "core/security.hpp"
#include "core/wiping.hpp"
#include "storage/postgres_failure.hpp"
#include "storage/postgres_provision.hpp"

namespace postgres {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRecordExtension = ".json";
constexpr std::string_view kHealthExtension = ".health";
// Temporary files are ".tmp" and six random characters: no extension, so listings skip them.
constexpr std::string_view kTemporaryPrefix = ".tmp";

constexpr std::size_t kMaxNodeIdChars = 80;

// Receipt spacing, in seconds.
constexpr std::int64_t kMinHealthDelay = 86400;
constexpr std::int64_t kMaxHealthDelay = 259200;
// A shorter interval is not raised to this value but replaced by kDefaultHealthInterval.
constexpr std::uint64_t kShortestHealthInterval = 86400;
constexpr std::int64_t kDefaultHealthInterval = 172800;
// Half of 65536, the number of values two digest bytes can take, so the jitter shifts a delay by
// -32768 to +32767 seconds.
constexpr std::int64_t kJitterCentre = 32768;

bool node_id_character(char ch) {
  return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
         ch == '.' || ch == '_' || ch == '-';
}

// The character set has no "/" and no ":", the separators that follow the node id in the
// associated data and in the jitter seed, so an id cannot run into the next field.
bool valid_node_id(std::string_view node_id) {
  return !node_id.empty() && node_id.size() <= kMaxNodeIdChars &&
         std::all_of(node_id.begin(), node_id.end(), node_id_character);
}

std::string record_associated_data(std::string_view node_id, std::string_view stem) {
  std::string out(build::kPostgresJournalPrefix);
  out.append(node_id).append("/").append(stem);
  return out;
}

// Ties a receipt to its provisioning: one copied over another provisioning's receipt does not
// open.
std::string health_associated_data(std::string_view provisioning_id) {
  std::string out(build::kPostgresHealthPrefix);
  out.append(provisioning_id);
  return out;
}

// The receipt and record files share their stem; only the extension differs.
fs::path health_path(const fs::path& record_path) {
  fs::path path = record_path;
  return path.replace_extension(kHealthExtension);
}

// Runs before an id becomes part of a file name, so text that is not a UUID never reaches a path.
void check_provisioning_id(std::string_view provisioning_id) {
  try {
    (void)codec::parse_uuid(provisioning_id);
  } catch (...) {
    throw errors::context_uuid("invalid PostgreSQL provisioning id", std::current_exception());
  }
}

}  // namespace

// Empty until the statements have succeeded, even though the journal holds the password earlier;
// credentials() gives access to them in that interval.
std::optional<PgProvisioned> ProvisionRecord::report() const {
  if (!generated || !generated->provisioned) return std::nullopt;
  return PgProvisioned{generated->database, generated->username, generated->password,
                       candidate.host,      candidate.port,      candidate.transport};
}

const GeneratedCredentials& ProvisionRecord::credentials() const {
  if (!generated) throw errors::fixed_message("missing generated PostgreSQL credentials");
  return *generated;
}

PgProvisioned ProvisionRecord::required_report(std::string_view missing) const {
  std::optional<PgProvisioned> provisioned = report();
  if (!provisioned) throw errors::fixed_message(missing);
  return std::move(*provisioned);
}

PendingAttempt ProvisionRecord::pending() const {
  return PendingAttempt{candidate.endpoint_id, provisioning_id, claim_id};
}

// The jitter comes from a hash of both ids, so it is the same on each call but differs between
// provisionings. With an interval of 172800, digest bytes 0x80 0x00 give 172800 and 0x00 0x00 give
// 140032. With 86400, bytes 0x00 0x00 give 53632, which is raised to 86400.
std::int64_t health_delay(std::uint64_t discovery_interval_seconds, std::string_view node_id,
                          std::string_view provisioning_id) {
  const std::int64_t interval = discovery_interval_seconds >= kShortestHealthInterval
                                    ? static_cast<std::int64_t>(discovery_interval_seconds)
                                    : kDefaultHealthInterval;
  std::string seed(node_id);
  seed.append(":").append(provisioning_id);
  const crypto::Sha256Digest digest = crypto::sha256(seed);
  const std::int64_t jitter = (static_cast<std::int64_t>(digest[0]) << 8) | digest[1];
  return std::clamp(interval - kJitterCentre + jitter, kMinHealthDelay, kMaxHealthDelay);
}

// Example: /data/worker.db gives /data/worker.postgres; replace_extension adds the dot itself.
fs::path journal_directory(const fs::path& database) {
  fs::path path = database;
  return path.replace_extension("postgres");
}

// Only the clock's address is kept, so the clock must outlive the manager. The single permit sits
// behind a shared_ptr and stays the same one when the manager is moved.
PostgresManager::PostgresManager(std::string node_id, fs::path directory,
                                 LocalPostgresConfig config, worker_crypto::Cipher cipher,
                                 const timekeeping::Clock& clock)
    : node_id_(std::move(node_id)),
      directory_(std::move(directory)),
      config_(std::move(config)),
      cipher_(std::move(cipher)),
      clock_(&clock),
      activity_(std::make_shared<async_permits::Permits>(1)) {}

// Configuration, node id and path are checked before the directory is made, so a refused call
// leaves nothing on disk. A relative database path is refused.
PostgresManager PostgresManager::open(std::string_view node_id, const fs::path& database,
                                      const LocalPostgresConfig& config,
                                      const timekeeping::Clock& clock) {
  config.validate();
  if (!valid_node_id(node_id) || database.empty() || !database.string().starts_with('/')) {
    throw errors::fixed_message("invalid PostgreSQL worker identity or state path");
  }
  fs::path directory = postgres::journal_directory(database);
  security::make_private_directory(
      directory,
      {.not_directory = "PostgreSQL journal must be a real directory",
       .not_private = "PostgreSQL journal directory must belong to service account with mode700"});
  worker_crypto::Cipher cipher = worker_crypto::Cipher::open(database);
  return PostgresManager(std::string(node_id), std::move(directory), config, std::move(cipher),
                         clock);
}

fs::path PostgresManager::record_path(std::string_view provisioning_id) const {
  check_provisioning_id(provisioning_id);
  std::string name(provisioning_id);
  name.append(kRecordExtension);
  return directory_ / name;
}

bool PostgresManager::configured(std::string_view transport, std::string_view host,
                                 std::uint16_t port) const {
  return std::any_of(
      config_.endpoints.begin(), config_.endpoints.end(), [&](const LocalEndpoint& endpoint) {
        return endpoint.transport == transport && endpoint.host == host && endpoint.port == port;
      });
}

// May be repeated: a second call for the same provisioning id and endpoint returns the claim id
// already recorded and writes no new record. The bare record_path call serves only to check the
// id.
PendingAttempt PostgresManager::remember_request(const PgCandidate& candidate,
                                                 std::string_view provisioning_id) const {
  const LocalEndpoint endpoint{candidate.transport, candidate.host, candidate.port};
  endpoint.validate();
  // The endpoint id is recomputed from transport, host and port instead of being taken from the
  // candidate, so an id that does not fit its address is refused.
  if (endpoint.candidate().endpoint_id != candidate.endpoint_id ||
      !configured(candidate.transport, candidate.host, candidate.port)) {
    throw errors::fixed_message("PostgreSQL grant endpoint is not explicitly configured locally");
  }
  (void)record_path(provisioning_id);

  {
    std::vector<ProvisionRecord> listed = records();
    // Declared after the list and so destroyed before it: the texts are wiped while they still
    // exist, also when an exception leaves the block.
    const wiping::Wipes wiped(listed);
    for (const ProvisionRecord& found : listed) {
      if (found.provisioning_id != provisioning_id) continue;
      if (found.candidate.endpoint_id != candidate.endpoint_id) {
        throw errors::fixed_message("provisioning id belongs to another endpoint");
      }
      // The result holds its own copies of the ids, made before the wiper runs.
      return found.pending();
    }
  }

  ProvisionRecord record;
  record.schema_version = 1;
  record.node_id = node_id_;
  record.candidate = candidate;
  record.provisioning_id = std::string(provisioning_id);
  record.claim_id = codec::new_uuid_v4();
  record.acknowledged = false;
  // Written before the claim id is handed out, so a grant that answers it can still be matched
  // after a restart.
  write_record(record);
  return record.pending();
}

// One invalid record fails the whole listing. A valid record whose endpoint is not configured is
// merely left out, and its file stays.
std::vector<ProvisionRecord> PostgresManager::records() const {
  std::vector<ProvisionRecord> accepted;
  // Records are read into their place in the list, which never grows past its first buffer: a
  // record moved to a larger one would leave its short texts behind in the one freed.
  accepted.reserve(kMaxRecords);
  try {
    std::error_code error;
    fs::directory_iterator entries(directory_, error);
    if (error) throw errors::OsError(error.value());
    for (; entries != fs::directory_iterator(); entries.increment(error)) {
      // A failed increment also turns the iterator into the end iterator, so the error may leave
      // the loop either way; the test after the loop catches both.
      if (error) break;
      const fs::path& file = entries->path();
      if (file.extension() != kRecordExtension) continue;
      // Tested before a place is added, which keeps the list within its reserved buffer. Left-out
      // records do not count, but once the list is full, one more .json file fails the listing
      // whatever it holds.
      if (accepted.size() >= kMaxRecords) {
        throw errors::fixed_message("too many PostgreSQL recovery records");
      }
      // read_record leaves a record it does not take scrubbed.
      if (!read_record(file, accepted.emplace_back())) accepted.pop_back();
    }
    if (error) throw errors::OsError(error.value());
  } catch (...) {
    // Covers the records already accepted and the one being read when the error came.
    wiping::scrub(accepted);
    throw;
  }
  return accepted;
}

// Returns true for a record to keep, false for a valid one whose endpoint is not configured, and
// throws for everything else. `record` is filled only on true.
bool PostgresManager::read_record(const fs::path& file, ProvisionRecord& record) const {
  const security::File opened = security::private_file(file);
  if (opened.size() > kMaxRecordBytes) {
    throw errors::fixed_message("PostgreSQL recovery record too large");
  }
  std::string text = security::read_text(opened, kMaxRecordBytes);
  // A plain record's text holds its password.
  const wiping::Wipes wiped(text);
  // The file name binds the record: a sealed record moved to another name does not open.
  const std::string aad = record_associated_data(node_id_, file.stem().string());

  // Text without the envelope tag is taken as plain JSON and, once it has passed the checks below,
  // sealed under the same name.
  const bool plain = !text.starts_with(worker_crypto::kEnvelopeTag);
  // Decoding scrubs the record when it fails; every refusal after it scrubs it here.
  if (plain) {
    wiping::decode_into(text, record);
  } else {
    cipher_.unseal_json_into(aad, text, record);
  }
  try {
    // A sealed record is already bound to node id and file name by its associated data; for a
    // plain one, this check and the next are what ties it to them.
    if (record.schema_version != 1 || record.node_id != node_id_) {
      throw errors::fixed_message("PostgreSQL recovery record belongs to another worker");
    }
    // Whole paths can be compared because `file` was listed from directory_, the same base
    // record_path uses.
    if (record_path(record.provisioning_id) != file) {
      throw errors::fixed_message("invalid PostgreSQL recovery record filename");
    }
    const LocalEndpoint endpoint{record.candidate.transport, record.candidate.host,
                                 record.candidate.port};
    endpoint.validate();
    if (endpoint.candidate().endpoint_id != record.candidate.endpoint_id) {
      throw errors::fixed_message("invalid recorded PostgreSQL endpoint identity");
    }
    (void)codec::parse_uuid(record.claim_id);
    // Comes after the checks, so a refused record is not sealed, and before the configured test,
    // so a record about to be left out is sealed as well.
    if (plain) write_record(record);
    if (configured(endpoint.transport, endpoint.host, endpoint.port)) return true;
  } catch (...) {
    wiping::scrub(record);
    throw;
  }
  wiping::scrub(record);
  return false;
}

// Sealed under the provisioning id, while read_record opens with the file's stem. The two agree
// because replace_file names the file after the same id.
void PostgresManager::write_record(const ProvisionRecord& record) const {
  const std::string sealed =
      cipher_.seal_json(record_associated_data(node_id_, record.provisioning_id), record);
  replace_file(sealed, record.provisioning_id, kRecordExtension);
}

void PostgresManager::replace_file(std::string_view text, std::string_view provisioning_id,
                                   std::string_view extension) const {
  fs::path target = record_path(provisioning_id);
  if (extension != kRecordExtension) target = health_path(target);
  security::write_private_file(directory_, target, text, kTemporaryPrefix, /*overwrite=*/true);
}

// The flag is stored before the receipt. If writing the receipt fails, the call throws with the
// record already acknowledged, and a repeated call writes both again.
void PostgresManager::acknowledge(std::string_view provisioning_id) const {
  std::vector<ProvisionRecord> listed = records();
  const wiping::Wipes wiped(listed);
  for (ProvisionRecord& record : listed) {
    if (record.provisioning_id != provisioning_id) continue;
    if (!record.generated || !record.generated->provisioned) {
      throw errors::fixed_message("cannot acknowledge unfinished PostgreSQL provisioning");
    }
    record.acknowledged = true;
    write_record(record);
    record_health(record, true);
    return;
  }
  throw errors::fixed_message("unknown PostgreSQL provisioning request");
}

// The receipt holds the moment the delay runs out, not the moment of the check, so each new
// receipt moves that moment on from the current time.
void PostgresManager::record_health(const ProvisionRecord& record, bool available) const {
  const Health health{clock_->now_unix() + health_delay(config_.discovery_interval_seconds,
                                                        node_id_, record.provisioning_id),
                      available};
  const std::string sealed =
      cipher_.seal_json(health_associated_data(record.provisioning_id), health);
  replace_file(sealed, record.provisioning_id, kHealthExtension);
}

Health PostgresManager::health(const ProvisionRecord& record) const {
  const fs::path file = health_path(record_path(record.provisioning_id));
  struct stat status {};
  // A missing receipt is a normal state and gives a default Health. lstat does not follow links,
  // so a dangling link does not count as missing and goes on to private_file.
  if (::lstat(file.c_str(), &status) != 0) {
    if (errno == ENOENT) return Health{};
    throw errors::last_os_error();
  }
  const security::File opened = security::private_file(file);
  if (opened.size() > kMaxHealthBytes) {
    throw errors::fixed_message("invalid storage health receipt");
  }
  // One byte over the limit is allowed here so that a file that grew after size() was read can
  // show up as too long in the next check.
  const std::string text = security::read_text(opened, kMaxHealthBytes + 1);
  if (text.size() > kMaxHealthBytes) throw errors::fixed_message("invalid storage health receipt");
  // Unlike a record, a receipt is never taken in plain JSON.
  return cipher_.unseal_json<Health>(health_associated_data(record.provisioning_id), text);
}

// Does not wait: empty while a provisioning or another guard holds the permit. The caller has to
// keep the returned permit for as long as it needs the idle state.
std::optional<async_permits::Permit> PostgresManager::try_idle_guard() const {
  async_permits::Permit permit = activity_->try_acquire();
  if (!permit) return std::nullopt;
  return permit;
}

boost::asio::awaitable<async_permits::Permit> PostgresManager::activity_guard() const {
  co_return co_await activity_->acquire();
}

// The grant is taken by value and lives in the coroutine frame, so references to it stay valid
// across each co_await. The manager itself is used through `this` and must outlive the call.
boost::asio::awaitable<PgProvisioned> PostgresManager::provision(PgGrant grant) const {
  const wiping::Wipes wiped(grant);
  // Held until the coroutine ends, so provisionings run one after another from reading the journal
  // to the last write.
  const async_permits::Permit held = co_await activity_guard();

  const std::string& provisioning_id = grant.provisioning_id;
  ProvisionRecord record;
  const wiping::Wipes wiped_record(record);
  // File work runs through runtime::blocking, away from the coroutine's executor. Capturing locals
  // by reference works because the coroutine waits here until the step is done.
  co_await runtime::blocking([this, &provisioning_id, &record] {
    std::vector<ProvisionRecord> listed = records();
    const wiping::Wipes wiped_list(listed);
    const auto found = std::find_if(listed.begin(), listed.end(), [&](const ProvisionRecord& at) {
      return at.provisioning_id == provisioning_id;
    });
    if (found == listed.end()) throw errors::fixed_message("unknown PostgreSQL provisioning grant");
    // A copy into the record wiped when provisioning ends; the listing is wiped as this step ends.
    record = *found;
  });
  // Nothing has been written yet, so a grant that fails leaves the record as it was.
  validate_grant(grant, record.pending(), *clock_);

  // No statement runs on this path: names and password stay the same, and only the grant id is
  // replaced in the journal.
  if (record.generated && record.generated->provisioned) {
    // A new grant for provisioned credentials only rebinds them.
    record.generated->grant_id = grant.grant_id;
    co_await runtime::blocking([this, &record] { write_record(record); });
    co_return record.required_report("missing generated PostgreSQL credentials");
  }
  // Generated once per record. A resumed run must keep the first password, since the login role
  // may already exist with it.
  if (!record.generated) {
    record.generated = generate_credentials(node_id_, record.provisioning_id, grant.grant_id);
  }
  // The journal holds the credentials the statements create before the first one runs, so a
  // stopped run is resumed with the same names and password.
  record.generated->grant_id = grant.grant_id;
  co_await runtime::blocking([this, &record] { write_record(record); });

  // Computed after the journal write, so time spent there comes off what the grant's expiry
  // leaves.
  const std::chrono::seconds limit = provision_limit(grant.expires_at, clock_->now_unix());
  // Statements and timer share one strand, so their handlers do not run at the same time on an
  // executor with several threads.
  auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
  // Creating the awaitable starts nothing; the statements begin in the race. They work on
  // references to record, grant and the generated credentials, so none of these may be replaced
  // before the race ends.
  boost::asio::awaitable<void> statements =
      provision_database(*this, record, grant, *record.generated);
  boost::asio::awaitable<void> timer = runtime::wait_for(limit);
  runtime::Raced<void, void> raced =
      co_await runtime::race(strand, std::move(statements), std::move(timer));
  // The journal still holds the credentials with provisioned false, so a later valid grant for
  // this record runs the statements again with the same names and password.
  if (!raced.first_won()) throw ProvisionError(ProvisionFailure::provisioning_timeout);
  if (raced.first.error) {
    // Only the code leaves here: the statements' errors may quote the server.
    throw ProvisionError(provision_failure(raced.first.error, ProvisionFailure::setup_failed));
  }
  // Stored before the report is returned. If this write fails, the caller gets an error instead of
  // credentials, and the journal still counts the provisioning as unfinished.
  record.generated->provisioned = true;
  co_await runtime::blocking([this, &record] { write_record(record); });
  co_return record.required_report("missing generated PostgreSQL credentials");
}

}  // namespace postgres
