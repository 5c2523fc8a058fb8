/*
 * Keeps the artifact files on disk in step with their rows in artifact_files, and accepts a video
 * job or its result only when the matching row and file are there. Files::open must run first: it
 * creates the table, drops what earlier uploads left behind and removes files that no row names.
 * After that a job is checked by validate_submission, its worker by live_claim and its outcome by
 * commit_result, which turns a 'ready' output into a 'committed' one or checks the receipt of a
 * direct delivery. Copies of Files and the slots they hand out share one set of counters, and an
 * UploadTicket undoes its upload when it is destroyed uncommitted.
 */
#include "coordinator/artifacts.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <string>
#include <system_error>
#include <tuple>
#include <vector>

#include "coordinator/api_error.hpp"
#include "coordinator/job_table.hpp"
#include "coordinator/store.hpp"
#include "core/codec.hpp"
#include "core/config.hpp"
#include "core/crypto.hpp"
#include "protocol/direct_delivery.hpp"
#include "core/errors.hpp"
#include "protocol/job_kinds.hpp"
#include "protocol/job_protocol.hpp"
#include "protocol/video_request.hpp"
#include "core/json.hpp"
#include "core/security.hpp"
#include "core/sqlite.hpp"
#include "core/text.hpp"

namespace coordinator::artifacts {
namespace {

// The key (direction,id) allows one input and one output row per id. Lookups here use the job id
// for an input and the claim id for an output, so a second claim on the same job gets an output
// row of its own.
constexpr std::string_view kCreateTable =
    "CREATE TABLE IF NOT EXISTS artifact_files(direction TEXT NOT NULL,id TEXT NOT NULL,"
    "job_id TEXT NOT NULL,claim_id TEXT NOT NULL,node_id TEXT NOT NULL,size INTEGER NOT NULL,"
    "sha256 TEXT NOT NULL,mime TEXT NOT NULL,state TEXT NOT NULL,upload_id TEXT NOT NULL,"
    "expires INTEGER NOT NULL,PRIMARY KEY(direction,id)); "
    "CREATE INDEX IF NOT EXISTS artifact_jobs ON artifact_files(job_id);"
    "CREATE INDEX IF NOT EXISTS artifact_expiry ON artifact_files(expires);"
    "CREATE INDEX IF NOT EXISTS artifact_state ON artifact_files(direction,state);";

// Selects rows that have expired, plus 'ready' outputs whose claim is no longer live on a running
// job. Both limits count as over when reached: with now = 1000, a row with expires = 1000 is
// swept, and a lease_until of 1000 no longer protects its output. Inputs and committed outputs
// leave only by expiry.
constexpr std::string_view kSweepable =
    "SELECT direction,id FROM artifact_files WHERE expires<=?1 OR (direction='output' AND "
    "state='ready' AND NOT EXISTS(SELECT 1 FROM jobs WHERE jobs.id=artifact_files.job_id AND "
    "jobs.status='running' AND jobs.claim_id=artifact_files.claim_id AND "
    "jobs.node_id=artifact_files.node_id AND jobs.lease_until>?1))";

// The test expires>?3 is the exact opposite of the sweep's expires<=?1, so an expired row already
// counts as absent before cleanup has removed it.
constexpr std::string_view kRow =
    "SELECT size,sha256,mime,state,job_id,claim_id,node_id FROM artifact_files WHERE "
    "direction=?1 AND id=?2 AND expires>?3";
// Leaving 'ready' takes the row out of the sweep's live-claim test, which would otherwise remove
// the output once its job stops running. The state is not tested here, so commit_uploaded must
// have found the row 'ready' first.
constexpr std::string_view kCommit =
    "UPDATE artifact_files SET state='committed',expires=?1 WHERE direction='output' AND id=?2";
constexpr std::string_view kOwner =
    "SELECT upload_id FROM artifact_files WHERE direction=?1 AND id=?2";
// Matching upload_id as well leaves the row alone when another upload now holds the same direction
// and id.
constexpr std::string_view kDropOwned =
    "DELETE FROM artifact_files WHERE direction=?1 AND id=?2 AND upload_id=?3";

[[noreturn]] void throw_os(const std::error_code& error) { throw errors::OsError(error.value()); }

// Entries the store may own: the final files and the temporaries of uploads in progress.
bool store_entry_name(std::string_view name) {
  // Only the prefix is tested, so a file such as "input-notes" counts as the store's own and open
  // deletes it when no row names it. Names with other prefixes are left alone.
  return name.starts_with(".upload-") || name.starts_with("input-") || name.starts_with("output-");
}

}  // namespace

bool canonical_uuid(std::string_view text) { return codec::is_canonical_uuid(text); }

// The counters sit behind a shared pointer, so copies of this object draw on the same slots and
// limits.
Files::Files(std::filesystem::path directory)
    : directory_(std::move(directory)), slots_(std::make_shared<TransferSlot::Counts>()) {}

Files Files::open(const std::filesystem::path& database, sqlite::Database& db, std::int64_t now) {
  // The directory lies beside the database and takes its name: "/data/jobs.db" gives
  // "/data/jobs.artifacts".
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
    // path() throws on a row whose direction or id is malformed, so such a row makes open fail
    // before any stray is deleted.
    known.insert(files.path(direction, id));
  }

