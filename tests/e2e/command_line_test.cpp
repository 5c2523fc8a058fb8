// The command line of the real velnor-compute executable: mode words, argument counts and the
// exact lines and statuses each command line ends with.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "core/build_constants.hpp"
#include "core/codec.hpp"
#include "desktop/local_runtime.hpp"
#include "support/process.hpp"
#include "support/signing.hpp"
#include "support/temp_dir.hpp"

namespace {

// Usage errors print this text after kPrefix, so the whole line on standard error is prefix, usage
// and a newline.
constexpr const char* kUsage =
    "usage: velnor-compute <coordinator|worker> --config /absolute/config.toml | self-check";
// A std::string rather than a literal, so that `kPrefix + kUsage` and `kPrefix + "..."`
// concatenate instead of failing to compile as pointer additions.
const std::string kPrefix = "compute runtime could not start: ";

// Puts the path of the built executable in front of the arguments and runs the result. The vector
// is taken by value, so the insertion never reaches the caller's copy, which expect_cases still
// needs for its failure names.
support::RunResult velnor(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), VELNOR_COMPUTE_BINARY);
  return support::run(std::move(arguments));
}

std::string line(const std::string& text) { return text + "\n"; }

// Leaves a file that only its owner can read and write. std::filesystem::permissions replaces the
// whole mode by default, so group and other bits left by the umask are cleared as well.
void write_private(const std::filesystem::path& path, const std::string& text) {
  // The stream is a temporary: it is flushed and closed at the end of this statement, before the
  // mode changes and before a child process opens the file.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  std::filesystem::permissions(
      path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// One command line and everything it must produce. The tables below fill it by position, so the
// order of the fields is part of their meaning: arguments, standard output, standard error, exit
// status.
struct Case {
  std::vector<std::string> arguments;
  std::string out;
  std::string err;
  int status;
};

// Runs every case (concurrently: each is a process of its own) and checks them in order.
void expect_cases(const std::vector<Case>& cases) {
  // Holds one future per case at the same index as the case, which is how the second loop pairs
  // results with expectations.
  std::vector<std::future<support::RunResult>> runs;
  for (const Case& c : cases) {
    // The lambda refers to the element inside `cases`, not to a copy. That is sound because every
    // future is waited for before this function returns, while the caller's vector is still alive.
    // Since the cases overlap in time, they must not depend on each other or write to the same
    // file.
    runs.push_back(std::async(std::launch::async, [&c] { return velnor(c.arguments); }));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    std::string name;
    // Brackets around each argument make stray blanks visible in a failure: `self-check ` is shown
    // as `[self-check ]`. A case without arguments has an empty name.
    for (const std::string& a : c.arguments) name += "[" + a + "]";
    // Blocks until this case's process has finished, and may be called only once per future.
    // Failures are therefore reported in table order, whichever process ends first.
    const support::RunResult result = runs[i].get();
    EXPECT_EQ(result.stdout_text, c.out) << name;
    EXPECT_EQ(result.stderr_text, c.err) << name;
    EXPECT_EQ(result.exit_status, c.status) << name;
  }
}

// Pins the length of the expected text itself, so that an accidental edit of kUsage is noticed
// here and not only as a mismatch in every usage row.
TEST(CommandLine, UsageTextIsFixed) { EXPECT_EQ(std::string(kUsage).size(), 86u); }

TEST(CommandLine, ReportModes) {
  // Version, target and protocol come from the build constants, so a release bump needs no edit
  // here. The comparison is on the whole text, so key order, the absence of blanks and the
  // unquoted protocol number all count.
  const std::string self_check = "{\"ok\":true,\"version\":\"" + std::string(build::kVersion) +
                                 "\",\"target\":\"" + std::string(build::kTarget) +
                                 "\",\"protocol\":" + std::to_string(build::kProtocol) + "}";
  const std::string gpu_check = "{\"version\":\"" + std::string(build::kVersion) +
                                "\",\"target\":\"" + std::string(build::kTarget) +
                                // Discovery finds Debian's /usr/bin/ffmpeg and ffprobe; this
                                // platform probes no GPU encoder, so the tool set is CPU only.
                                "\",\"media_ready\":true,\"gpus\":[],\"inventory_diagnostics\":[],"
                                "\"encoder_diagnostics\":[]}";
  expect_cases({
      {{"self-check"}, line(self_check), "", 0},
      {{"gpu-check"}, line(gpu_check), "", 0},
  });
}

TEST(CommandLine, AReportThatCannotBeWrittenIsAFailure) {
  // The word after the script becomes the shell's `$0`, so the path needs no quoting inside the
  // script. `exec` replaces the shell, so the status and the standard error text are those of the
  // executable. Every write to /dev/full fails with ENOSPC, which gives the system text expected
  // below.
  const support::RunResult result =
      support::run({"/bin/sh", "-c", "exec \"$0\" self-check >/dev/full", VELNOR_COMPUTE_BINARY});
  EXPECT_EQ(result.stderr_text, line(kPrefix + "write standard output: No space left on device"));
  EXPECT_EQ(result.exit_status, 1);
}

TEST(CommandLine, UsageErrors) {
  const std::string usage = line(kPrefix + kUsage);
  // Mode words are matched exactly: a capital letter or a trailing blank makes another word. The
  // `--config` rows show the one shape that goes further: any word followed by `--config` and a
  // path is handled as a configuration command. As `/` is absolute and exists, `gpu-check --config
  // /` passes the path checks and ends with "unknown mode", while `gpu-check x` ends with the
  // usage text.
  expect_cases({
      {{}, "", usage, 1},
      {{"self-check", "extra"}, "", usage, 1},
      {{"Self-check"}, "", usage, 1},
      {{"self-check "}, "", usage, 1},
      {{"SELF-CHECK"}, "", usage, 1},
      {{"gpu-check", "--config", "/"}, "", line(kPrefix + "unknown mode"), 1},
      {{"gpu-check", "x"}, "", usage, 1},
      {{"coordinator"}, "", usage, 1},
      {{"coordinator", "--config"}, "", usage, 1},
      {{"coordinator", "--conf", "/etc/c.toml"}, "", usage, 1},
      {{"coordinator", "--config=/etc/c.toml"}, "", usage, 1},
      {{"coordinator", "--config", "/c.toml", "extra"}, "", usage, 1},
      {{"worker", "--CONFIG", "/w.toml"}, "", usage, 1},
      {{"node-control-helper"}, "", usage, 1},
      {{"node-control-helper", "--request"}, "", usage, 1},
      {{"verify-release", "--manifest", "/m", "--public-key"}, "", usage, 1},
      {{"verify-release", "--manifest", "/m", "--key", "k"}, "", usage, 1},
      {{"verify-release", "--Manifest", "/m", "--public-key", "k"}, "", usage, 1},
      {{"Verify-release", "--manifest", "/m", "--public-key", "k"}, "", usage, 1},
      // First-level words with further arguments are not first-level modes.
      {{"node-boot-setup", "x"}, "", usage, 1},
      {{"desktop-local", "x"}, "", usage, 1},
      {{"image-preview", "x"}, "", usage, 1},
      {{"image-preview", "--config", "/"}, "", line(kPrefix + "unknown mode"), 1},
  });
}

TEST(CommandLine, ConfigurationPathIsCheckedBeforeTheModeWord) {
  support::TempDir dir;
  const std::string existing = dir.file("c.toml").string();
  // The file can stay empty because the rows that name it all end with "unknown mode"; it only has
  // to exist.
  write_private(existing, "");
  const std::string missing = dir.file("missing.toml").string();
  const std::string does_not_exist =
      line(kPrefix + "configuration does not exist: No such file or directory");
  const std::string not_absolute = line(kPrefix + "configuration path must be absolute");
  // The three `frobnicate` rows fix the order of the checks. With a relative path the word is not
  // mentioned, with an absent file it is still not mentioned, and only with an existing file does
  // the answer become "unknown mode". An empty path counts as not absolute, and so does one
  // starting with `~`, which is not expanded.
  expect_cases({
      {{"coordinator", "--config", "relative.toml"}, "", not_absolute, 1},
      {{"coordinator", "--config", ""}, "", not_absolute, 1},
      {{"worker", "--config", "./w.toml"}, "", not_absolute, 1},
      {{"local-runtime-check", "--config", "~/w.toml"}, "", not_absolute, 1},
      {{"frobnicate", "--config", "relative.toml"}, "", not_absolute, 1},
      {{"coordinator", "--config", missing}, "", does_not_exist, 1},
      {{"frobnicate", "--config", missing}, "", does_not_exist, 1},
      {{"frobnicate", "--config", existing}, "", line(kPrefix + "unknown mode"), 1},
      {{"Coordinator", "--config", existing}, "", line(kPrefix + "unknown mode"), 1},
      {{"coordinator ", "--config", existing}, "", line(kPrefix + "unknown mode"), 1},
      {{"node-control-helper", "--config", existing}, "", line(kPrefix + "unknown mode"), 1},
      {{"self-check", "--config", existing}, "", line(kPrefix + "unknown mode"), 1},
  });
}

TEST(CommandLine, FirstLevelModes) {
  // The desktop modes answer with a fixed sentence of their own, without kPrefix, and with the
  // same sentence for each malformed argument list below.
  const std::string storage = "Desktop storage could not be prepared.\n";
  support::TempDir dir;
  const std::string directory = dir.file("storage").string();
  // The first word decides who reports. Once it matches exactly, wrong arguments are reported by
  // that mode, and local-runtime-prepare says nothing at all and only returns 1. `Desktop-storage`
  // and `desktop-storage ` do not match and fall back to the usage text. The byte 0xff can't occur
  // in UTF-8, so the last row is refused for its encoding rather than as an unknown word.
  expect_cases({
      {{"desktop-storage"}, "", storage, 1},
      {{"desktop-storage", "--directory"}, "", storage, 1},
      {{"desktop-storage", "--dir", directory}, "", storage, 1},
      {{"desktop-storage", "--directory", directory, "x"}, "", storage, 1},
      {{"desktop-cleanup", directory}, "", storage, 1},
      {{"desktop-cleanup", "--directory"}, "", storage, 1},
      {{"local-runtime-prepare", "--directory", directory, "--nonce", "no-uuid"}, "", "", 1},
      {{"local-runtime-prepare", "--directory", directory}, "", "", 1},
      {{"node-boot-setup"}, "", "Worker boot service setup could not be verified.\n", 1},
      {{"desktop-local"}, "", "Desktop processing could not complete.\n", 1},
      {{"image-preview"}, "", "Preview computation failed.\n", 1},
      {{"Desktop-storage", "--directory", directory}, "", line(kPrefix + kUsage), 1},
      {{"desktop-storage ", "--directory", directory}, "", line(kPrefix + kUsage), 1},
      {{"desktop-storage\xff", "--directory", directory},
       "",
       line(kPrefix + "command-line arguments must be UTF-8"),
       1},
  });
}

TEST(CommandLine, NodeControlHelperReportsOnlyABadRequestIdWithItsOwnText) {
  // The second identifier has 32 hexadecimal digits in capitals and no hyphens. It gets past the
  // UUID check, since the answer is the general helper failure and not "invalid UUID".
  expect_cases({
      {{"node-control-helper", "--request", "not-a-uuid"}, "", line(kPrefix + "invalid UUID"), 1},
      {{"node-control-helper", "--request", "6BA7B8109DAD11D180B400C04FD430C8"},
       "",
       line(kPrefix + "fixed node control helper could not complete"),
       1},
  });
}

// googletest builds a new fixture object for each test, so each one has a directory of its own.
// The configurations point to worker.token and worker.sqlite3 in that directory, and no test
// creates the token file.
class WorkerConfigModes : public ::testing::Test {
 protected:
  support::TempDir dir_;

  // Writes a worker configuration that decodes, with `extra` lines first, as file `name`.
  std::string config(const std::string& name, const std::string& extra) {
    const std::filesystem::path path = dir_.file(name);
    // `extra` is joined directly to the next key, so it must end with its own newline or be empty.
    // Its place at the front also means that a table header in it would take in all the keys that
    // follow.
    write_private(path, extra +
                            "node_id = \"node-1\"\n"
                            "label = \"Node 1\"\n"
                            "coordinator_url = \"https://coordinator.example/\"\n"
                            "token_file = \"" +
                            dir_.file("worker.token").string() +
                            "\"\n"
                            "database = \"" +
                            dir_.file("worker.sqlite3").string() + "\"\n");
    return path.string();
  }
};

TEST_F(WorkerConfigModes, LocalRuntimeCheckReportsWhatAttestationFound) {
  // Whether this host has a trustworthy FFmpeg and FFprobe pair, as its own attestation finds it.
  support::TempDir host;
  const std::filesystem::path runtime = host.file("probe.runtime");
  std::filesystem::create_directory(runtime);
  ::chmod(runtime.c_str(), 0700);
  // Ties the helper's record to this run: the same value has to be given to run_helper and to
  // read_record.
  const codec::Uuid nonce = codec::parse_uuid(codec::new_uuid_v4());
  // Must come before read_record, which reads what the helper left in the runtime directory.
  local_runtime::run_helper(runtime, nonce);
  const bool media = local_runtime::read_record(runtime, nonce).tools.has_value();
  // Only the media flag depends on the host. The expected text is built from what the helper
  // found, so the test holds with and without usable media tools.
  const std::string report = std::string("{\"postgres_ready\":false,\"media_ready\":") +
                             (media ? "true" : "false") + ",\"host_root_visible\":true}\n";
  // Both rows use the same base configuration; the single `bundled_desktop` line turns the report
  // into a refusal.
  expect_cases({
      {{"local-runtime-check", "--config", config("plain.toml", "")}, report, "", 0},
      {{"local-runtime-check", "--config", config("bundled.toml", "bundled_desktop = true\n")},
       "",
       line(kPrefix + "bundled desktop does not prepare local runtimes"),
       1},
  });
}

TEST_F(WorkerConfigModes, ConfigurationErrorsPassThrough) {
  const support::RunResult unknown_key =
      velnor({"local-runtime-check", "--config", config("colour.toml", "colour = \"blue\"\n")});
  EXPECT_EQ(unknown_key.exit_status, 1);
  EXPECT_EQ(unknown_key.stdout_text, "");
  // rfind with position 0 can match only at the very start, so this is a "starts with" check. The
  // parser's wording after the prefix is left open, apart from the part checked next.
  EXPECT_EQ(unknown_key.stderr_text.rfind(kPrefix + "parse configuration: ", 0), 0u)
      << unknown_key.stderr_text;
  EXPECT_NE(unknown_key.stderr_text.find("unknown field `colour`"), std::string::npos);

  // A table header nested thousands of levels deep is refused with the same report.
  std::string header = "[a";
  // Yields a header of 12001 dotted names, about 24 KB long, which the next call closes with `]`.
  // A parser that recursed once per name without a bound could run out of stack here, so status 1
  // together with a parse report is what matters.
  for (int i = 0; i < 12000; ++i) header += ".a";
  const support::RunResult deep =
      velnor({"local-runtime-check", "--config", config("deep.toml", header + "]\n")});
  EXPECT_EQ(deep.exit_status, 1);
  EXPECT_EQ(deep.stdout_text, "");
  EXPECT_EQ(deep.stderr_text.rfind(kPrefix + "parse configuration: ", 0), 0u)
      << deep.stderr_text.substr(0, 200);

  // The worker validates before anything else is opened.
  const std::string invalid = dir_.file("invalid.toml").string();
  // The blank in `bad node` is the fault under test. The token and database paths are ones this
  // test never creates, so a worker that opened files first would be expected to complain about
  // those instead.
  write_private(invalid,
                "node_id = \"bad node\"\nlabel = \"x\"\n"
                "coordinator_url = \"https://coordinator.example/\"\n"
                "token_file = \"/t\"\ndatabase = \"/d.sqlite3\"\n");
  expect_cases({{{"worker", "--config", invalid}, "", line(kPrefix + "invalid node identity"), 1}});

  // A valid configuration whose token file is missing fails at its first start-up step.
  expect_cases({{{"worker", "--config", config("tokenless.toml", "")},
                 "",
                 line(kPrefix + "open private file: No such file or directory"),
                 1}});
}

// ---------------------------------------------------------------------------------------------
// verify-release

class VerifyRelease : public ::testing::Test {
 protected:
  // Holds release.json, the one manifest file that the helpers below write again for each call.
  support::TempDir dir_;
  // Signs the envelopes and also supplies the public key on the command line, so a refusal in
  // these tests has another cause than a mismatched key, unless a test passes a different key
  // itself.
  support::SigningKey key_;

  // Builds the manifest in compact form: no blanks, fixed key order. It serves both as a payload
  // to sign and as the exact output expected from the program. Arguments are inserted without JSON
  // escaping, so they must not contain quotes or backslashes.
  static std::string manifest(const std::string& url,
                              const std::string& target = std::string(build::kTarget)) {
    return "{\"sequence\":7,\"version\":\"0.7.14\",\"target\":\"" + target + "\",\"url\":\"" + url +
           "\",\"sha256\":\"" + std::string(64, 'b') + "\",\"size\":4096}";
  }

  // Appends to the origin without adding a separator, so `path` has to start with a slash.
  static std::string release_url(const std::string& path) {
    return std::string(build::kReleaseOrigin) + path;
  }

  // Writes the given bytes as they are and has the executable verify them, which lets a test pass
  // in text that is no valid envelope. Each call overwrites the same file, so calls must follow
  // one another and can't be moved into the concurrent expect_cases.
  support::RunResult verify_file(const std::string& contents) {
    const std::filesystem::path path = dir_.file("release.json");
    std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
    return velnor(
        {"verify-release", "--manifest", path.string(), "--public-key", key_.public_key_base64()});
  }

  support::RunResult verify(const std::string& payload) {
    return verify_file(support::signed_envelope(key_, payload));
  }
};

TEST_F(VerifyRelease, PrintsTheVerifiedManifest) {
  // The same manifest as the helper builds, but with blanks inside. The output is expected without
  // them, which shows that the program prints its own compact form and not the signed bytes.
  const std::string payload = "{ \"sequence\": 7, \"version\": \"0.7.14\", \"target\": \"" +
                              std::string(build::kTarget) + "\", \"url\": \"" +
                              release_url("/compute-tarvel/releases/0.7.14/velnor-compute") +
                              "\", \"sha256\": \"" + std::string(64, 'b') + "\", \"size\": 4096 }";
  const support::RunResult result = verify(payload);
  EXPECT_EQ(result.stderr_text, "");
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.stdout_text,
            manifest(release_url("/compute-tarvel/releases/0.7.14/velnor-compute")) + "\n");
}

