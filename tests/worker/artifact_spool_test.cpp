// The worker artifact spool on real files: the directory's checks, usage limits, the lock
// registry, staging with its journal, listing and discarding broken journals, the recovery sweep,
// receipt recording, and the delivery token kept sealed in the journal.
#include "worker/artifact_spool.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <string>

#include "core/clock.hpp"
#include "core/codec.hpp"
#include "core/json.hpp"
#include "support/errors.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace transfer = coordinator::artifacts::transfer;
using support::error_of;

// Unix seconds for the manual clock. Expected expiries are worked out from it, so no result
// depends on when the tests run.
constexpr std::int64_t kNow = 1'800'000'000;
const std::string kJob = "6f1d2c3b-4a59-4e68-9f7a-0b1c2d3e4f50";
// A long run of one letter is easy to search for, which the sealing test relies on when it looks
// for the token in the journal text.
const std::string kToken(64, 'c');

// Pads n to twelve digits, so uuid(1) ends in 000000000001. The result is 36 characters and a
// terminator, which fits the 40-byte buffer, and the fixed digits keep it in canonical lower-case
// form.
std::string uuid(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
  return text;
}

class SpoolTest : public ::testing::Test {
 protected:
  SpoolTest() {
    config_.node_id = "node-a";
    config_.database = dir_.file("worker.sqlite3");
    config_.coordinator_url = "https://localhost/";
  }

  // Nothing is cached: each call runs worker_spool again, with its directory checks, so a test can
  // change the directory or the database path and see the refusal from this call.
  fs::path spool() { return transfer::worker_spool(config_); }

  // A video claim; with `deliver` its payload asks for direct delivery.
  Claim claim(const std::string& claim_id, std::string_view kind = transfer::kTranscodeKind,
              bool deliver = false) {
    // No test here opens the input, so its size and digest are made up.
    boost::json::object payload;
    payload["input_artifact"] = {
        {"id", kJob}, {"size", 10}, {"sha256", std::string(64, 'a')}, {"mime", "video/mp4"}};
    // The delivery member is what brings a token into the claim, and so into the journal. Its id,
    // uuid(900), must match the receipt used in the receipt test.
    if (deliver) {
      payload["output_delivery"] = {
          {"version", 1},
          {"id", uuid(900)},
          {"url", "https://localhost/api/v1/compute-tarvel/video-results/" + kJob + "/"},
          {"token", kToken},
          {"expires_at", kNow + 600}};
    }
    return Claim{kJob, claim_id, std::string(kind), json::RawValue{boost::json::serialize(payload)},
                 kNow + 60};
  }

  // Writes straight into the spool, where stage_output requires the rendered file to lie. Calling
  // spool() first makes sure the directory exists.
  fs::path render(std::string_view name, std::string_view bytes) {
    const fs::path path = spool() / name;
    support::write_private_file(path, bytes);
    return path;
  }

  // The descriptor's id is the claim's, not the job's. Size and digest are computed from the bytes
  // passed in, so a test gets a mismatch simply by passing bytes that differ from the file's.
  static boost::json::value result_for(const std::string& claim_id, std::string_view bytes,
                                       std::string_view mime = "video/mp4") {
    return boost::json::object{{"renderer", "test"},
                               {"output_artifact",
                                {{"id", claim_id},
                                 {"size", bytes.size()},
                                 {"sha256", codec::sha256_hex(bytes)},
                                 {"mime", mime}}}};
  }

  // Renders a file and stages it in one step. The rendered file is left in place, so afterwards
  // the spool holds three entries for the claim: render, output and journal.
  transfer::PendingOutput stage(const std::string& claim_id, std::string_view bytes = "rendered",
                                bool deliver = false) {
    const fs::path rendered = render("render-" + claim_id, bytes);
    return transfer::stage_output(config_, claim(claim_id, transfer::kTranscodeKind, deliver),
                                  rendered, result_for(claim_id, bytes), clock_);
  }

  std::vector<std::string> names() {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(spool())) {
      found.push_back(entry.path().filename().string());
    }
    // Directory iteration has no fixed order, so the names are sorted before tests compare them
    // with a list.
    std::sort(found.begin(), found.end());
    return found;
  }

  support::TempDir dir_;
  config::WorkerConfig config_;
  timekeeping::ManualClock clock_{kNow};
};