  std::error_code error;
  std::filesystem::directory_iterator entries(files.directory_, error);
  if (error) throw_os(error);
  // Strays are gathered first and unlinked after the scan, so the directory does not change while
  // it is being read, and an unexpected entry stops open before any stray is gone.
  std::vector<std::filesystem::path> strays;
  for (; entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    const std::filesystem::path& entry = entries->path();
    const std::string name = entry.filename().string();
    if (!text::valid_utf8(name) || !store_entry_name(name) || known.contains(entry)) continue;
    struct stat status {};
    // lstat does not follow links, so a symbolic link under one of the store's names is reported
    // as unexpected, whatever it points to.
    if (::lstat(entry.c_str(), &status) != 0) throw errors::last_os_error();
    if (!S_ISREG(status.st_mode)) throw errors::fixed_message("unexpected artifact storage entry");
    strays.push_back(entry);
  }
  // A failed increment turns the iterator into the end iterator, which ends the loop as if the
  // scan were complete; only this test tells the two apart.
  if (error) throw_os(error);
  for (const std::filesystem::path& stray : strays) {
    if (::unlink(stray.c_str()) != 0 && errno != ENOENT) throw errors::last_os_error();
  }
  return files;
}

// Direction and id are checked before they become part of a file name, so the result is a direct
// child of the directory, such as "output-" followed by the UUID.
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
    // The file goes before its row. If unlink fails, the row stays and a later sweep tries again;
    // in the other order the file would stay without a row until the next open. A file that is
    // already missing is no error.
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) throw errors::last_os_error();
    remove_row.run(direction, id);
  }
}

ApiError refused(std::uint16_t status) { return ApiError(status, std::string(kRefused)); }

// Call this only inside a catch block: elsewhere std::current_exception() is null and the cause is
// lost.
ApiError refused_by_cause(std::uint16_t status) {
  return ApiError(status, std::string(kRefused), std::current_exception());
}

