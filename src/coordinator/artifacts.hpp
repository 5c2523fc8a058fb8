// The coordinator's artifact store: the private directory beside the database that holds the files
// of media job inputs and outputs, described one file per row of the table `artifact_files`; the
// checks that tie a video job to those files (its input when it is submitted, its output when it
// completes); and the guard of one upload.
//
// A row is 'uploading' while its upload streams, 'ready' once its file is in place under its final
// name, and, for an output only, 'committed' once its job's completion names it. Every write of a
// row sets its expiry a day ahead. Files is the store handle. It is opened once by
// Coordinator::open, on the same connection as the rest of the coordinator, and shared by every
// handler. Its operations that take the connection run on whatever transaction or savepoint the
// caller has open, with the caller holding the coordinator's database lock; the handle's own
// state (the transfer slots) is safe to use from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "coordinator/coordinator.hpp"
#include "protocol/artifact_descriptor.hpp"
#include "protocol/job_protocol.hpp"

namespace video_request {
struct VideoRequest;
}

namespace sqlite {
class Database;
}

namespace coordinator {
class ApiError;
}

namespace coordinator::artifacts {

// The one message of every artifact refusal; only the status tells them apart.
inline constexpr std::string_view kRefused = "artifact transfer unavailable or invalid";
// A refusal of `status`; refused_by_cause keeps the exception being handled as its cause.
ApiError refused(std::uint16_t status);
ApiError refused_by_cause(std::uint16_t status);
// How long a row lives after it was last written, in seconds.
inline constexpr std::int64_t kRowLifetime = 86400;
// The largest input and output files, in bytes.
inline constexpr std::uint64_t kMaxInputBytes = 100663296;
inline constexpr std::uint64_t kMaxOutputBytes = 67108864;
// The store's bounds: rows of every state and direction, and their bytes together.
inline constexpr std::int64_t kMaxRows = 128;
inline constexpr std::uint64_t kMaxStoredBytes = 2147483648;
// Transfers at once, and of them producer transfers (input uploads, output downloads, hand-offs).
inline constexpr int kTransferSlots = 4;
inline constexpr int kProducerSlots = 2;

// True when `text` is a UUID in canonical form: 36 characters, lower-case hexadecimal digits in
// the groups 8-4-4-4-12 separated by "-". The one identifier rule of every coordinator module.
bool canonical_uuid(std::string_view text);

// An unexpired row: its descriptor (id = the row's id), state, and whose job, claim and node it
// belongs to (empty texts for an input).
struct Row {
  ArtifactDescriptor descriptor;
  std::string state;
  std::string job_id;
  std::string claim_id;
  std::string node_id;
};

// The row of (direction, id) unless it expired by `now`; nullopt when there is none. Throws
// ApiError 500 "database unavailable" for any database failure or a size out of range.
std::optional<Row> row(sqlite::Database& db, std::string_view direction, std::string_view id,
                       std::int64_t now);

// The kind of the video job that runs on `node_id` under `claim_id` with a live lease, on a node
// allowed video work. Throws ApiError 409 (kRefused) for anything else, 500 "database
// unavailable" when the lookup fails.
std::string live_claim(const Coordinator& state, sqlite::Database& db, std::string_view node_id,
                       std::string_view job_id, std::string_view claim_id);

// Requires room for one more row of `size` bytes: fewer than kMaxRows rows, and at most
// kMaxStoredBytes with it. Throws ApiError 507 (kRefused), or 500 "database unavailable".
void require_room(sqlite::Database& db, std::uint64_t size);

// The descriptor a video job's decoded payload names as "input_artifact". Throws ApiError 400
// (kRefused) when the payload is not an object, has no such member (or two), or it does not read
// as a descriptor.
ArtifactDescriptor input_descriptor(const video_request::VideoRequest& request);

// Checks a new video job before it is queued, inside the submission's transaction; every other
// kind passes. A direct-delivery request must be a transcode's, acceptable and expire within the
// hour, and the payload must pass the media rules (else 400); the payload's input must name the
// job's ready input row exactly (400 when unreadable, 409 when absent or different) and its file
// must be in place (503). 500 "database unavailable" when a lookup fails. Changes nothing.
void validate_submission(const Coordinator& state, sqlite::Database& db, const JobRequest& request);

// Accounts for the output a successful video job's completion names, inside the completion's
// transaction, once the claim is known to be current; error reports and other kinds pass. A
// directly delivered output needs a receipt bound to the job's delivery, this claim and node, and
// authenticated with the producer token; an uploaded output must be this claim's ready row, of the
// kind's media type and with its file in place, and becomes 'committed'. Throws ApiError 400, 409,
// 503 (kRefused) or 500 "database unavailable"; a refusal changes nothing.
void commit_result(const Coordinator& state, sqlite::Database& db, std::string_view kind,
                   const Completion& report);

// How long one transfer may take as a whole, and how long any one of its steps (a piece of the
// body arriving, a file read, the client taking a piece) may wait.
struct TransferLimits {
  std::chrono::milliseconds whole{180000};
  std::chrono::milliseconds step{15000};
};

class Files;

// One transfer's hold on the store's slots, given back when it is destroyed.
class TransferSlot {
 public:
  TransferSlot(TransferSlot&& other) noexcept;
  TransferSlot& operator=(TransferSlot&&) = delete;
  TransferSlot(const TransferSlot&) = delete;
  TransferSlot& operator=(const TransferSlot&) = delete;
  ~TransferSlot();

 private:
  friend class Files;
  struct Counts;
  TransferSlot(std::shared_ptr<Counts> counts, bool producer)
      : counts_(std::move(counts)), producer_(producer) {}

  std::shared_ptr<Counts> counts_;
  bool producer_;
};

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

  // Takes a transfer slot, and for a producer transfer a producer slot as well, without waiting;
  // nullopt when none is free.
  std::optional<TransferSlot> try_transfer(bool producer) const;

  // The time limits of every transfer; the production values unless changed.
  TransferLimits limits() const;
  // Changes the time limits of transfers that start from now on (tests shorten them).
  void set_limits(TransferLimits limits) const;

 private:
  explicit Files(std::filesystem::path directory);

  std::filesystem::path directory_;
  std::shared_ptr<TransferSlot::Counts> slots_;
};

// The guard of one upload: unless the upload reached its end (committed), dropping it removes the
// row it owns (and, once persisted, the final file), leaving alone a row that another upload has
// taken over meanwhile. It takes the database lock itself, so its owner must not hold that lock
// when it is dropped. Used by one thread at a time.
class UploadTicket {
 public:
  UploadTicket(Coordinator state, std::string direction, std::string id, std::string upload_id);
  UploadTicket(const UploadTicket&) = delete;
  UploadTicket& operator=(const UploadTicket&) = delete;
  ~UploadTicket();

  const std::string& upload_id() const { return upload_id_; }
  // The upload's file now has its final name.
  void set_persisted() { persisted_ = true; }
  // The row may stay: it reached 'ready', or the upload only confirmed an existing artifact.
  void set_committed() { committed_ = true; }

 private:
  Coordinator state_;
  std::string direction_;
  std::string id_;
  std::string upload_id_;
  bool persisted_ = false;
  bool committed_ = false;
};

}  // namespace coordinator::artifacts
