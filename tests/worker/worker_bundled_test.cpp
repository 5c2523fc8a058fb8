// The bundled desktop worker's claim check and its state-directory check.
#include "worker/worker_bundled.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/build_constants.hpp"
#include "core/config_file.hpp"
#include "support/errors.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "worker/desktop_local_profile.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The check is handed this fixed time instead of reading a clock, so lease edges such as kNow +
// 180 and kNow + 181 stay exact.
constexpr std::int64_t kNow = 1700000000;
// The hex letters must stay lower case: the same id in capitals is one of the refused identities
// below.
constexpr std::string_view kJob = "0b6f1e1c-5a43-4b8e-9c4e-3f1d2a6b7c80";
constexpr std::string_view kClaim = "7d2c9a4e-1f3b-4c5d-8e6f-9a0b1c2d3e4f";

// The configuration goes through the real TOML reader, so keys left out here take the reader's
// defaults. The tests lean on one of them: image previews are on although the text never names
// them. The limit of 1024 payload bytes is what the oversized case below runs into.
config::WorkerConfig bundled() {
  auto config = config::from_toml<config::WorkerConfig>(
      R"(
bundled_desktop = true
node_id = "desktop-1"
label = "Laptop"
token_file = "/home/u/state/worker.token"
database = "/home/u/state/worker.sqlite3"
video_processing = false
max_payload_bytes = 1024
desktop = { enabled = true, max_jobs = 1 }
)" + std::string("coordinator_url = \"https://") +
      std::string(build::kProducerGatewayHost) + "/api/v1/desktop-compute/worker/\"\n");
  return config;
}

// `payload` and `extra` are pasted in raw: `payload` must already be JSON, and `extra` must bring
// its own leading comma, as in `,"extra":1`.
std::string claim_text(std::string_view kind, std::string_view payload, std::int64_t lease,
                       std::string_view job = kJob, std::string_view extra = "") {
  return R"({"job_id":")" + std::string(job) + R"(","claim_id":")" + std::string(kClaim) +
         R"(","kind":")" + std::string(kind) + R"(","payload":)" + std::string(payload) +
         R"(,"lease_expires_at":)" + std::to_string(lease) + std::string(extra) + "}";
}

// An empty result means the claim was accepted. Parsing runs inside the callable too, so an error
// from the parser comes back the same way as one from the check.
std::string claim_error(const config::WorkerConfig& config, const std::string& text) {
  return support::error_of([&] { worker::bundled_claim(config, json::parse(text), kNow); });
}

TEST(BundledClaim, AcceptsAStrictClaim) {
  const config::WorkerConfig config = bundled();
  const Claim claim = worker::bundled_claim(
      config, json::parse(claim_text("sha256", R"({"text":"a"})", kNow + 180)), kNow);
  EXPECT_EQ(claim.job_id, kJob);
  EXPECT_EQ(claim.claim_id, kClaim);
  EXPECT_EQ(claim.kind, "sha256");
  EXPECT_EQ(claim.payload.text, R"({"text":"a"})");
  // 180 seconds ahead is the longest lease accepted; one second more is refused in the next test.
  EXPECT_EQ(claim.lease_expires_at, kNow + 180);
  // The shortest accepted lease, one second ahead, together with a null payload, which this kind
  // allows.
  EXPECT_EQ(claim_error(config, claim_text("media.image-preview.v1", "null", kNow + 1)), "");
}

TEST(BundledClaim, RefusesInOrder) {
  const config::WorkerConfig config = bundled();
  const std::string text = R"({"text":"a"})";
  struct Case {
    std::string claim;
    std::string error;
  };
  // Most rows break one rule and keep the rest valid. The row without a lease also has the ids "a"
  // and "b", yet reports the fields, so the field set is checked before identity. The long payload
  // is 9 + 1100 + 2 = 1111 bytes, over the configured 1024, and gets the same message as an
  // unknown kind.
  const std::vector<Case> cases = {
      {"[]", "invalid claim"},
      {"null", "invalid claim"},
      {claim_text("sha256", text, kNow + 10, kJob, R"(,"extra":1)"), "invalid claim fields"},
      {R"({"job_id":"a","claim_id":"b","kind":"sha256","payload":{}})", "invalid claim fields"},
      {claim_text("sha256", text, kNow + 10, "0B6F1E1C-5A43-4B8E-9C4E-3F1D2A6B7C80"),
       "invalid claim identity"},
      {claim_text("sha256", text, kNow + 10, "job-1"), "invalid claim identity"},
      {claim_text("sha256", text, kNow + 181), "invalid desktop lease"},
      {claim_text("sha256", text, kNow), "invalid desktop lease"},
      {claim_text("sha256", text, kNow - 5), "invalid desktop lease"},
      {claim_text("media.video-poster.v1", "null", kNow + 10), "unsupported desktop claim"},
      {claim_text("sha256", R"({"text":")" + std::string(1100, 'a') + R"("})", kNow + 10),
       "unsupported desktop claim"},
      {claim_text("sha256", R"({"text":"a","x":1})", kNow + 10),
       "unknown field `x`, expected `text`"},
  };
  for (const Case& c : cases) {
    // Cut short so that the 1100-letter payload does not flood the failure output.
    SCOPED_TRACE(c.claim.substr(0, 120));
    EXPECT_EQ(claim_error(config, c.claim), c.error);
  }
  // The ids are no UUIDs and `claim_id` is absent, yet the repeated key is what gets reported.
  EXPECT_THAT(claim_error(config, R"({"job_id":"a","job_id":"b","kind":"sha256","payload":{},)"
                                  R"("lease_expires_at":1})"),
              HasSubstr("duplicate field `job_id`"));
  std::string numeric_kind = claim_text("sha256", text, kNow + 10);
  // The 8 characters include both quotes, so the field becomes the bare number 5 and not the
  // string "5".
  numeric_kind.replace(numeric_kind.find("\"sha256\""), 8, 1, '5');
  EXPECT_THAT(claim_error(config, numeric_kind), HasSubstr("invalid type"));
  // A kind the profile does not offer: previews switched off.
  config::WorkerConfig no_previews = config;
  no_previews.image_previews = false;
  EXPECT_EQ(claim_error(no_previews, claim_text("media.image-preview.v1", "null", kNow + 10)),
            "unsupported desktop claim");
}

