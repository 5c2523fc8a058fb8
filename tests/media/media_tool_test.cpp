/*
 * Pins down when a media executable or media file is accepted: by where it lies and who may write
 * to it, by a recorded SHA-256, or by the owner, mode, link count and size of a private file. A
 * tool from trusted_tool carries no digest, while attested_tool keeps one that verify_attested
 * proves again. Refusals are compared by their exact text through support::failure_chain. The
 * cases with a foreign owner call chown, which takes root.
 */
#include "media/media_tool.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/codec.hpp"
#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "support/errors.hpp"
#include "support/files.hpp"
#include "support/scripts.hpp"
#include "support/temp_dir.hpp"
#include "support/trusted_dir.hpp"

namespace {

namespace fs = std::filesystem;

// Binary mode makes the hash cover the exact bytes on disk. A file that can't be opened yields the
// digest of zero bytes, not an error.
std::string digest_of(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  return codec::hex_digest(crypto::sha256(bytes));
}

TEST(TrustedTool, DebianFfmpegAndFfprobePass) {
  for (const char* name : {"/usr/bin/ffmpeg", "/usr/bin/ffprobe"}) {
    const media_video::MediaTool tool = media_video::trusted_tool(name, "/usr");
    EXPECT_EQ(tool.path, fs::canonical(name));
    EXPECT_FALSE(tool.sha256);
  }
}

TEST(TrustedTool, ALinkResolvingOutsideThePrefixEscapes) {
  support::TrustedDir dir;
  // By its text, bin/ffmpeg in this directory starts with the prefix; only resolving bin gives
  // /usr/bin/ffmpeg, which is outside.
  fs::create_directory_symlink("/usr/bin", dir.path() / "bin");
  // The link lies under the prefix, but the file it names does not.
  EXPECT_EQ(support::failure_chain(
                [&] { media_video::trusted_tool(dir.path() / "bin/ffmpeg", dir.path()); }),
            "media executable escaped trusted installation prefix");
  EXPECT_EQ(
      support::failure_chain([&] { media_video::trusted_tool("/usr/bin/ffmpeg", "/usr/local"); }),
      "media executable escaped trusted installation prefix");
  // A link whose target is under the prefix passes, whatever directory holds the link.
  support::TempDir shared;
  fs::create_symlink("/usr/bin/ffprobe", shared.file("ffprobe"));
  EXPECT_EQ(media_video::trusted_tool(shared.file("ffprobe"), "/usr").path,
            fs::canonical("/usr/bin/ffprobe"));
}

TEST(TrustedTool, SharedWritableOrForeignEntriesOnThePathFail) {
  support::TrustedDir dir;
  const fs::path tools = dir.path() / "tools";
  fs::create_directory(tools);
  const fs::path tool = support::write_script(tools / "ffmpeg", "exit 0\n");
  // Accepting the untouched tree first shows that each later refusal comes from the one change
  // made.
  EXPECT_EQ(media_video::trusted_tool(tool, dir.path()).path, tool);

  struct Case {
    std::string what;
    std::function<void()> change;
    std::function<void()> undo;
    std::string message;
  };
  // Mode 0775 adds group write to the directory and 0757 adds write for others to the tool, while
  // 0644 only drops the execute bits and so gives the other message. Undoing the foreign owner
  // sets user and group 0, so the tree is expected to belong to root.
  const std::vector<Case> cases = {
      {"group-writable directory", [&] { ::chmod(tools.c_str(), 0775); },
       [&] { ::chmod(tools.c_str(), 0755); }, "media executable path is shared writable"},
      {"other-writable executable", [&] { ::chmod(tool.c_str(), 0757); },
       [&] { ::chmod(tool.c_str(), 0755); }, "media executable path is shared writable"},
      {"foreign owner", [&] { (void)::chown(tool.c_str(), 65534, 65534); },
       [&] { (void)::chown(tool.c_str(), 0, 0); }, "media executable path is shared writable"},
      {"not executable", [&] { ::chmod(tool.c_str(), 0644); }, [&] { ::chmod(tool.c_str(), 0755); },
       "invalid media executable path"},
  };
  for (const Case& c : cases) {
    c.change();
    EXPECT_EQ(support::failure_chain([&] { media_video::trusted_tool(tool, dir.path()); }),
              c.message)
        << c.what;
    // Each change must be undone before the next case, or two of them would overlap. EXPECT_EQ,
    // unlike ASSERT_EQ, lets a mismatch still reach this line.
    c.undo();
  }
  // A directory has execute bits as well, so the mode alone can't tell it from a program.
  EXPECT_EQ(support::failure_chain([&] { media_video::trusted_tool(tools, dir.path()); }),
            "invalid media executable path");
  EXPECT_EQ(
      support::failure_chain([&] { media_video::trusted_tool(tools / "missing", dir.path()); }),
      "No such file or directory");
  // Under a world-writable temporary directory nothing is trusted.
  support::TempDir temporary;
  const fs::path loose = support::write_script(temporary.file("ffmpeg"), "exit 0\n");
  EXPECT_EQ(support::failure_chain([&] { media_video::trusted_tool(loose, "/"); }),
            "media executable path is shared writable");
}

TEST(AttestedTool, ChecksNameLocationAndDigest) {
  const std::string digest = digest_of("/usr/bin/ffprobe");
  const media_video::MediaTool tool =
      media_video::attested_tool(local_runtime::Tool{"/usr/bin/ffprobe", digest}, "ffprobe");
  EXPECT_EQ(tool.path, "/usr/bin/ffprobe");
  EXPECT_EQ(tool.sha256, digest);

  struct Case {
    local_runtime::Tool attestation;
    std::string name;
    std::string message;
  };
  // The first case has a good path but the wrong name, the second an absolute path elsewhere, the
  // third the right path without its leading slash. The last has a digest of the right length that
  // isn't the file's, so it passes the location check and fails on content.
  const std::vector<Case> cases = {
      {{"/usr/bin/ffprobe", digest},
       "ffmpeg",
       "attested media tool is outside fixed installation paths"},
      {{"/opt/other/ffprobe", digest},
       "ffprobe",
       "attested media tool is outside fixed installation paths"},
      {{"usr/bin/ffprobe", digest},
       "ffprobe",
       "attested media tool is outside fixed installation paths"},
      {{"/usr/bin/ffprobe", std::string(64, '0')},
       "ffprobe",
       "media tool changed after host attestation"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(support::failure_chain([&] { media_video::attested_tool(c.attestation, c.name); }),
              c.message)
        << c.attestation.path;
  }
}

TEST(VerifyAttested, ReprovesTheDigestBeforeEveryRun) {
  support::TrustedDir dir;
  const fs::path tool = support::write_script(dir.path() / "ffmpeg", "exit 0\n");
  const std::string digest = digest_of(tool);
  std::string upper = digest;
  // The cast matters because toupper is undefined for negative char values. Upper case spells the
  // same hash, yet verify_attested takes only the lower-case form.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  EXPECT_NO_THROW(media_video::verify_attested({tool, digest}));
  EXPECT_EQ(support::failure_chain([&] {
              media_video::verify_attested({tool, upper});
            }),
            "invalid media tool attestation");
  EXPECT_EQ(support::failure_chain([&] {
              media_video::verify_attested({"ffmpeg", digest});
            }),
            "media tool path changed");
  EXPECT_EQ(support::failure_chain([&] {
              media_video::verify_attested({dir.path() / "." / "ffmpeg", digest});
            }),
            "media tool path changed");
  // The link leads to the very bytes the digest covers, so it is refused for its path alone: the
  // path must already be resolved.
  fs::create_symlink(tool, dir.path() / "link");
  EXPECT_EQ(support::failure_chain([&] {
              media_video::verify_attested({dir.path() / "link", digest});
            }),
            "media tool path changed");
  // This path is already resolved, so it passes the path check and fails on the file type.
  fs::create_directory(dir.path() / "directory");
  EXPECT_EQ(support::failure_chain([&] {
              media_video::verify_attested({dir.path() / "directory", digest});
            }),
            "invalid media tool file");

  // The new body is as long as the old one, so the size can't reveal the change, only the content
  // can.
  support::write_script(tool, "exit 1\n");
  EXPECT_EQ(support::failure_chain([&] {
              media_video::verify_attested({tool, digest});
            }),
            "media tool changed after host attestation");
  // A discovered tool is trusted by where it lies, not by its content.
  EXPECT_NO_THROW(media_video::verify_attested({tool, std::nullopt}));
  // Without a digest not even the file's existence is checked here.
  EXPECT_NO_THROW(media_video::verify_attested({dir.path() / "missing", std::nullopt}));
}

TEST(PrivateFile, OpensOnlyOwnPrivateRegularFilesOfTheRightSize) {
  support::TempDir dir;
  const fs::path good = dir.file("good.mp4");
  support::write_private_file(good, "0123456789");
  // The limit is inclusive: ten bytes pass with 10, and the first case below fails with 9.
  EXPECT_TRUE(media_video::private_file(good, 10));

  const fs::path empty = dir.file("empty.mp4");
  support::write_private_file(empty, "");
  const fs::path shared = dir.file("shared.mp4");
  support::write_private_file(shared, "x");
  ::chmod(shared.c_str(), 0640);
  const fs::path foreign = dir.file("foreign.mp4");
  support::write_private_file(foreign, "x");
  (void)::chown(foreign.c_str(), 65534, 65534);
  const fs::path linked = dir.file("linked.mp4");
  support::write_private_file(linked, "x");
  // A second name raises the link count to 2, and the file is refused although its owner and mode
  // are right.
  fs::create_hard_link(linked, dir.file("second-name.mp4"));
  fs::create_symlink(good, dir.file("symlink.mp4"));

  struct Case {
    fs::path path;
    std::uint64_t largest;
    std::string message;
  };
  // The symlink points at the valid good.mp4, so its refusal, with the text of ELOOP, shows that
  // links aren't followed. An empty path counts as relative.
  const std::vector<Case> cases = {
      {good, 9, "invalid private media file"},
      {empty, 10, "invalid private media file"},
      {shared, 10, "invalid private media file"},
      {foreign, 10, "invalid private media file"},
      {linked, 10, "invalid private media file"},
      {dir.path(), 10, "invalid private media file"},
      {dir.file("symlink.mp4"), 10, "Too many levels of symbolic links"},
      {"good.mp4", 10, "media file path must be absolute"},
      {"", 10, "media file path must be absolute"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(support::failure_chain([&] { media_video::private_file(c.path, c.largest); }),
              c.message)
        << c.path;
  }
}

TEST(InventoryErrorText, FoldsToOneLine) {
  struct Case {
    std::string input;
    std::string text;
  };
  // Runs of whitespace and control characters become one space and are trimmed at both ends; if
  // nothing is left the text is (empty). Only the escape byte of a colour sequence goes, so [31m
  // stays. A lone 0xff byte isn't UTF-8 and becomes U+FFFD, and 1030 letters are cut to 1024.
  const std::vector<Case> cases = {
      {"", "(empty)"},
      {" \t\r\n\x01\x7f", "(empty)"},
      {"error:\n\tbad   input \n", "error: bad input"},
      {"a\x1b[31mb", "a [31mb"},
      {"caf\xc3\xa9 \xff!", "caf\xc3\xa9 \xef\xbf\xbd!"},
      {"\xc2\x85x", "x"},  // U+0085 is a control character
      {std::string(1030, 'a'), std::string(1024, 'a')},
  };
  for (const Case& c : cases) EXPECT_EQ(media_video::inventory_error_text(c.input), c.text);
}

}  // namespace
