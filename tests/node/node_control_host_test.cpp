/*
 * Checks the building blocks a node control host relies on: deriving a boot identity, locating
 * platform programs, validating an operator command, and judging directories, programs and the
 * running executable. The tests are independent of each other and work on real files in temporary
 * or trusted directories, changing one property at a time and comparing the exact error text. An
 * empty string from error_of means that the call was accepted. Several tests begin with an
 * accepted case, so that a later refusal can be traced to the change made in between.
 */
#include "node/node_control_host.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/build_constants.hpp"
#include "core/codec.hpp"
#include "core/crypto.hpp"
#include "platform/platform_paths.hpp"
#include "support/errors.hpp"
#include "support/scripts.hpp"
#include "support/temp_dir.hpp"
#include "support/trusted_dir.hpp"

namespace {

using node_restart_protocol::CommandMetadata;
using support::error_of;
using namespace std::string_literals;

constexpr std::string_view kUuid = "de902d7c-327f-4eeb-b0b8-b3c6a135536a";

// Truncates, so repeated writes to one path replace the earlier content; binary mode keeps NUL
// bytes and line ends as given.
void write(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Hashes the 16 parsed bytes and not the text, which is why other spellings of one UUID lead to
// the same digest.
std::string digest_of(std::string_view uuid) {
  return codec::hex_digest(crypto::sha256(codec::parse_uuid(uuid).bytes));
}

TEST(BootId, FollowsItsSource) {
  support::TempDir dir;
  const std::filesystem::path source = dir.file("boot_id");
  write(source, std::string(kUuid) + "\n");
  const std::string first = node_control::boot_id(source);
  EXPECT_EQ(first, digest_of(kUuid));
  EXPECT_TRUE(codec::is_hex_digest(first));
  EXPECT_EQ(node_control::boot_id(source), first);

  // Trailing NULs and white space, and other UUID spellings, give the same identity.
  for (const std::string& same :
       {std::string(kUuid), std::string(kUuid) + std::string(2, '\0'),
        "  " + std::string(kUuid) + " \n\0"s, std::string("DE902D7C327F4EEBB0B8B3C6A135536A")}) {
    // The spellings are plain, NUL-padded, surrounded by white space, and upper case without
    // hyphens. The s suffix on the third one's ending keeps its final NUL, which an ordinary
    // literal would lose.
    write(source, same);
    EXPECT_EQ(node_control::boot_id(source), first) << same;
  }

  // A new boot: a new identity.
  const std::string next = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
  write(source, next);
  EXPECT_EQ(node_control::boot_id(source), digest_of(next));
  EXPECT_NE(node_control::boot_id(source), first);
}

TEST(BootId, RefusesWhatIsNoBootIdentity) {
  support::TempDir dir;
  const std::filesystem::path source = dir.file("boot_id");
  struct Case {
    std::string bytes;
    std::string error;
  };
  // Two errors are told apart. Files of 1 and 129 bytes count as unavailable, like a missing file,
  // while those of 11 and 37 bytes are read and then fail to parse. The trailing x shows that a
  // valid UUID followed by other text is not accepted.
  const std::vector<Case> cases = {
      {"x", "kernel boot identity unavailable"},
      {std::string(129, 'a'), "kernel boot identity unavailable"},
      {"not a uuid\n", "invalid kernel boot identity"},
      {std::string(kUuid) + "x", "invalid kernel boot identity"},
  };
  for (const Case& c : cases) {
    write(source, c.bytes);
    EXPECT_EQ(error_of([&] { node_control::boot_id(source); }), c.error) << c.bytes;
  }
  EXPECT_EQ(error_of([&] { node_control::boot_id(dir.file("missing")); }),
            "kernel boot identity unavailable");
  // The machine's own source, read directly.
  EXPECT_TRUE(codec::is_hex_digest(node_control::boot_id("/proc/sys/kernel/random/boot_id")));
}

TEST(PlatformPaths, LieUnderTheBuildRoot) {
  const platform_paths::Paths system = platform_paths::Paths::system();
  EXPECT_EQ(system.sudo, std::string(build::kPlatformRoot) + "/usr/bin/sudo");
  EXPECT_EQ(system.shutdown, std::string(build::kPlatformRoot) + "/sbin/shutdown");
  EXPECT_EQ(system.boot_id, std::string(build::kPlatformRoot) + "/proc/sys/kernel/random/boot_id");
  EXPECT_EQ(system.launchctl, std::string(build::kPlatformRoot) + "/bin/launchctl");
  EXPECT_EQ(system.plutil, std::string(build::kPlatformRoot) + "/usr/bin/plutil");
  EXPECT_EQ(system.fdesetup, std::string(build::kPlatformRoot) + "/usr/bin/fdesetup");
  EXPECT_EQ(system.launch_daemons, std::string(build::kPlatformRoot) + "/Library/LaunchDaemons");
  // The test build never points at the machine's own programs.
  EXPECT_FALSE(build::kPlatformRoot.empty());
  // The root "/" must yield a single leading slash, not "//usr/bin/sudo".
  EXPECT_EQ(platform_paths::Paths::under("/").sudo, "/usr/bin/sudo");
}

TEST(ValidateCommand, WindowAndBootIdentity) {
  const std::int64_t now = 1'800'000'000;
  const std::string boot(64, 'a');
  CommandMetadata command;
  command.command_id = codec::new_uuid_v4();
  // Braces around a UUID are accepted, so the cases below also show that claim_id is parsed and
  // not compared as text.
  command.claim_id = "{" + codec::new_uuid_v4() + "}";
  command.expected_boot_id = boot;
  struct Case {
    std::int64_t expires_at;
    std::string error;
  };
  // Now itself is already too late and 300 seconds ahead is the last accepted value. Expiry and a
  // changed boot share one message.
  const std::vector<Case> cases = {
      {now, "operator command expired or boot changed"},
      {now - 1, "operator command expired or boot changed"},
      {now + 1, ""},
      {now + 300, ""},
      {now + 301, "operator command expired or boot changed"},
  };
  for (const Case& c : cases) {
    command.expires_at = c.expires_at;
    EXPECT_EQ(error_of([&] { node_control::validate_command(command, boot, now); }), c.error)
        << c.expires_at - now;
  }
  command.expires_at = now + 60;
  CommandMetadata upper = command;
  // The same hexadecimal value in upper case is refused: the boot identity is compared as exact
  // text.
  upper.expected_boot_id = std::string(64, 'A');
  EXPECT_EQ(error_of([&] { node_control::validate_command(upper, boot, now); }),
            "operator command expired or boot changed");
  CommandMetadata bad_id = command;
  // The window and boot identity are valid here, so the parser's own error comes through.
  bad_id.claim_id = "claim";
  EXPECT_EQ(error_of([&] { node_control::validate_command(bad_id, boot, now); }), "invalid UUID");
}

TEST(PrivateDirectory, MustBeOwnedPrivateAndCanonical) {
  support::TempDir dir;
  const std::filesystem::path state = dir.file("state");
  std::filesystem::create_directory(state);
  ::chmod(state.c_str(), 0700);
  EXPECT_EQ(error_of([&] { node_control::private_directory(state); }), "");
  // A trailing slash is tolerated, but a path through ".." is refused below even though it leads
  // to the same directory.
  EXPECT_EQ(error_of([&] { node_control::private_directory(state.string() + "/"); }), "");
  const std::string refused = "private worker directory required";
  EXPECT_EQ(error_of([&] { node_control::private_directory(state / ".." / "state"); }), refused);
  const std::filesystem::path link = dir.file("link");
  std::filesystem::create_directory_symlink(state, link);
  // The link's target is the directory accepted above, so it is the link itself that is refused.
  EXPECT_EQ(error_of([&] { node_control::private_directory(link); }), refused);
  ::chmod(state.c_str(), 0750);
  // Mode 0750 gives the group read and entry but no write, and that is enough for a refusal.
  EXPECT_EQ(error_of([&] { node_control::private_directory(state); }), refused);
  EXPECT_NE(error_of([&] { node_control::private_directory(dir.file("missing")); }), "");
}

TEST(AccountHome, IsAbsolute) {
  const std::string home = node_control::account_home();
  // Ends the test on an empty string, because front() on one is undefined.
  ASSERT_FALSE(home.empty());
  EXPECT_EQ(home.front(), '/');
}

TEST(TrustedRootProgram, NeedsRootOwnedPathsWithoutGroupOrOtherWrite) {
  support::TrustedDir trusted;
  // The accepted baseline: a script in a trusted directory. The refusals that follow each differ
  // from it in one respect.
  const std::filesystem::path program = support::write_script(trusted.file("tool"), "exit 0\n");
  EXPECT_EQ(error_of([&] { node_control::trusted_root_program(program); }), "");

  const std::filesystem::path plain = trusted.file("plain");
  write(plain, "data");
  ::chmod(plain.c_str(), 0644);
  // With mode 0644 the file has no execute bit, which is reported as unavailable and not as a
  // matter of trust.
  EXPECT_EQ(error_of([&] { node_control::trusted_root_program(plain); }),
            "fixed executable unavailable");

  const std::filesystem::path shared = trusted.file("shared");
  std::filesystem::create_directory(shared);
  ::chmod(shared.c_str(), 0775);
  // The mode is set by chmod above because the umask could have dropped the group write bit at
  // creation. The directory alone causes the refusal, so parents are judged as well as the file.
  const std::filesystem::path inside = support::write_script(shared / "tool", "exit 0\n");
  EXPECT_EQ(error_of([&] { node_control::trusted_root_program(inside); }),
            "fixed executable trust unavailable");

  // A link from a trusted place into an untrusted one is judged by both paths.
  const std::filesystem::path link = trusted.file("link");
  std::filesystem::create_symlink(inside, link);
  EXPECT_EQ(error_of([&] { node_control::trusted_root_program(link); }),
            "fixed executable trust unavailable");

  const std::filesystem::path foreign = support::write_script(trusted.file("foreign"), "exit 0\n");
  // Changing the owner needs root; without it the assertion ends the test here.
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 0), 0);
  EXPECT_EQ(error_of([&] { node_control::trusted_root_program(foreign); }),
            "fixed executable trust unavailable");