TEST_F(SpoolTest, SpoolIsAPrivateRealDirectoryBesideTheDatabase) {
  EXPECT_EQ(spool(), dir_.file("worker.artifacts"));
  // Masking with perms::all drops the set-id and sticky bits, leaving the nine access bits and
  // those three to be compared with owner-only access.
  EXPECT_EQ(fs::status(spool()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(spool(), dir_.file("worker.artifacts"));  // a second call changes nothing

  support::TempDir other;
  config_.database = other.file("worker.sqlite3");
  fs::create_directory(other.file("target"));
  // The link's target is itself private, so the refusal below can only be about the link.
  fs::permissions(other.file("target"), fs::perms::owner_all);
  fs::create_directory_symlink(other.file("target"), other.file("worker.artifacts"));
  EXPECT_EQ(error_of([&] { spool(); }), "worker artifact spool must be a real directory");
  fs::remove(other.file("worker.artifacts"));
  fs::create_directory(other.file("worker.artifacts"));
  // Mode 0750 gives the group read and search access, and that alone is enough to be refused.
  fs::permissions(other.file("worker.artifacts"), static_cast<fs::perms>(0750));
  EXPECT_EQ(error_of([&] { spool(); }), "worker artifact spool must be private");
}

TEST_F(SpoolTest, UsageCountsPrivateFilesAndRefusesAnythingElse) {
  render("a", "12345");
  render("b", "678");
  const transfer::SpoolUsage usage = transfer::spool_usage(spool());
  EXPECT_EQ(usage.entries, 2u);
  EXPECT_EQ(usage.bytes, 8u);
  fs::create_directory(spool() / "sub");
  // Only the fact of an error is checked here, since error_of gives an empty text when nothing is
  // thrown.
  EXPECT_NE(error_of([&] { transfer::spool_usage(spool()); }), "");
}

TEST_F(SpoolTest, OutputPathsNeedACanonicalClaimId) {
  const auto [output, journal] = transfer::output_paths(spool(), uuid(1));
  EXPECT_EQ(output, spool() / ("artifact-output-" + uuid(1)));
  EXPECT_EQ(journal, spool() / ("artifact-outbox-" + uuid(1) + ".json"));
  // The three cases are a wrong shape, an empty id, and an id with the right length and hyphens
  // whose only fault is the capital A.
  for (const std::string_view bad : {"ABC", "", "00000000-0000-4000-8000-00000000000A"}) {
    EXPECT_EQ(error_of([&] { transfer::output_paths(spool(), bad); }),
              "invalid output journal identity")
        << bad;
  }
  EXPECT_NO_THROW(transfer::remove_output(spool(), uuid(1)));  // both already gone
}

TEST_F(SpoolTest, RegistryGivesOneLockPerSpoolWhileItIsHeld) {
  auto first = transfer::spool_activity(spool());
  // Appending an empty component adds a trailing slash. It is the same directory spelled
  // differently, and two locks for it would let a sweep run beside a staging.
  auto again = transfer::spool_activity(spool() / "");
  EXPECT_EQ(first.get(), again.get());
  // The weak pointer watches the lock without keeping it alive. It can only expire if the registry
  // holds no owning reference of its own.
  const std::weak_ptr<reader_writer::Lock> gone = first;
  first.reset();
  again.reset();
  EXPECT_TRUE(gone.expired());
  auto fresh = transfer::spool_activity(spool());
  EXPECT_NE(fresh, nullptr);
}

TEST_F(SpoolTest, StagingCopiesVerifiesAndJournalsOnce) {
  const transfer::PendingOutput staged = stage(uuid(1), "rendered");
  EXPECT_EQ(staged.path, spool() / ("artifact-output-" + uuid(1)));
  EXPECT_EQ(support::read_file(staged.path), "rendered");
  EXPECT_EQ(staged.descriptor.id, uuid(1));
  // A staged output lives one day, 86400 seconds, counted from the clock passed to stage_output.
  EXPECT_EQ(staged.expires_at, kNow + 86400);
  EXPECT_EQ(staged.completion.node_id, "node-a");
  EXPECT_FALSE(staged.completion.error);

  // The same staging again gives the same output without reading the rendered file.
  fs::remove(spool() / ("render-" + uuid(1)));
  // The rendered file is already gone, so this call can succeed only by answering from the journal
  // and the stored output.
  const transfer::PendingOutput again =
      transfer::stage_output(config_, claim(uuid(1)), spool() / ("render-" + uuid(1)),
                             result_for(uuid(1), "rendered"), clock_);
  EXPECT_EQ(again.descriptor, staged.descriptor);

  const fs::path other = render("other", "different");
  // The claim id is the same but the content is new. The first journal wins: the call is refused,
  // and the stored output must still hold the old bytes.
  EXPECT_EQ(error_of([&] {
              transfer::stage_output(config_, claim(uuid(1)), other,
                                     result_for(uuid(1), "different"), clock_);
            }),
            "output journal intent changed");
  EXPECT_EQ(support::read_file(staged.path), "rendered");
}

TEST_F(SpoolTest, StagingRefusesChangedOrForeignOutputsAndLeavesNoTemporaryFile) {
  const fs::path rendered = render("out", "abcdef");
  const std::string id = uuid(2);
  // The file has six bytes and this result describes five, so the size check fails before any
  // digest matters.
  boost::json::value shorter = result_for(id, "abcde");
  EXPECT_EQ(
      error_of([&] { transfer::stage_output(config_, claim(id), rendered, shorter, clock_); }),
      "output artifact size changed");
  // Also six bytes, so the size agrees and only the digest of the content can tell the two apart.
  boost::json::value wrong = result_for(id, "abcdeX");
  EXPECT_EQ(error_of([&] { transfer::stage_output(config_, claim(id), rendered, wrong, clock_); }),
            "output artifact integrity failed");
  fs::create_directory(spool() / "sub");
  fs::permissions(spool() / "sub", fs::perms::owner_all);
  support::write_private_file(spool() / "sub" / "out", "abcdef");
  // The bytes and the descriptor match here. Being somewhere below the spool is not enough; the
  // rendered file must lie directly in it.
  EXPECT_EQ(error_of([&] {
              transfer::stage_output(config_, claim(id), spool() / "sub" / "out",
                                     result_for(id, "abcdef"), clock_);
            }),
            "output must use the private worker spool");
  fs::remove_all(spool() / "sub");
  // Everything fits but the kind: a poster claim does not accept a descriptor whose type is
  // video/mp4.
  EXPECT_EQ(error_of([&] {
              transfer::stage_output(config_, claim(id, transfer::kPosterKind), rendered,
                                     result_for(id, "abcdef"), clock_);
            }),
            "invalid output journal descriptor");
  // After four refusals the rendered file alone remains, so no output, journal or temporary file
  // was left by a failed attempt.
  EXPECT_EQ(names(), std::vector<std::string>{"out"});
}

TEST_F(SpoolTest, StagingIsRefusedWhenTheSpoolIsFull) {
  for (int i = 0; i < 126; ++i) render(fmt::format("f{}", i), "x");
  // 126 entries before the rendered file: with it 127, and a staging needs two more.
  const fs::path rendered = render("out", "abc");
  // Two more entries, the output and its journal, would bring 127 to 129. After one removal the
  // sum is 128, which is admitted.
  EXPECT_EQ(error_of([&] {
              transfer::stage_output(config_, claim(uuid(3)), rendered, result_for(uuid(3), "abc"),
                                     clock_);
            }),
            "worker artifact storage is full");
  fs::remove(spool() / "f0");  // 126 entries with the rendered file: admitted
  EXPECT_NO_THROW(transfer::stage_output(config_, claim(uuid(3)), rendered,
                                         result_for(uuid(3), "abc"), clock_));
}

TEST_F(SpoolTest, ListingSortsByExpiryAndDiscardsBrokenJournals) {
  stage(uuid(1));
  clock_.advance(std::chrono::seconds(5));
  stage(uuid(2));
  // Moving the clock back gives the last staging the earliest expiry, so the expected order
  // differs from both the staging order and the order of the names.
  clock_.set_unix(kNow - 100);
  stage(uuid(3));
  // The clock returns to the latest staging time. Left at kNow - 100 it would make the other
  // journals look too far ahead, and they would be discarded for that reason.
  clock_.set_unix(kNow + 5);
  // A journal whose output changed size is broken, and so is one staged for another node.
  support::write_private_file(spool() / ("artifact-output-" + uuid(2)), "changed size");
  // The second output now has 12 bytes where its journal records 8, so that journal is dropped and
  // two of three remain, expiring at kNow - 100 + 86400 and kNow + 86400.
  std::vector<transfer::PendingOutput> listed = transfer::pending_outputs(config_, clock_);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].claim.claim_id, uuid(3));
  EXPECT_EQ(listed[1].claim.claim_id, uuid(1));
  EXPECT_FALSE(fs::exists(spool() / ("artifact-outbox-" + uuid(2) + ".json")));

  config_.node_id = "node-b";
  EXPECT_TRUE(transfer::pending_outputs(config_, clock_).empty());
  // Going back to the first node shows that the listing above deleted the foreign journals and did
  // not merely hide them.
  config_.node_id = "node-a";
  EXPECT_TRUE(transfer::pending_outputs(config_, clock_).empty());
}