// --- the state directory ---

class BundledState : public ::testing::Test {
 protected:
  BundledState() {
    // The mode is set explicitly afterwards because the one create_directory gives depends on the
    // umask, while the check wants exactly a private directory.
    fs::create_directory(state_);
    ::chmod(state_.c_str(), 0700);
    config_.database = state_ / "worker.sqlite3";
    config_.token_file = state_ / "worker.token";
  }

  // Validates the current `config_` against the disk on each call, so a test can alter either one
  // and simply ask again.
  std::string error() {
    return support::error_of([&] { desktop_local::validate_state(config_); });
  }

  support::TempDir dir_;
  // Initialised from `dir_`, so it must stay declared after it.
  fs::path state_ = dir_.file("state");
  config::WorkerConfig config_;
};

TEST_F(BundledState, AcceptsAPrivateDirectoryWithPrivateFiles) {
  // No database or token file exists yet; their absence is no error.
  EXPECT_EQ(error(), "");
  for (const char* name : {"worker.sqlite3", "worker.sqlite3-wal", "worker.events.sqlite3",
                           "worker.events.sqlite3-journal", "worker.token"}) {
    // The content "x" is no SQLite database, so acceptance here rests on the files' metadata and
    // not on opening them.
    support::write_private_file(state_ / name, "x");
  }
  EXPECT_EQ(error(), "");
  // The token file itself is read later by the token reader, not here.
  fs::permissions(state_ / "worker.token", fs::perms(0644));
  EXPECT_EQ(error(), "");
  // Components, not texts, are compared.
  config_.token_file = state_.string() + "/./worker.token";
  EXPECT_EQ(error(), "");
}

// Each step undoes its change before the next one, so that every refusal has a single cause.
TEST_F(BundledState, Refusals) {
  const std::string private_file =
      "private file must belong to service account, have one link and mode 600";
  // The token's directory differs from this one as well, but the missing state directory is
  // reported first.
  config_.database = "/";
  EXPECT_EQ(error(), "private state directory required");

  config_.database = state_ / "worker.sqlite3";
  fs::create_directory(dir_.file("other"));
  ::chmod(dir_.file("other").c_str(), 0700);
  // This directory is just as private as the first, so only the mismatch can be the reason.
  config_.token_file = dir_.file("other") / "worker.token";
  EXPECT_EQ(error(), "worker credentials and state require the same private directory");
  config_.token_file = state_ / "worker.token";

  ::chmod(state_.c_str(), 0750);
  EXPECT_EQ(error(), "state must be account-private");
  ::chmod(state_.c_str(), 0700);

  for (const char* name : {"worker.sqlite3-shm", "worker.events.sqlite3-wal"}) {
    SCOPED_TRACE(name);
    support::write_private_file(state_ / name, "x");
    // 0640 adds a single bit, group read, to a file that would otherwise pass.
    fs::permissions(state_ / name, fs::perms(0640));
    EXPECT_EQ(error(), private_file);
    fs::remove(state_ / name);
  }
  // The target does not exist. A check that followed the link would find no file and accept it, so
  // the link itself has to be looked at.
  fs::create_symlink(dir_.file("elsewhere"), state_ / "worker.sqlite3-journal");
  EXPECT_NE(error(), "");
  fs::remove(state_ / "worker.sqlite3-journal");
  // Shows that the steps above left the directory acceptable again.
  EXPECT_EQ(error(), "");

  // A link in place of the directory is not state.
  fs::create_directory_symlink(state_, dir_.file("linked"));
  // Both paths go through the link, so they still agree on their directory and only the link is at
  // fault.
  config_.database = dir_.file("linked") / "worker.sqlite3";
  config_.token_file = dir_.file("linked") / "worker.token";
  EXPECT_EQ(error(), "state must be a real directory");
  config_.database = dir_.file("missing") / "worker.sqlite3";
  config_.token_file = dir_.file("missing") / "worker.token";
  EXPECT_NE(error(), "");
}

}  // namespace