TEST_F(VerifyRelease, ManifestFileSizeLimit) {
  std::string envelope =
      support::signed_envelope(key_, manifest(release_url("/compute-tarvel/releases/a")));
  // Pads the envelope to exactly 65536 bytes, the largest size accepted. The envelope must be
  // shorter than that beforehand, because the subtraction is unsigned and would wrap around.
  envelope.append(65536 - envelope.size(), ' ');  // white space after the value is allowed
  const support::RunResult largest = verify_file(envelope);
  EXPECT_EQ(largest.exit_status, 0) << largest.stderr_text;

  // One blank more makes 65537 bytes. The content would still be valid, so only the size can be
  // the cause of the refusal.
  const support::RunResult too_large = verify_file(envelope + " ");
  EXPECT_EQ(too_large.stdout_text, "");
  EXPECT_EQ(too_large.stderr_text, line(kPrefix + "manifest too large"));
  EXPECT_EQ(too_large.exit_status, 1);
}

TEST_F(VerifyRelease, RefusesWhatDoesNotVerifyOrDoesNotBelongHere) {
  const std::string good_url = release_url("/compute-tarvel/releases/a");
  const std::string other_host = "https://downloads.example.org/compute-tarvel/releases/a";
  // Drops the five letters of `https` and puts `http` before the remaining `://...`, so the URL
  // differs from the good one in its scheme alone.
  const std::string http = "http" + good_url.substr(5);

  // Tampered: a valid envelope whose payload was changed after signing.
  std::string tampered = support::signed_envelope(key_, manifest(good_url));
  // The envelope carries the payload as base64 text, so the original can be found and exchanged
  // there while the signature stays as it was. If the text were not found, replace would throw
  // instead of leaving the envelope unchanged.
  const std::string original_payload = support::base64(manifest(good_url));
  const std::string changed_payload = support::base64(manifest(good_url + "x"));
  tampered.replace(tampered.find(original_payload), original_payload.size(), changed_payload);

  struct Row {
    const char* name;
    std::string file;
    std::string err;
  };
  // Two different refusals: this one is for a URL on the right origin with a wrong path or a
  // query, the next one for a wrong scheme or host and for a URL with credentials or a fragment.
  const std::string location = line(kPrefix + "release location rejected");
  const std::string origin = line(kPrefix + "update URL must use the coordinator origin");
  // All rows but the first and the last are properly signed, so a good signature alone does not
  // get a manifest accepted. `/compute-tarvel/releases/../x` begins with the release path as text
  // but resolves to `/compute-tarvel/x`, hence the refusal. In the last row column 21 is the
  // closing brace, the point where the missing field becomes certain.
  const std::vector<Row> rows = {
      {"tampered payload", tampered,
       line(kPrefix + "update signature invalid: Ed25519 signature verification failed")},
      {"wrong target",
       support::signed_envelope(key_, manifest(good_url, "aarch64-apple-darwin-other")),
       line(kPrefix + "release target mismatch")},
      {"release path without trailing slash",
       support::signed_envelope(key_, manifest(release_url("/compute-tarvel/releases"))), location},
      {"query", support::signed_envelope(key_, manifest(good_url + "?v=1")), location},
      {"empty query", support::signed_envelope(key_, manifest(good_url + "?")), location},
      {"other path",
       support::signed_envelope(key_, manifest(release_url("/compute-tarvel/other/a"))), location},
      {"dot segments leave the release path",
       support::signed_envelope(key_, manifest(release_url("/compute-tarvel/releases/../x"))),
       location},
      {"http", support::signed_envelope(key_, manifest(http)), origin},
      {"other host", support::signed_envelope(key_, manifest(other_host)), origin},
      {"fragment", support::signed_envelope(key_, manifest(good_url + "#f")), origin},
      {"credentials",
       support::signed_envelope(
           key_, manifest("https://user@" + good_url.substr(std::string("https://").size()))),
       origin},
      {"not an envelope", "{\"payload_base64\":\"\"}",
       line(kPrefix + "missing field `signature_base64` at line 1 column 21")},
  };
  for (const Row& row : rows) {
    const support::RunResult result = verify_file(row.file);
    EXPECT_EQ(result.stdout_text, "") << row.name;
    EXPECT_EQ(result.stderr_text, row.err) << row.name;
    EXPECT_EQ(result.exit_status, 1) << row.name;
  }

  // The exact release path itself is accepted by the location rule.
  const support::RunResult bare = verify(manifest(release_url("/compute-tarvel/releases/")));
  EXPECT_EQ(bare.exit_status, 0) << bare.stderr_text;
}

TEST_F(VerifyRelease, ReportsAMissingFileAndABadKey) {
  const support::RunResult missing =
      velnor({"verify-release", "--manifest", dir_.file("absent.json").string(), "--public-key",
              key_.public_key_base64()});
  // Unlike a missing configuration, a missing manifest is reported with the bare system text,
  // without words about what was being opened.
  EXPECT_EQ(missing.stderr_text, line(kPrefix + "No such file or directory"));
  EXPECT_EQ(missing.exit_status, 1);

  const std::filesystem::path path = dir_.file("release.json");
  std::ofstream(path) << support::signed_envelope(
      key_, manifest(release_url("/compute-tarvel/releases/a")));
  // The manifest is valid, so only the key can be refused. It is proper base64 but decodes to 31
  // bytes, one short of an Ed25519 public key.
  const support::RunResult short_key =
      velnor({"verify-release", "--manifest", path.string(), "--public-key",
              support::base64(std::string(31, 'k'))});
  EXPECT_EQ(short_key.stderr_text, line(kPrefix + "invalid update key"));
  EXPECT_EQ(short_key.exit_status, 1);
}

}  // namespace