TEST_F(SpoolTest, AJournalTooFarAheadOfTheClockIsDiscarded) {
  stage(uuid(1));
  // With the clock ten seconds back, the journal expires 86410 seconds ahead, more than the 86400
  // a fresh staging is given.
  clock_.set_unix(kNow - 10);
  EXPECT_TRUE(transfer::pending_outputs(config_, clock_).empty());
}

TEST_F(SpoolTest, AnUnreadableJournalNameStopsEveryListing) {
  // A broken journal under a proper name is discarded, but a name that yields no claim id raises
  // an error, and both listing and recovery stop on it.
  support::write_private_file(spool() / "artifact-outbox-ABC.json", "{}");
  EXPECT_EQ(error_of([&] { transfer::pending_outputs(config_, clock_); }),
            "invalid output journal identity");
  EXPECT_EQ(error_of([&] { transfer::recover_worker(config_, clock_); }),
            "invalid output journal identity");
}

TEST_F(SpoolTest, SixtyFiveJournalsAreTooMany) {
  // Written directly: staging itself stops at the spool's entry limit first.
  for (int i = 0; i < 65; ++i) {
    // On the last round 64 journals exist and still list. The one written after this check is the
    // 65th and tips the next listing into an error.
    if (i == 64) {
      EXPECT_EQ(transfer::pending_outputs(config_, clock_).size(), 64u);
    }
    const std::string id = uuid(i + 1);
    // The descriptor matches the one-byte output and the expiry lies ahead of the clock, so each
    // journal would list and only their number can cause the failure.
    const OutputJournal journal{1, "node-a", claim(id),
                                Completion{"node-a", kJob, id, result_for(id, "x"), {}},
                                kNow + 100};
    support::write_private_file(spool() / ("artifact-output-" + id), "x");
    support::write_private_file(spool() / ("artifact-outbox-" + id + ".json"),
                                transfer::journal_text(config_, journal));
  }
  EXPECT_EQ(error_of([&] { transfer::pending_outputs(config_, clock_); }),
            "too many output journals");
}