namespace {

// The one member `key` of an object tree; null when the tree is not an object or lacks it. A
// repeated member is a refusal of `status`: which of the two counts would be a guess.
const json::Node* single_member(const json::Node& object, std::string_view key,
                                std::uint16_t status) {
  if (object.kind != json::Kind::object) return nullptr;
  // The scan goes on after a match in order to find a repeat. The returned pointer refers into the
  // tree and is valid only as long as the tree is.
  const json::Node* found = nullptr;
  for (const json::Member& member : object.members) {
    if (member.key != key) continue;
    if (found != nullptr) throw refused(status);
    found = member.value.get();
  }
  return found;
}

// The stored file of a row opens as a private file of this account; closed again at once.
bool file_in_place(const Files& files, std::string_view direction, std::string_view id) {
  try {
    security::private_file(files.path(direction, id));
    return true;
  } catch (const errors::Error&) {
    return false;
  }
}

// A video job's payload decoded once: 400 when it is not JSON.
video_request::VideoRequest decoded_payload(std::string_view text) {
  try {
    return video_request::decode(text);
  } catch (const json::DecodeError&) {
    throw refused_by_cause(400);
  }
}

// A job's stored payload, decoded: 500 when the job cannot be read, 400 when it is not JSON.
video_request::VideoRequest stored_payload(sqlite::Database& db, std::string_view job_id) {
  std::optional<std::string> text;
  try {
    text = job_table::payload(db, job_id);
  } catch (const sqlite::Error&) {
    throw ApiError(500, "database unavailable", std::current_exception());
  }
  if (!text) throw database_unavailable();
  return decoded_payload(*text);
}

// A directly delivered output: the receipt in the result must answer the job's delivery request
// for this job, claim and node, have the form of a delivered video, carry the requested profile
// and authenticate under the producer token. Every refusal is 409.
void commit_delivered(const Coordinator& state, std::string_view kind, const Completion& report,
                      const video_request::VideoRequest& request,
                      const boost::json::object* result) {
  if (kind != job_kinds::kVideoTranscode || result == nullptr) throw refused(409);
  Delivery delivery;
  try {
    delivery = worker::direct_delivery::validate_delivery(request, report.job_id);
  } catch (const errors::Error&) {
    throw refused_by_cause(409);
  }
  const boost::json::value* receipt_value = result->if_contains("stored_output");
  // A result names its output in one way only: a delivered one must not carry output_artifact, and
  // commit_uploaded refuses stored_output in the same manner.
  if (result->contains("output_artifact") || receipt_value == nullptr) throw refused(409);
  StoredOutput stored;
  try {
    stored = json::from_value<StoredOutput>(*receipt_value);
  } catch (const json::DecodeError&) {
    throw refused_by_cause(409);
  }

  // Ties the receipt to this very attempt: one issued for an earlier claim on the same job differs
  // in claim_id and is refused.
  const bool bound = stored.id == delivery.id && stored.job_id == report.job_id &&
                     stored.claim_id == report.claim_id && stored.node_id == report.node_id;
  // The receipt's own form is checked here, before it is decoded for the comparison at the end.
  const bool formed = canonical_uuid(stored.claim_id) && config::valid_identifier(stored.node_id) &&
                      stored.size >= 1 && stored.size <= kMaxOutputBytes &&
                      codec::is_hex_digest(stored.sha256) && stored.mime == "video/mp4" &&
                      codec::is_hex_digest(stored.receipt);
  if (!bound || !formed) throw refused(409);

  // The render report names the profile it rendered: it must be the one the job asked for.
  const boost::json::value* rendered = result->if_contains("profile");
  const json::Node* requested = single_member(request.settings, "profile", 409);
  // The profile must be present on both sides or on neither. If the job asked for one and the
  // report names none, the test reads true != false and the result is refused.
  if ((rendered == nullptr) != (requested == nullptr)) throw refused(409);
  if (rendered != nullptr && *rendered != json::value_from_tree(*requested)) throw refused(409);

  const std::string message = worker::direct_delivery::receipt_message(stored);
  const crypto::Sha256Digest expected =
      crypto::hmac_sha256(codec::as_bytes(state.producer_token()), codec::as_bytes(message));
  const std::vector<std::uint8_t> given =
      codec::hex_decode(stored.receipt, expected.size(), codec::HexLetters::kLowerOnly);
  // The comparison takes the same time wherever the first difference lies, so the response time
  // does not reveal how much of a receipt was right.
  if (!crypto::equal_constant_time(expected, given)) throw refused(409);
}

// An output uploaded to the store: it must be this claim's ready row, exactly as the result
// describes it and of the kind's media type, with its file in place; it becomes 'committed'.
void commit_uploaded(const Coordinator& state, sqlite::Database& db, std::string_view kind,
                     const Completion& report, const boost::json::object* result) {
  const boost::json::value* named =
      result != nullptr ? result->if_contains("output_artifact") : nullptr;
  // A badly formed result is a 400; the 409s below mean that a well-formed one does not match what
  // is stored.
  if (result == nullptr || result->contains("stored_output") || named == nullptr) {
    throw refused(400);
  }
  ArtifactDescriptor descriptor;
  try {
    descriptor = json::from_value<ArtifactDescriptor>(*named);
  } catch (const json::DecodeError&) {
    throw refused_by_cause(400);
  }

  const std::int64_t now = state.clock().now_unix();
  const std::optional<Row> stored = row(db, "output", report.claim_id, now);
  if (!stored) throw refused(409);
  const std::string_view mime = kind == job_kinds::kVideoPoster ? "image/jpeg" : "video/mp4";
  // Requiring 'ready' also means an output is committed once: a second report for the same claim
  // finds the row 'committed' and gets 409.
  if (stored->state != "ready" || stored->descriptor != descriptor ||
      stored->job_id != report.job_id || stored->claim_id != report.claim_id ||
      stored->node_id != report.node_id || descriptor.mime != mime) {
    throw refused(409);
  }
  // The file is checked before the update, so a row whose file is missing stays 'ready' and is not
  // committed.
  if (!file_in_place(state.files(), "output", report.claim_id)) throw refused(503);
  try {
    db.execute(kCommit, now + kRowLifetime, report.claim_id);
  } catch (const sqlite::Error&) {
    throw ApiError(500, "database unavailable", std::current_exception());
  }
}

}  // namespace