  // Anything under /tmp (writable by all) is never trusted.
  support::TempDir temporary;
  const std::filesystem::path tmp_program =
      support::write_script(temporary.file("tool"), "exit 0\n");
  EXPECT_EQ(error_of([&] { node_control::trusted_root_program(tmp_program); }),
            "fixed executable trust unavailable");
  EXPECT_NE(error_of([&] { node_control::trusted_root_program(trusted.file("missing")); }), "");
}

TEST(RunningImage, RefusesASwappedInstalledFile) {
  support::TrustedDir dir;
  const std::filesystem::path installed = support::write_script(dir.file("velnor"), "exit 0\n");
  // The running image stands for the file the process was started from.
  const std::filesystem::path image = dir.file("image-ref");
  std::filesystem::create_symlink(installed, image);
  // The result is the image path as passed in, not the installed path it resolves to.
  EXPECT_EQ(node_control::running_image(installed, image), image.string());

  const std::string refused = "running executable changed";
  // Group- or other-writable, or a second link: refused.
  ::chmod(installed.c_str(), 0775);
  EXPECT_EQ(error_of([&] { node_control::running_image(installed, image); }), refused);
  ::chmod(installed.c_str(), 0755);
  // Raises the file's link count to two. The extra name is removed again afterwards, so it cannot
  // be the cause of the later refusal.
  std::filesystem::create_hard_link(installed, dir.file("second"));
  EXPECT_EQ(error_of([&] { node_control::running_image(installed, image); }), refused);
  std::filesystem::remove(dir.file("second"));

  // The installed path swapped for another file: the image the process runs is not that file.
  const std::filesystem::path original = dir.file("original");
  // Keeps the old file reachable once the rename takes over its installed name. After that rename
  // the old and new files have one link each, so the link count passes and only the mismatch
  // between the two files is left to refuse.
  std::filesystem::create_hard_link(installed, original);
  const std::filesystem::path replacement =
      support::write_script(dir.file("replacement"), "exit 0\n");
  std::filesystem::rename(replacement, installed);
  const std::filesystem::path running = dir.file("running-ref");
  std::filesystem::create_symlink(original, running);
  EXPECT_EQ(error_of([&] { node_control::running_image(installed, running); }), refused);

  // This process's own image is the test executable it was started from.
  EXPECT_EQ(node_control::own_running_image(), "/proc/" + std::to_string(::getpid()) + "/exe");
}

}  // namespace
