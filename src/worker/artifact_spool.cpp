/*
 * Keeps finished media outputs durable in a private directory until the coordinator has them,
 * pairing each output file with a JSON journal that holds its claim and completion. Staging checks
 * and copies a rendered file, then publishes the journal; a direct-delivery receipt later replaces
 * the descriptor inside that journal, and acknowledgement deletes both files. A journal read back
 * from disk is parsed, has its delivery token unsealed and is validated again before it is used.
 * The public operations on staged outputs take a shared hold on the spool's lock without waiting,
 * while the recovery sweep needs the exclusive one, so they refuse each other instead of blocking.
 */
#include "worker/artifact_spool.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/json.hpp>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "core/codec.hpp"
#include "core/crypto.hpp"
#include "protocol/direct_delivery.hpp"
#include "core/security.hpp"
#include "core/standard_streams.hpp"
#include "core/text.hpp"
#include "core/worker_crypto.hpp"

namespace coordinator::artifacts::transfer {

namespace fs = std::filesystem;

namespace {

// The sweep in recover_worker recognises its files by the stems "artifact-" and ".artifact-". A
// prefix changed to fall outside both would leave abandoned files in the spool, and a changed
// journal prefix or suffix would hide the journals already on disk from pending_outputs_inner.
constexpr std::string_view kOutputPrefix = "artifact-output-";
constexpr std::string_view kJournalPrefix = "artifact-outbox-";
constexpr std::string_view kJournalSuffix = ".json";
constexpr std::string_view kStagePrefix = ".artifact-stage-";
constexpr std::string_view kJournalTempPrefix = ".artifact-journal-";
constexpr std::size_t kCopyBuffer = 65536;

constexpr std::string_view kCleanupActive = "worker spool cleanup is active";
constexpr std::string_view kStorageFull = "worker artifact storage is full";
constexpr std::string_view kJournalTooLarge = "output journal too large";

// What the delivery checks read of the configuration.
worker::direct_delivery::WorkerView worker_view(const config::WorkerConfig& config) {
  return {config.coordinator_url, config.allow_loopback_http, config.node_id};
}

// The process-wide registry of spool locks. Entries whose lock is gone are pruned at every lookup,
// so the map holds at most the spools in use plus the ones just released.
struct Registry {
  // Guards `locks` while it is searched, pruned or extended. It does not guard the spool locks
  // themselves, whose last owner may let go on another thread at any moment.
  std::mutex mutex;
  // Weak pointers, so that the registry alone does not keep a lock alive; an expired entry is
  // dropped by the next lookup.
  std::vector<std::pair<fs::path, std::weak_ptr<reader_writer::Lock>>> locks;
};

Registry& registry() {
  // Allocated once and never destroyed, so a lookup made while static objects are being torn down
  // at exit still finds a live mutex and list.
  static Registry* const instance = new Registry();
  return *instance;
}

// A shared hold taken without waiting, or the cleanup refusal.
reader_writer::Hold shared_now(const fs::path& spool) {
  reader_writer::Hold hold = spool_activity(spool)->try_shared();
  if (!hold) throw errors::fixed_message(kCleanupActive);
  return hold;
}

// The names of the spool's entries ("." and ".." left out).
std::vector<std::string> list_spool(const fs::path& spool) {
  // The names are collected before anything is done with them, so callers can unlink entries while
  // they loop without disturbing an open directory stream.
  DIR* dir = ::opendir(spool.c_str());
  if (dir == nullptr) throw errors::last_os_error();
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, and only errno tells the two apart. It is
  // therefore cleared before every call, including after the loop body, whose allocations may have
  // set it.
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  // Saved before closedir, which may overwrite errno.
  const int error = errno;
  ::closedir(dir);
  if (error != 0) throw errors::OsError(error);
  return names;
}

// A missing file counts as success, which lets a removal that was interrupted halfway be repeated.
void unlink_if_present(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw errors::last_os_error();
}

bool is_video_kind(std::string_view kind) { return kind == kPosterKind || kind == kTranscodeKind; }

// Reads the whole of a private file of at most kMaxJournalBytes.
std::string read_journal_bytes(const fs::path& path) {
  security::File file = security::private_file(path);
  if (file.size() > kMaxJournalBytes) throw errors::fixed_message(kJournalTooLarge);
  // Asks for one byte more than allowed, so a file that grew after the size check above is noticed
  // by the check below instead of being silently cut off at the limit.
  std::string bytes = security::read_at_most(file, kMaxJournalBytes + 1);
  if (bytes.size() > kMaxJournalBytes) throw errors::fixed_message(kJournalTooLarge);
  return bytes;
}

boost::json::value payload_value(const Claim& claim) {
  return json::value_from_tree(json::parse(claim.payload.text));
}

// The delivery token of a payload, when it has one as a string.
boost::json::string* delivery_token(boost::json::value& payload) {
  // The returned pointer aims into `payload`, so assigning through it edits the payload in place;
  // it is valid only while that value lives and the members on the way to it stay put. Null means
  // there is nothing to seal or unseal, which covers a payload that is not an object.
  boost::json::object* object = payload.if_object();
  if (object == nullptr) return nullptr;
  boost::json::value* delivery = object->if_contains("output_delivery");
  if (delivery == nullptr || !delivery->is_object()) return nullptr;
  boost::json::value* token = delivery->as_object().if_contains("token");
  return token == nullptr ? nullptr : token->if_string();
}

std::string token_binding(const Claim& claim) {
  // Sealing and unsealing must derive the same bytes here. Because the claim id is part of them, a
  // sealed token belongs to its own claim's journal, and a change to the label or the id would
  // make stored tokens unreadable.
  return worker_crypto::associated_data(kDeliveryTokenLabel, claim.claim_id);
}

bool is_lower_hex_digest(std::string_view text) { return codec::is_hex_digest(text); }

// The descriptor rules of a claim's staged output.
bool output_descriptor_valid(const ArtifactDescriptor& candidate, const Claim& claim) {
  // Every kind other than the poster is taken for a transcode, which holds because
  // validate_output_journal has already refused kinds outside those two.
  const std::string_view mime = claim.kind == kPosterKind ? "image/jpeg" : "video/mp4";
  return candidate.id == claim.claim_id && candidate.size >= 1 &&
         candidate.size <= kMaxOutputBytes && is_lower_hex_digest(candidate.sha256) &&
         candidate.mime == mime;
}

const boost::json::object* result_object(const Completion& completion) {
  if (!completion.result) return nullptr;
  return completion.result->if_object();
}

void print_discard() {
  standard_streams::write_error_line(
      "Incomplete media output journal discarded; its lease will be retried");
}

}  // namespace

fs::path worker_spool(const config::WorkerConfig& config) {
  // The spool sits beside the database and differs only in extension: "/data/worker.db" gives
  // "/data/worker.artifacts". Databases named worker.db and worker.sqlite in one directory would
  // therefore share a spool.
  fs::path spool = config.database;
  spool.replace_extension("artifacts");
  const security::DirectoryRefusals refusals{
      .not_directory = "worker artifact spool must be a real directory",
      .not_private = "worker artifact spool must be private"};
  security::make_private_directory(spool, refusals);
  return spool;
}

// Returns the one lock that all users of a spool in this process share. Search and insertion
// happen under the same mutex, so two threads asking for a new spool at once cannot end up with
// two locks.
std::shared_ptr<reader_writer::Lock> spool_activity(const fs::path& spool) {
  Registry& shared = registry();
  const std::lock_guard guard(shared.mutex);
  auto& locks = shared.locks;
  std::erase_if(locks, [](const auto& entry) { return entry.second.expired(); });
  for (auto& entry : locks) {
    if (security::same_path(entry.first, spool)) {
      // The entry can expire between the pruning above and this call, since owners release without
      // the registry's mutex. A null result just lets the loop go on, and a fresh lock is made
      // below.
      if (std::shared_ptr<reader_writer::Lock> lock = entry.second.lock()) return lock;
    }
  }
  std::shared_ptr<reader_writer::Lock> lock = reader_writer::Lock::make();
  locks.emplace_back(spool, lock);
  return lock;
}

// Counts every entry, temporary files and rendered files included, not just staged outputs. One
// entry that cannot be opened as a private file fails the whole count.
SpoolUsage spool_usage(const fs::path& spool) {
  SpoolUsage usage;
  for (const std::string& name : list_spool(spool)) {
    security::File file = security::private_file(spool / name);
    const std::uint64_t size = file.size();
    // Compares before adding, because the unsigned sum would wrap: with UINT64_MAX - 10 bytes
    // counted, a file of 11 bytes is refused and one of 10 still fits.
    if (usage.bytes > UINT64_MAX - size)
      throw errors::fixed_message("artifact spool size overflow");
    usage.bytes += size;
    ++usage.entries;
  }
  return usage;
}

std::pair<fs::path, fs::path> output_paths(const fs::path& spool, std::string_view claim_id) {
  // A canonical UUID has only hex digits and hyphens, so the id cannot bring a path separator into
  // the names built below and both paths stay directly inside the spool.
  if (!codec::is_canonical_uuid(claim_id))
    throw errors::fixed_message("invalid output journal identity");
  return {
      spool / (std::string(kOutputPrefix) + std::string(claim_id)),
      spool / (std::string(kJournalPrefix) + std::string(claim_id) + std::string(kJournalSuffix))};
}

void remove_output(const fs::path& spool, std::string_view claim_id) {
  const auto [output, journal] = output_paths(spool, claim_id);
  // The output goes first. If the process stops between the two calls, the journal is still there
  // to lead the next listing back to this claim.
  unlink_if_present(output);
  unlink_if_present(journal);
  security::sync_directory(spool);
}

// Builds the text that goes to disk. The token is sealed in a copy, so the caller's journal keeps
// the plain one; a payload without a token is only parsed and serialized again.
std::string journal_text(const config::WorkerConfig& config, const OutputJournal& journal) {
  OutputJournal stored = journal;
  boost::json::value payload = payload_value(journal.claim);
  if (boost::json::string* token = delivery_token(payload)) {
    const worker_crypto::Cipher cipher = worker_crypto::Cipher::open(config.database);
    // Freed unwiped, as every plain copy of the token is (artifact_spool.hpp says why).
    const std::string plain(token->c_str(), token->size());
    *token = cipher.seal_json(token_binding(journal.claim), boost::json::value(plain));
  }
  stored.claim.payload.text = json::serialize(payload);
  return json::to_text(stored);
}

// The inverse of journal_text: the journal it returns holds the plain token. It checks form and
// sealing only; the meaning of the fields is left to validate_output_journal.
OutputJournal parse_journal(const config::WorkerConfig& config, std::string_view text) {
  OutputJournal journal = json::from_text<OutputJournal>(text);
  boost::json::value payload = payload_value(journal.claim);
  if (boost::json::string* token = delivery_token(payload)) {
    // A view of the characters of `*token`, so unsealing has to finish before the token is
    // overwritten below.
    const std::string_view sealed(token->data(), token->size());
    // A token without the envelope tag is refused rather than accepted as plain text, so a journal
    // cannot bring in an unsealed token.
    if (!sealed.starts_with(worker_crypto::kEnvelopeTag)) {
      throw errors::fixed_message("unencrypted worker content rejected");
    }
    const worker_crypto::Cipher cipher = worker_crypto::Cipher::open(config.database);
    const boost::json::value plain =
        cipher.unseal_json<boost::json::value>(token_binding(journal.claim), sealed);
    if (!plain.is_string()) throw errors::invalid_decrypted_content();
    *token = plain.as_string();
  }
  journal.claim.payload.text = json::serialize(payload);
  return journal;
}

// Checks a journal against this worker, its claim and its own completion, and returns the output
// descriptor it vouches for. It runs before a journal is written as well as after one is read, so
// a rule tightened here also turns away journals already on disk, which pending_outputs_inner then
// discards.
ArtifactDescriptor validate_output_journal(const config::WorkerConfig& config,
                                           const OutputJournal& journal,
                                           const timekeeping::Clock& clock) {
  const Claim& claim = journal.claim;
  const Completion& completion = journal.completion;
  const std::int64_t now = clock.now_unix();
  // Node, job and claim ids must agree between the claim, the completion and the configuration,
  // and a completion carrying an error has no output to keep. The expiry may lie at most one
  // kOutputLifetime ahead of the clock.
  const bool bound = journal.version == 1 && journal.node_id == config.node_id &&
                     codec::is_canonical_uuid(claim.job_id) &&
                     codec::is_canonical_uuid(claim.claim_id) && is_video_kind(claim.kind) &&
                     completion.node_id == config.node_id && completion.job_id == claim.job_id &&
                     completion.claim_id == claim.claim_id && !completion.error &&
                     journal.expires_at >= 1 && journal.expires_at <= now + kOutputLifetime;
  if (!bound) throw errors::fixed_message("invalid output journal binding");

  bool input_valid = false;
  // A payload that does not parse, a descriptor that does not decode and one that breaks the rules
  // all end in the same "invalid journal input" error.
  try {
    const boost::json::value payload = payload_value(claim);
    const boost::json::object* object = payload.if_object();
    const boost::json::value* member =
        object == nullptr ? nullptr : object->if_contains("input_artifact");
    if (member != nullptr) {
      const auto input = json::from_value<ArtifactDescriptor>(*member);
      input_valid = input.id == claim.job_id && input.size >= 1 && input.size <= kMaxInputBytes &&
                    is_lower_hex_digest(input.sha256) &&
                    coordinator::artifacts::mime_valid(input.mime, false);
    }
  } catch (const std::exception&) {
    input_valid = false;
  }
  if (!input_valid) throw errors::fixed_message("invalid journal input");

  if (!completion.result) throw errors::fixed_message("missing output journal result");
  const boost::json::object* result = result_object(completion);
  if (result == nullptr) throw errors::fixed_message("missing output journal descriptor");

  ArtifactDescriptor candidate;
  if (const boost::json::value* stored = result->if_contains("stored_output")) {
    // The result names its output in exactly one way: "output_artifact" for a file still to be
    // delivered, or "stored_output" for the receipt of a delivered one.
    if (result->contains("output_artifact"))
      throw errors::fixed_message("mixed output journal delivery");
    const boost::json::object* receipt = stored->if_object();
    const boost::json::value* size = receipt ? receipt->if_contains("size") : nullptr;
    // Boost.JSON parses 5 as a signed integer and keeps the unsigned kind for values above
    // INT64_MAX, so both are accepted, while -1 and 5.0 are refused. A receipt that is not an
    // object also stops here, which is why `receipt` can be dereferenced below.
    if (size == nullptr || !(size->is_uint64() || (size->is_int64() && size->as_int64() >= 0))) {
      throw errors::fixed_message("invalid stored size");
    }
    const boost::json::value* sha = receipt->if_contains("sha256");
    if (sha == nullptr || !sha->is_string()) throw errors::fixed_message("invalid stored digest");
    const boost::json::value* mime = receipt->if_contains("mime");
    if (mime == nullptr || !mime->is_string()) throw errors::fixed_message("invalid stored mime");
    // The id comes from the claim, not from the receipt, so for a delivered output the descriptor
    // check at the end really tests size, digest and mime.
    candidate.id = claim.claim_id;
    candidate.size =
        size->is_uint64() ? size->as_uint64() : static_cast<std::uint64_t>(size->as_int64());
    candidate.sha256 = std::string(sha->as_string());
    candidate.mime = std::string(mime->as_string());
    worker::direct_delivery::validate_stored_output(worker_view(config), claim, candidate, *stored,
                                                    now);
  } else {
    const boost::json::value* output = result->if_contains("output_artifact");
    if (output == nullptr) throw errors::fixed_message("missing output journal descriptor");
    candidate = json::from_value<ArtifactDescriptor>(*output);
  }
  if (!output_descriptor_valid(candidate, claim))
    throw errors::fixed_message("invalid output journal descriptor");
  return candidate;
}

PendingOutput read_output_journal(const config::WorkerConfig& config, const fs::path& spool,
                                  std::string_view claim_id, const timekeeping::Clock& clock) {
  const auto [output, journal_path] = output_paths(spool, claim_id);
  const std::string text = read_journal_bytes(journal_path);
  OutputJournal journal = parse_journal(config, text);
  // Ties the content to the file name: a journal copied or renamed to another claim's name is
  // refused.
  if (journal.claim.claim_id != claim_id)
    throw errors::fixed_message("output journal identity changed");
  ArtifactDescriptor descriptor = validate_output_journal(config, journal, clock);
  try {
    const security::File file = security::private_file(output);
    if (file.size() != descriptor.size)
      throw errors::fixed_message("output journal file size changed");
  } catch (const errors::Error& error) {
    // Once a receipt is recorded, the local file is no longer needed, so its absence is accepted.
    // Every other failure is rethrown, including a wrong size on a delivered output, and so is a
    // missing file that was never delivered.
    const boost::json::object* result = result_object(journal.completion);
    const bool delivered = result != nullptr && result->contains("stored_output");
    if (!delivered || !errors::has_os_code(std::current_exception(), ENOENT)) throw;
  }
  return PendingOutput{std::move(journal.claim), std::move(journal.completion), output,
                       std::move(descriptor), journal.expires_at};
}

// Takes no hold itself, so the caller must have one. recover_worker relies on this: it already has
// the exclusive hold, and pending_outputs would ask for a shared one on top.
std::vector<PendingOutput> pending_outputs_inner(const config::WorkerConfig& config,
                                                 const fs::path& spool,
                                                 const timekeeping::Clock& clock) {
  std::vector<PendingOutput> kept;
  for (const std::string& name : list_spool(spool)) {
    // The length test keeps the subtraction below from wrapping. Prefix and suffix take 16 and 5
    // characters, so a 57-character name yields a 36-character claim id.
    if (!text::valid_utf8(name) || name.size() < kJournalPrefix.size() + kJournalSuffix.size() ||
        !name.starts_with(kJournalPrefix) || !name.ends_with(kJournalSuffix)) {
      continue;
    }
    const std::string claim_id = name.substr(
        kJournalPrefix.size(), name.size() - kJournalPrefix.size() - kJournalSuffix.size());
    // Tested before the journal is read, so with kMaxPendingOutputs already kept, one more
    // matching name fails the listing whether or not it would prove valid.
    if (kept.size() == kMaxPendingOutputs) throw errors::fixed_message("too many output journals");
    try {
      kept.push_back(read_output_journal(config, spool, claim_id, clock));
      continue;
    } catch (const std::exception&) {
      // The broken journal is discarded below; its read error is not reported.
    }
    // Done outside the handler, so an error while deleting reaches the caller instead of being
    // swallowed with the read error.
    remove_output(spool, claim_id);
    print_discard();
  }
  // Earliest expiry first, so the outputs with the least time left lead the list; equal expiries
  // keep directory order.
  std::stable_sort(kept.begin(), kept.end(), [](const PendingOutput& a, const PendingOutput& b) {
    return a.expires_at < b.expires_at;
  });
  return kept;
}

std::vector<PendingOutput> pending_outputs(const config::WorkerConfig& config,
                                           const timekeeping::Clock& clock) {
  const fs::path spool = worker_spool(config);
  const reader_writer::Hold hold = shared_now(spool);
  return pending_outputs_inner(config, spool, clock);
}

void acknowledge_output(const config::WorkerConfig& config, std::string_view claim_id) {
  const fs::path spool = worker_spool(config);
  const reader_writer::Hold hold = shared_now(spool);
  remove_output(spool, claim_id);
}

bool recover_worker(const config::WorkerConfig& config, const timekeeping::Clock& clock) {
  const fs::path spool = worker_spool(config);
  // The exclusive hold is essential: a temporary file that a running transfer is still writing has
  // the same kind of name as an abandoned one. False means the spool is in use and nothing was
  // touched.
  const reader_writer::Hold hold = spool_activity(spool)->try_exclusive();
  if (!hold) return false;
  std::set<std::string> referenced;
  for (const PendingOutput& pending : pending_outputs_inner(config, spool, clock)) {
    const auto [output, journal] = output_paths(spool, pending.claim.claim_id);
    // Both names are kept even if a delivered output's file is already gone; the spare name then
    // simply matches nothing.
    referenced.insert(output.filename().string());
    referenced.insert(journal.filename().string());
  }
  for (const std::string& name : list_spool(spool)) {
    if (referenced.contains(name) || !text::valid_utf8(name)) continue;
    // Names outside the two stems are left alone. What remains to be deleted are leftovers such as
    // interrupted stages, journal temporaries and outputs whose journal was never published.
    if (!name.starts_with("artifact-") && !name.starts_with(".artifact-")) continue;
    // Opened only for the checks that private_file makes; an entry that fails them ends the sweep
    // with an error instead of being deleted.
    security::File file = security::private_file(spool / name);
    file.close();
    if (::unlink((spool / name).c_str()) != 0) throw errors::last_os_error();
  }
  security::sync_directory(spool);
  return true;
}

void write_output_journal(const fs::path& spool, std::string_view text, const fs::path& journal) {
  security::TemporaryFile temporary = security::create_temporary(spool, kJournalTempPrefix);
  try {
    security::write_all(temporary.file, text);
    // Synced before the file gets its final name, so that after a crash the journal's name does
    // not point at content that never reached the disk.
    security::sync_file(temporary.file);
  } catch (...) {
    ::unlink(temporary.path.c_str());
    throw;
  }
  security::persist_private(std::move(temporary), journal, false);
  security::sync_directory(spool);
}

// Copies the rendered file into the claim's output and publishes its journal. The rendered file
// itself stays where it is. Calling again with the same claim and result returns the entry already
// staged, so a retry does no harm.
PendingOutput stage_output(const config::WorkerConfig& config, const Claim& claim,
                           const fs::path& rendered, const boost::json::value& result,
                           const timekeeping::Clock& clock) {
  const fs::path spool = worker_spool(config);
  const reader_writer::Hold hold = shared_now(spool);
  if (!security::same_path(security::parent_directory(rendered), spool)) {
    throw errors::fixed_message("output must use the private worker spool");
  }

  OutputJournal journal{
      .version = 1,
      .node_id = config.node_id,
      .claim = claim,
      .completion = Completion{config.node_id, claim.job_id, claim.claim_id, result, std::nullopt},
      .expires_at = clock.now_unix() + kOutputLifetime};
  const ArtifactDescriptor descriptor = validate_output_journal(config, journal, clock);
  const std::string text = journal_text(config, journal);
  if (text.size() > kMaxJournalBytes) throw errors::fixed_message(kJournalTooLarge);
  const auto [output, journal_path] = output_paths(spool, claim.claim_id);

  struct stat status {};
  // An existing journal settles the matter: equal claim and completion return it with its original
  // expiry, not a renewed one, and anything else is refused. The stored claim comes back with its
  // token unsealed, so both sides compare plain tokens.
  if (::stat(journal_path.c_str(), &status) == 0) {
    PendingOutput existing = read_output_journal(config, spool, claim.claim_id, clock);
    const bool same = json::to_value(existing.claim) == json::to_value(claim) &&
                      json::to_value(existing.completion) == json::to_value(journal.completion);
    if (!same) throw errors::fixed_message("output journal intent changed");
    return existing;
  }
  if (errno != ENOENT) throw errors::last_os_error();

  const SpoolUsage usage = spool_usage(spool);
  // Two entries are added, the output and its journal. The rendered file already counts towards
  // usage because it must lie in the spool, so a 100 MB render needs room for another 100 MB plus
  // the journal text.
  if (usage.entries + 2 > kSpoolEntryLimit ||
      usage.bytes + descriptor.size + text.size() > kSpoolByteLimit) {
    throw errors::fixed_message(kStorageFull);
  }

  security::File source = security::private_file(rendered);
  if (source.size() != descriptor.size) throw errors::fixed_message("output artifact size changed");
  security::TemporaryFile staged = security::create_temporary(spool, kStagePrefix);
  try {
    crypto::Sha256 digest;
    std::vector<char> buffer(kCopyBuffer);
    std::uint64_t total = 0;
    for (;;) {
      const ssize_t got = ::read(source.fd(), buffer.data(), buffer.size());
      if (got < 0) {
        if (errno == EINTR) continue;
        throw errors::last_os_error();
      }
      if (got == 0) break;
      total += static_cast<std::uint64_t>(got);
      // Checked before the piece is written, so a source that grows during the copy cannot push
      // the staged file past the size the space check allowed for.
      if (total > descriptor.size)
        throw errors::fixed_message("output artifact changed during staging");
      const std::string_view piece(buffer.data(), static_cast<std::size_t>(got));
      digest.update(piece);
      security::write_all(staged.file, piece);
    }
    const crypto::Sha256Digest sum = digest.finish();
    // The digest covers the very bytes that were written to the staged file, so a source altered
    // during the copy is caught even when its length is unchanged.
    if (total != descriptor.size || codec::hex_digest(sum) != descriptor.sha256) {
      throw errors::fixed_message("output artifact integrity failed");
    }
    security::sync_file(staged.file);
  } catch (...) {
    ::unlink(staged.path.c_str());
    throw;
  }
  // The output takes its final name before the journal exists. A crash in between leaves an
  // unreferenced file for recover_worker to delete, whereas the opposite order could leave a
  // journal that promises a missing output.
  security::persist_private(std::move(staged), output, false);

  try {
    write_output_journal(spool, text, journal_path);
  } catch (...) {
    ::unlink(journal_path.c_str());
    ::unlink(output.c_str());
    throw;
  }
  // The result is read back from disk, so the caller gets what a later listing would give, after
  // the same parsing and validation.
  return read_output_journal(config, spool, claim.claim_id, clock);
}

// Records the receipt of a direct delivery in the claim's journal and returns the completion that
// now carries it. The output file is not deleted here; acknowledge_output does that.
Completion persist_stored_output(const config::WorkerConfig& config, const Claim& claim,
                                 const boost::json::value& receipt,
                                 const timekeeping::Clock& clock) {
  const fs::path spool = worker_spool(config);
  const reader_writer::Hold hold = shared_now(spool);
  const PendingOutput pending = read_output_journal(config, spool, claim.claim_id, clock);
  if (json::to_value(pending.claim) != json::to_value(claim)) {
    throw errors::fixed_message("stored receipt claim changed");
  }
  worker::direct_delivery::validate_stored_output(worker_view(config), claim, pending.descriptor,
                                                  receipt, clock.now_unix());
  const auto [output, journal_path] = output_paths(spool, claim.claim_id);
  // The exact bytes this update starts from, kept to detect a change to the journal before it is
  // replaced.
  const std::string before = read_journal_bytes(journal_path);
  OutputJournal journal = parse_journal(config, before);

  boost::json::object* result =
      journal.completion.result ? journal.completion.result->if_object() : nullptr;
  if (result != nullptr) {
    if (const boost::json::value* stored = result->if_contains("stored_output")) {
      // Repeating the same receipt succeeds without writing anything; a different receipt for an
      // output already marked as delivered is refused.
      if (*stored == receipt) return journal.completion;
      throw errors::fixed_message("stored receipt intent changed");
    }
  }
  if (result == nullptr) throw errors::fixed_message("invalid output journal result");
  // The descriptor has to go when the receipt comes in, since validation refuses a result holding
  // both. The changed journal is then validated in full before any of it reaches the disk.
  result->erase("output_artifact");
  result->emplace("stored_output", receipt);
  validate_output_journal(config, journal, clock);
  const std::string text = journal_text(config, journal);
  if (text.size() > kMaxJournalBytes) throw errors::fixed_message(kJournalTooLarge);

  security::TemporaryFile temporary = security::create_temporary(spool, kJournalTempPrefix);
  try {
    security::write_all(temporary.file, text);
    security::sync_file(temporary.file);
    // Read again once the new text is safely in its temporary file, so a journal altered since
    // `before` was taken is reported rather than overwritten.
    if (read_journal_bytes(journal_path) != before) {
      throw errors::fixed_message("output journal changed before receipt publication");
    }
  } catch (...) {
    ::unlink(temporary.path.c_str());
    throw;
  }
  // Passes true because the journal already exists under this name, unlike the first placements in
  // stage_output and write_output_journal, which pass false.
  security::persist_private(std::move(temporary), journal_path, true);
  security::sync_directory(spool);
  return journal.completion;
}

}  // namespace coordinator::artifacts::transfer
