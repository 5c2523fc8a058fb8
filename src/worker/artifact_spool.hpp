// The worker artifact spool: the worker's private directory for media transfer files (a running
// media job's downloaded input, a finished job's staged output with its output journal, and the
// temporary files those are built from), the output journals that let a worker finish a media
// claim after a restart, output staging and the recording of a direct delivery's receipt.
//
// The spool is the worker database's path with the extension "artifacts" (mode 0700). Its files:
// "artifact-output-<claim>" (a staged output), "artifact-outbox-<claim>.json" (its journal),
// and temporaries ".artifact-stage-", ".artifact-journal-", ".artifact-input-" followed by 6
// random characters. Every name beginning with "artifact-" or ".artifact-" is the spool's own;
// the recovery sweep deletes every such file that no valid journal references.
//
// Concurrency: every spool of one process has one reader-writer lock, found through a process-wide
// registry by path. Staging, receipt recording, listing and acknowledgement take it shared without
// waiting ("worker spool cleanup is active" while the sweep runs); a downloaded input holds it
// shared for its whole life, waiting behind a running sweep; the sweep takes it exclusively
// without waiting and does nothing while anything else holds it. Every function here except
// spool_activity's lock itself is a blocking file operation: async callers run it on the blocking
// pool. Any thread may call any function.
//
// The producer's delivery token inside a journaled claim's payload is never written in the clear:
// the journal holds it sealed in the worker's content envelope under kDeliveryTokenLabel, bound to
// the claim id, and reading a journal opens it again. In memory the token is plain on the whole
// path of a live claim (the claim answer, the job's payload, the delivery request), so the texts
// that carry it here are freed as they are, unwiped; only the plaintext of an envelope that fails
// its authentication is wiped, which the content cipher does.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/artifact_descriptor.hpp"
#include "core/clock.hpp"
#include "core/errors.hpp"
#include "protocol/job_protocol.hpp"
#include "core/json.hpp"
#include "core/reader_writer_lock.hpp"
#include "worker/worker_config.hpp"

// The journal of one staged media output: the claim as leased, the completion to send once the
// output is delivered, and the unix second after which the output is no longer delivered.
struct OutputJournal {
  std::uint8_t version = 0;
  std::string node_id;
  Claim claim;
  Completion completion;
  std::int64_t expires_at = 0;
};
BOOST_DESCRIBE_STRUCT(OutputJournal, (), (version, node_id, claim, completion, expires_at))