// Returns nothing both for a row that does not exist and for one that has expired; callers cannot
// tell the two apart. The descriptor's id is the one asked for, the rest comes from the row.
std::optional<Row> row(sqlite::Database& db, std::string_view direction, std::string_view id,
                       std::int64_t now) {
  try {
    sqlite::Statement statement = db.prepare(kRow);
    if (!statement.query(direction, id, now)) return std::nullopt;
    const auto size = statement.column<std::int64_t>(0);
    // Tested before the conversion to unsigned, where -1 would become 18446744073709551615.
    if (size < 0) throw database_unavailable();
    Row found;
    found.descriptor = {std::string(id), static_cast<std::uint64_t>(size),
                        statement.column<std::string>(1), statement.column<std::string>(2)};
    found.state = statement.column<std::string>(3);
    found.job_id = statement.column<std::string>(4);
    found.claim_id = statement.column<std::string>(5);
    found.node_id = statement.column<std::string>(6);
    return found;
  } catch (const sqlite::Error&) {
    throw ApiError(500, "database unavailable", std::current_exception());
  }
}

// The ids and the node are checked before the database is asked. A malformed id, a node that is
// not allowed, a claim that is not live and a job that is not video all give the same 409.
std::string live_claim(const Coordinator& state, sqlite::Database& db, std::string_view node_id,
                       std::string_view job_id, std::string_view claim_id) {
  if (!canonical_uuid(job_id) || !canonical_uuid(claim_id)) throw refused(409);
  if (!state.config().allows_video_node(node_id)) throw refused(409);
  std::optional<std::string> kind;
  try {
    kind = job_table::live_claim_kind(db, job_id, node_id, claim_id, state.clock().now_unix());
  } catch (const sqlite::Error&) {
    throw ApiError(500, "database unavailable", std::current_exception());
  }
  if (!kind || !job_kinds::is_video(*kind)) throw refused(409);
  return *kind;
}

void require_room(sqlite::Database& db, std::uint64_t size) {
  store::ArtifactTotals totals;
  try {
    totals = store::artifact_totals(db);
  } catch (const sqlite::Error&) {
    throw ApiError(500, "database unavailable", std::current_exception());
  }
  const auto stored = static_cast<std::uint64_t>(std::max<std::int64_t>(totals.bytes, 0));
  // The middle test keeps the subtraction from wrapping below zero. If the limit were 100, then
  // with 90 stored a size of 10 fits and 11 is refused, while 120 stored is refused before 100 -
  // 120 is computed. Rows use >= because the new artifact needs one more.
  if (totals.rows >= kMaxRows || stored > kMaxStoredBytes || size > kMaxStoredBytes - stored) {
    throw refused(507);
  }
}

ArtifactDescriptor input_descriptor(const video_request::VideoRequest& request) {
  try {
    return request.input.get();
  } catch (const json::DecodeError&) {
    throw refused_by_cause(400);
  }
}

// Other kinds of job pass unchecked. For a video job the payload's own rules come first, then the
// input's row and last its file, so a 400 means the request itself is wrong and a 409 or 503
// concerns the stored input.
void validate_submission(const Coordinator& state, sqlite::Database& db,
                         const JobRequest& request) {
  if (!job_kinds::is_video(request.kind)) return;
  const std::int64_t now = state.clock().now_unix();
  // Decoded once; the stored payload stays the producer's text.
  const video_request::VideoRequest video = decoded_payload(request.payload.text);

  if (video.delivery) {
    // Posters are never delivered directly; a delivery request must be acceptable and short-lived.
    if (request.kind != job_kinds::kVideoTranscode) throw refused(400);
    Delivery delivery;
    try {
      delivery = worker::direct_delivery::validate_delivery(video, request.id);
    } catch (const errors::Error&) {
      throw refused_by_cause(400);
    }
    // The expiry must lie 1 to 3600 seconds ahead: with now = 1000, the values 1001 to 4600 pass,
    // while 1000 and 4601 are refused.
    if (delivery.expires_at <= now || delivery.expires_at > now + 3600) throw refused(400);
  }
  // The worker refuses a payload its media rules refuse, after holding a video slot for every
  // attempt: a job that can never run is not stored.
  try {
    // Called only for the errors it throws; the target itself is not used.
    video_request::render_target(request.kind, video.settings);
  } catch (const errors::Error&) {
    throw refused(400);
  }

  const ArtifactDescriptor input = input_descriptor(video);
  // The input is looked up under the job's own id, so its upload must be finished before the job
  // is submitted.
  const std::optional<Row> stored = row(db, "input", request.id, now);
  if (!stored) throw refused(409);
  if (input.id != request.id || input != stored->descriptor || stored->state != "ready") {
    throw refused(409);
  }
  if (!file_in_place(state.files(), "input", request.id)) throw refused(503);
}