TEST_F(SpoolTest, RecoveryKeepsJournaledOutputsAndSweepsTheRest) {
  stage(uuid(1));
  fs::remove(spool() / ("render-" + uuid(1)));
  // Three kinds of file are added: an unfinished staging, an output with no journal, and a name
  // the spool does not use. The first two are swept and the third stays.
  support::write_private_file(spool() / ".artifact-stage-abc123", "left over");
  support::write_private_file(spool() / ("artifact-output-" + uuid(7)), "no journal");
  support::write_private_file(spool() / "notes.txt", "not ours");
  {
    // While anything holds the spool, recovery does nothing.
    const reader_writer::Hold hold = transfer::spool_activity(spool())->try_shared();
    // Recovery needs the spool exclusively. It reports false at once and does not wait, and all
    // five files are still there.
    EXPECT_FALSE(transfer::recover_worker(config_, clock_));
    EXPECT_EQ(names().size(), 5u);
  }
  // The hold was released at the end of the block above; without that this call would return false
  // too.
  EXPECT_TRUE(transfer::recover_worker(config_, clock_));
  EXPECT_EQ(names(), (std::vector<std::string>{"artifact-outbox-" + uuid(1) + ".json",
                                               "artifact-output-" + uuid(1), "notes.txt"}));
}

TEST_F(SpoolTest, SharedOperationsFailWhileRecoveryRuns) {
  // The shared pointer from the registry is gone after this statement. The calls below find the
  // same lock only because the hold itself keeps it alive.
  const reader_writer::Hold sweep = transfer::spool_activity(spool())->try_exclusive();
  ASSERT_TRUE(sweep);
  // A shared operation reports the sweep as an error and does not wait. Waiting would never end
  // here, since this same thread holds the lock.
  EXPECT_EQ(error_of([&] { transfer::pending_outputs(config_, clock_); }),
            "worker spool cleanup is active");
  EXPECT_EQ(error_of([&] { transfer::acknowledge_output(config_, uuid(1)); }),
            "worker spool cleanup is active");
}