namespace coordinator::artifacts::transfer {

// Most directory entries in the spool, and most bytes in its files.
inline constexpr std::uint64_t kSpoolEntryLimit = 128;
inline constexpr std::uint64_t kSpoolByteLimit = 2147483648;
// Largest output journal text.
inline constexpr std::uint64_t kMaxJournalBytes = 65536;
// Most pending outputs one listing returns.
inline constexpr std::size_t kMaxPendingOutputs = 64;
// How long a staged output stays deliverable, in seconds.
inline constexpr std::int64_t kOutputLifetime = 86400;
// Largest staged output, and largest downloaded input, in bytes.
inline constexpr std::uint64_t kMaxOutputBytes = 67108864;
inline constexpr std::uint64_t kMaxInputBytes = 100663296;
// Associated-data label of a delivery token sealed in an output journal (fixed: stored journals
// open with it).
inline constexpr std::string_view kDeliveryTokenLabel = "output-delivery-token";

// The two video kinds whose outputs pass through the spool.
inline constexpr std::string_view kPosterKind = "media.video-poster.v1";
inline constexpr std::string_view kTranscodeKind = "media.video-transcode.v1";

// The coordinator no longer accepts an output for this claim. Recognised by type.
class Fenced : public errors::Error {
 public:
  Fenced() : errors::Error("artifact claim no longer accepts output") {}
};

// One valid output journal: its claim and completion, the staged file, the output as the journal
// establishes it, and the journal's expiry.
struct PendingOutput {
  Claim claim;
  Completion completion;
  std::filesystem::path path;
  ArtifactDescriptor descriptor;
  std::int64_t expires_at = 0;
};

// Entries and bytes of the spool's files.
struct SpoolUsage {
  std::uint64_t entries = 0;
  std::uint64_t bytes = 0;
};

// Resolves the spool of `config` (database path, extension "artifacts"), creating it 0700 when
// absent; "worker artifact spool must be a real directory" / "... must be private".
std::filesystem::path worker_spool(const config::WorkerConfig& config);

// The process's one lock of the spool at `spool`, from the registry ("worker spool activity
// unavailable" when the registry is unusable).
std::shared_ptr<reader_writer::Lock> spool_activity(const std::filesystem::path& spool);

// Entries and bytes of every file in the spool; any entry that is not a private file fails the
// call with the private-file error; "artifact spool size overflow".
SpoolUsage spool_usage(const std::filesystem::path& spool);

// The staged output and journal paths of `claim_id` ("invalid output journal identity" unless a
// canonical UUID).
std::pair<std::filesystem::path, std::filesystem::path> output_paths(
    const std::filesystem::path& spool, std::string_view claim_id);

// Deletes a claim's output and journal (already gone is fine) and flushes the spool directory.
void remove_output(const std::filesystem::path& spool, std::string_view claim_id);

// Reads and validates the journal of `claim_id` and checks its output file. The caller holds
// the spool lock.
PendingOutput read_output_journal(const config::WorkerConfig& config,
                                  const std::filesystem::path& spool, std::string_view claim_id,
                                  const timekeeping::Clock& clock = timekeeping::system_clock());

// Checks a journal's binding, input, result and output; gives the output's descriptor.
ArtifactDescriptor validate_output_journal(
    const config::WorkerConfig& config, const OutputJournal& journal,
    const timekeeping::Clock& clock = timekeeping::system_clock());

// The valid journals, earliest expiry first (at most 64, "too many output journals"); broken
// ones are discarded with their outputs. Takes the lock shared without waiting.
std::vector<PendingOutput> pending_outputs(
    const config::WorkerConfig& config,
    const timekeeping::Clock& clock = timekeeping::system_clock());
// The same without taking the lock.
std::vector<PendingOutput> pending_outputs_inner(
    const config::WorkerConfig& config, const std::filesystem::path& spool,
    const timekeeping::Clock& clock = timekeeping::system_clock());

// Deletes the claim's output and journal under a shared hold taken without waiting.
void acknowledge_output(const config::WorkerConfig& config, std::string_view claim_id);

// The recovery sweep: deletes every spool file no valid journal references. False (nothing done)
// when the spool lock is held in any way.
bool recover_worker(const config::WorkerConfig& config,
                    const timekeeping::Clock& clock = timekeeping::system_clock());

// Stages the rendered file `rendered` (directly inside the spool) for `claim` with the media job
// result `result` (naming the output in "output_artifact"): a verified private copy under the
// claim's output name and its journal. Repeating the same staging changes nothing ("output journal
// intent changed" when it differs).
PendingOutput stage_output(const config::WorkerConfig& config, const Claim& claim,
                           const std::filesystem::path& rendered, const boost::json::value& result,
                           const timekeeping::Clock& clock = timekeeping::system_clock());

// Publishes `text` at `journal` through a temporary file, never overwriting an existing journal.
void write_output_journal(const std::filesystem::path& spool, std::string_view text,
                          const std::filesystem::path& journal);

// Records a direct delivery's receipt (a StoredOutput as JSON) in the claim's journal in place of
// its "output_artifact"; gives the completion to journal. Recording the same receipt again gives
// the same completion.
Completion persist_stored_output(const config::WorkerConfig& config, const Claim& claim,
                                 const boost::json::value& receipt,
                                 const timekeeping::Clock& clock = timekeeping::system_clock());

// The journal's text as stored (compact, keys in order, the delivery token sealed).
std::string journal_text(const config::WorkerConfig& config, const OutputJournal& journal);
// A journal read from its stored text (the delivery token opened).
OutputJournal parse_journal(const config::WorkerConfig& config, std::string_view text);

}  // namespace coordinator::artifacts::transfer