void commit_result(const Coordinator& state, sqlite::Database& db, std::string_view kind,
                   const Completion& report) {
  // A failed job has no output to account for.
  if (!job_kinds::is_video(kind) || report.error || !report.result) return;
  const video_request::VideoRequest request = stored_payload(db, report.job_id);
  const boost::json::object* result = report.result->if_object();
  // The job's stored request decides which check applies, not the worker's report, so a worker
  // cannot choose between the two. Both branches refuse a null result, which is what if_object
  // gives when the result is not an object.
  if (request.delivery) {
    commit_delivered(state, kind, report, request, result);
  } else {
    commit_uploaded(state, db, kind, report, result);
  }
}

// --- transfer slots ---

struct TransferSlot::Counts {
  std::mutex mutex;
  // Counts the free slots, not those in use: it starts at the limit, and zero means the next
  // transfer is refused.
  int transfers = kTransferSlots;  // guarded by mutex
  int producers = kProducerSlots;  // guarded by mutex
  TransferLimits limits;           // guarded by mutex
};

// Moving leaves the other slot's counts_ null, so its destructor does nothing and the slot is
// given back once.
TransferSlot::TransferSlot(TransferSlot&& other) noexcept
    : counts_(std::move(other.counts_)), producer_(other.producer_) {}

TransferSlot::~TransferSlot() {
  if (counts_ == nullptr) return;
  // The lock is released at the end of this body, before the member counts_ is destroyed, so the
  // mutex is unlocked by the time the last owner frees it.
  std::lock_guard lock(counts_->mutex);
  ++counts_->transfers;
  if (producer_) ++counts_->producers;
}

std::optional<TransferSlot> Files::try_transfer(bool producer) const {
  std::lock_guard lock(slots_->mutex);
  // Both counters are tested before either is lowered, so a refusal changes nothing. With 3
  // transfers and 0 producer slots free, a producer is refused and 3 stay free for workers.
  if (slots_->transfers == 0 || (producer && slots_->producers == 0)) return std::nullopt;
  --slots_->transfers;
  if (producer) --slots_->producers;
  return TransferSlot(slots_, producer);
}

TransferLimits Files::limits() const {
  std::lock_guard lock(slots_->mutex);
  return slots_->limits;
}

// Can be const because the limits live in the shared counters; the change reaches all copies of
// this object, for calls to limits() made from then on.
void Files::set_limits(TransferLimits limits) const {
  std::lock_guard lock(slots_->mutex);
  slots_->limits = limits;
}

// --- upload tickets ---

UploadTicket::UploadTicket(Coordinator state, std::string direction, std::string id,
                           std::string upload_id)
    : state_(std::move(state)),
      direction_(std::move(direction)),
      id_(std::move(id)),
      upload_id_(std::move(upload_id)) {}

UploadTicket::~UploadTicket() {
  if (committed_) return;
  // Nothing here may fail the caller: an unusable database leaves the row to the next start,
  // which drops every unfinished upload.
  try {
    state_.db([&](sqlite::Database& db) {
      // The owner is looked up first because the file's name holds only direction and id: if
      // another upload has taken over the row, the file at that path may be its own and must stay.
      const std::optional<std::string> owner = db.query_value<std::string>(kOwner, direction_, id_);
      if (!owner || *owner != upload_id_) return;
      // The file under the final name is removed only when this upload put it there, and before
      // the row is dropped, while the row still shows who owns it.
      if (persisted_) {
        try {
          ::unlink(state_.files().path(direction_, id_).c_str());
        } catch (const errors::Error&) {
        }
      }
      try {
        db.execute(kDropOwned, direction_, id_, upload_id_);
      } catch (const sqlite::Error&) {
      }
    });
  } catch (...) {
  }
}

}  // namespace coordinator::artifacts