TEST_F(SpoolTest, AcknowledgementDeletesBothFiles) {
  stage(uuid(1));
  transfer::acknowledge_output(config_, uuid(1));
  // The rendered file belongs to whoever wrote it, so acknowledgement leaves it alone.
  EXPECT_EQ(names(), std::vector<std::string>{"render-" + uuid(1)});
  // A repeated acknowledgement finds nothing to delete and is not an error, so it can be sent
  // again after an interruption.
  EXPECT_NO_THROW(transfer::acknowledge_output(config_, uuid(1)));
}

TEST_F(SpoolTest, TheDeliveryTokenIsSealedInTheJournal) {
  stage(uuid(1), "rendered", true);
  const std::string text = support::read_file(spool() / ("artifact-outbox-" + uuid(1) + ".json"));
  EXPECT_EQ(text.find(kToken), std::string::npos);
  // The sealed token is recognised by its prefix, and it sits in the same member the clear one
  // would.
  EXPECT_NE(text.find("\"token\":\"vlenc1:"), std::string::npos);
  const std::vector<transfer::PendingOutput> listed = transfer::pending_outputs(config_, clock_);
  ASSERT_EQ(listed.size(), 1u);
  // Listing opens the seal again, so the claim in memory carries the usable token while the file
  // does not.
  EXPECT_NE(listed[0].claim.payload.text.find(kToken), std::string::npos);

  // A journal holding the token in the clear is not read back: it is discarded.
  OutputJournal plain{1, "node-a", claim(uuid(2), transfer::kTranscodeKind, true),
                      Completion{"node-a", kJob, uuid(2), result_for(uuid(2), "abc"), {}},
                      kNow + 100};
  support::write_private_file(spool() / ("artifact-output-" + uuid(2)), "abc");
  support::write_private_file(spool() / ("artifact-outbox-" + uuid(2) + ".json"),
                              json::to_text(plain));
  // The second journal was written with json::to_text, which skips the sealing done by
  // journal_text. Its size, digest and expiry are in order, so the clear token is what gets it
  // discarded, together with its output file.
  EXPECT_EQ(transfer::pending_outputs(config_, clock_).size(), 1u);
  EXPECT_FALSE(fs::exists(spool() / ("artifact-output-" + uuid(2))));
}

TEST_F(SpoolTest, ReceiptReplacesTheUploadDescriptorOnce) {
  const transfer::PendingOutput staged = stage(uuid(1), "rendered", true);
  // The receipt has to agree with the staging: uuid(900) is the delivery id from claim(), and 8 is
  // the length of "rendered".
  boost::json::value receipt =
      boost::json::object{{"id", uuid(900)},     {"job_id", kJob},
                          {"claim_id", uuid(1)}, {"node_id", "node-a"},
                          {"size", 8},           {"sha256", codec::sha256_hex("rendered")},
                          {"mime", "video/mp4"}, {"receipt", std::string(64, 'e')}};
  // The receipt takes the place of the upload descriptor in the result, so a completion holds one
  // or the other and never both.
  const Completion first = transfer::persist_stored_output(config_, staged.claim, receipt, clock_);
  const boost::json::object& result = first.result->as_object();
  EXPECT_FALSE(result.contains("output_artifact"));
  EXPECT_EQ(result.at("stored_output"), receipt);
  const std::string journal = spool() / ("artifact-outbox-" + uuid(1) + ".json");
  const std::string text = support::read_file(journal);
  // The claim passed again is the one from before the receipt was recorded. The repeat is
  // recognised from the journal and gives the same completion.
  const Completion second = transfer::persist_stored_output(config_, staged.claim, receipt, clock_);
  EXPECT_EQ(json::to_text(second), json::to_text(first));
  EXPECT_EQ(support::read_file(journal), text);  // not rewritten

  // Only the receipt value differs now. Once one is recorded another cannot replace it, even for
  // the same claim and content.
  receipt.as_object()["receipt"] = std::string(64, 'f');
  EXPECT_EQ(
      error_of([&] { transfer::persist_stored_output(config_, staged.claim, receipt, clock_); }),
      "stored receipt intent changed");

  // With the receipt recorded, the journal lists without its output file.
  fs::remove(staged.path);
  // Before a receipt is recorded, the output's size is checked against the journal. Afterwards the
  // bytes are no longer needed, so a missing file does not make the journal broken.
  EXPECT_EQ(transfer::pending_outputs(config_, clock_).size(), 1u);
}

}  // namespace
