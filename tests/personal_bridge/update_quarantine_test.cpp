// The quarantine mode: which updates qualify, and the quarantine record it leaves on them.
#include "personal-bridge/update_quarantine.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/codec.hpp"
#include "core/json.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using download_quarantine::Properties;
using personal_bridge::UpdateQuarantine;
using personal_bridge::UpdateQuarantineFailure;

// Fixed reading of the test clock, so that a time stamp written by apply can be compared exactly.
constexpr std::int64_t kNow = 1'700'000'000;

// Runs apply with a manual clock and an attribute system made for this call, and turns the way it
// ends into one word. "invalid" and "incomplete" come from UpdateQuarantineFailure, where any kind
// other than invalid reads as "incomplete"; "error" is any other errors::Error. With record_events
// false the system records no download event, which lets a test reach the state where properties
// exist without one.
std::string outcome(const std::string& path, const std::string& version = "1.2.3",
                    const std::string& architecture = "arm64", bool record_events = true) {
  timekeeping::ManualClock clock(kNow);
  const auto system = download_quarantine::attribute_system(clock, record_events);
  try {
    UpdateQuarantine::apply(path, version, architecture, *system, clock);
    return "ok";
  } catch (const UpdateQuarantineFailure& failure) {
    return failure.kind() == UpdateQuarantineFailure::Kind::invalid ? "invalid" : "incomplete";
  } catch (const errors::Error&) {
    return "error";
  }
}

// A sparse file of `size` bytes.
std::string file(const fs::path& path, off_t size) {
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0);
  // Sets the length without writing data, so the 2 GiB archives below take little space on a file
  // system with sparse files.
  EXPECT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
  return path.string();
}

// Both values are pasted in unescaped, so callers must pass text without XML markup characters.
std::string info_plist(const std::string& identifier, const std::string& version) {
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>
  <key>CFBundleIdentifier</key><string>)" +
         identifier + R"(</string>
  <key>CFBundleShortVersionString</key><string>)" +
         version + R"(</string>
</dict></plist>
)";
}

// Missing parent directories are created too, so a test can keep the name Velnor.app and vary the
// directory above it. Calling it again for the same path replaces the Info.plist.
std::string bundle(const fs::path& path, const std::string& info) {
  fs::create_directories(path / "Contents");
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before apply reads it.
  std::ofstream(path / "Contents" / "Info.plist") << info;
  return path.string();
}

std::optional<std::string> attribute(const std::string& path, const char* name) {
  return download_quarantine::read_attribute(path, name, 65536);
}

// Returns void because ASSERT_EQ needs that. The flags value 0 creates the attribute or replaces
// an existing one, and tests rely on both.
void set_attribute(const std::string& path, const char* name, const std::string& value) {
  ASSERT_EQ(::lsetxattr(path.c_str(), name, value.data(), value.size(), 0), 0);
}

// An item without the attribute gives an empty map, so a test that then calls at() fails instead
// of reading a default.
Properties properties(const std::string& path) {
  const auto text = attribute(path, download_quarantine::kPropertiesAttribute);
  if (!text) return {};
  return json::value_from_tree(json::parse(*text)).as_object();
}

// A record that counts as complete although it has no data URL and no origin URL. Several tests
// start from it and damage one key, so it has to stay complete.
Properties other_agent() {
  return {{download_quarantine::kAgentNameKey, "Browser"},
          {download_quarantine::kAgentBundleIdentifierKey, "org.example.browser"},
          {download_quarantine::kTimeStampKey, 1'600'000'000.5},
          {download_quarantine::kTypeKey, "LSQuarantineTypeWebDownload"}};
}

class UpdateQuarantineTest : public ::testing::Test {
 protected:
  // Resolved to its canonical form because apply refuses paths that pass through a link, and the
  // temporary directory may itself lie below one.
  fs::path root() const { return fs::canonical(dir.path()); }
  support::TempDir dir;
};

TEST(UpdateQuarantineAddress, VersionsAndArchitectures) {
  EXPECT_EQ(UpdateQuarantine::dataURL("1.2.3", "arm64"),
            "https://" + std::string(personal_bridge::kDownloadSite) +
                "/download/files/1.2.3/Velnor-1.2.3-mac-arm64.zip");
  EXPECT_EQ(UpdateQuarantine::origin,
            "https://" + std::string(personal_bridge::kDownloadSite) + "/download/");
  // Zero parts and a six-digit part are accepted. The list below refuses a seven-digit part and a
  // leading zero, so "0.0.0" passes but "01.2.3" does not.
  for (const char* version : {"1.2.3", "0.0.0", "999999.10.0"}) {
    for (const char* architecture : {"arm64", "x64"}) {
      EXPECT_NO_THROW(UpdateQuarantine::dataURL(version, architecture)) << version;
    }
  }
  // The entry with a trailing newline matters because some pattern matchers let an end anchor
  // match just before a final newline.
  for (const char* version :
       {"01.2.3", "1.2", "1234567.0.0", "1.2.3\n", "1.2.3.4", "1..3", "-1.2.3", "1.2.x", ""}) {
    EXPECT_THROW(UpdateQuarantine::dataURL(version, "arm64"), UpdateQuarantineFailure) << version;
  }
  // Only the exact spellings count: other names for the same processors and other letter case are
  // refused.
  for (const char* architecture : {"arm64e", "x86_64", "ARM64", ""}) {
    EXPECT_THROW(UpdateQuarantine::dataURL("1.2.3", architecture), UpdateQuarantineFailure);
  }
}

TEST_F(UpdateQuarantineTest, ArgumentsAreCheckedBeforeThePath) {
  const std::string zip = file(root() / "update.zip", 10);
  EXPECT_EQ(outcome(zip, "1.2"), "invalid");
  EXPECT_EQ(outcome(zip, "1.2.3", "x86_64"), "invalid");
  EXPECT_EQ(outcome("relative.zip", "1.2"), "invalid");
  // Has to come before the accepted run below, which does write this attribute.
  EXPECT_FALSE(attribute(zip, download_quarantine::kPropertiesAttribute));
  EXPECT_EQ(outcome(zip, "1.2.3", "x64"), "ok");
}

TEST_F(UpdateQuarantineTest, OnlyCanonicalAbsolutePaths) {
  const std::string zip = file(root() / "update.zip", 10);
  fs::create_directory(root() / "real");
  file(root() / "real" / "linked.zip", 10);
  fs::create_directory_symlink(root() / "real", root() / "link");
  const std::string base = root().string();
  // The second, third and fourth paths all lead to the existing update.zip and are refused for
  // their spelling alone. The last one is 4101 characters long.
  for (const std::string& path :
       {std::string("update.zip"), base + "//update.zip", base + "/./update.zip",
        base + "/real/../update.zip", base + "/link/linked.zip", base + "/missing.zip",
        "/" + std::string(4096, 'a') + ".zip"}) {
    EXPECT_EQ(outcome(path), "invalid") << path;
  }
  // The same file that was refused through the link passes through its real directory, so the link
  // was the reason.
  EXPECT_EQ(outcome(base + "/real/linked.zip"), "ok");
}

TEST_F(UpdateQuarantineTest, ArchivesAreZipFilesOfOneByteToTwoGiB) {
  EXPECT_EQ(outcome(file(root() / "empty.zip", 0)), "invalid");
  // 2147483648 is 2 GiB exactly and is still accepted; the next line is one byte over. The braces
  // stop the build if off_t is too narrow for the value.
  EXPECT_EQ(outcome(file(root() / "largest.zip", off_t{2147483648})), "ok");
  EXPECT_EQ(outcome(file(root() / "larger.zip", off_t{2147483649})), "invalid");
  EXPECT_EQ(outcome(file(root() / "upper.ZIP", 10)), "invalid");
  EXPECT_EQ(outcome(file(root() / "update.tar", 10)), "invalid");
  // The name would qualify, but this is not a regular file. A plain blocking open for reading
  // would wait here for a writer that never comes.
  ASSERT_EQ(::mkfifo((root() / "fifo.zip").c_str(), 0600), 0);
  EXPECT_EQ(outcome((root() / "fifo.zip").string()), "invalid");
}

TEST_F(UpdateQuarantineTest, BundlesAreTheApplicationAtTheVersion) {
  // This bundle stays in place and is the target of the link made near the end of the test.
  EXPECT_EQ(outcome(bundle(root() / "Velnor.app", info_plist("com.velnor.desktop", "1.2.3"))),
            "ok");
  // Only the directory name is wrong here; the Info.plist is the accepted one.
  EXPECT_EQ(outcome(bundle(root() / "a" / "Other.app", info_plist("com.velnor.desktop", "1.2.3"))),
            "invalid");
  EXPECT_EQ(outcome(bundle(root() / "b" / "Velnor.app", info_plist("com.velnor.desktop", "1.2"))),
            "invalid");
  // Versions are compared as text: "1.2" in the bundle does not match a requested "1.2.0".
  EXPECT_EQ(outcome(bundle(root() / "b" / "Velnor.app", info_plist("com.velnor.desktop", "1.2")),
                    "1.2.0"),
            "invalid");
  EXPECT_EQ(outcome(bundle(root() / "c" / "Velnor.app", info_plist("com.example.other", "1.2.3"))),
            "invalid");
  // A well-formed plist without the needed keys is "invalid", not "error".
  EXPECT_EQ(outcome(bundle(root() / "d" / "Velnor.app", R"(<plist version="1.0"><dict/></plist>)")),
            "invalid");
  // The version is present but is an integer, and it is not converted to text.
  EXPECT_EQ(outcome(bundle(root() / "e" / "Velnor.app",
                           R"(<plist><dict><key>CFBundleIdentifier</key>)"
                           R"(<string>com.velnor.desktop</string><key>CFBundleShortVersionString)"
                           R"(</key><integer>1</integer></dict></plist>)"),
                    "1.2.3"),
            "invalid");

  // An Info.plist over 1 MiB, or reached through a link, does not qualify.
  std::string padded = info_plist("com.velnor.desktop", "1.2.3");
  // The spaces go between the document type and the root element, so the file stays well-formed
  // and only its size can disqualify it. It ends up at 1048577 bytes, one over 1 MiB.
  padded.insert(padded.find("<plist"), std::string(1048577 - padded.size(), ' '));
  EXPECT_EQ(outcome(bundle(root() / "f" / "Velnor.app", padded)), "invalid");
  // Removes one padding space, which gives exactly 1048576 bytes, the largest size accepted.
  padded.erase(padded.find("<plist") - 1, 1);
  EXPECT_EQ(outcome(bundle(root() / "g" / "Velnor.app", padded)), "ok");
  const fs::path linked = root() / "h" / "Velnor.app";
  fs::create_directories(linked / "Contents");
  // The target is a qualifying Info.plist with the right identifier and version, so the refusal
  // can only come from the link.
  fs::create_symlink(root() / "Velnor.app" / "Contents" / "Info.plist",
                     linked / "Contents" / "Info.plist");
  EXPECT_EQ(outcome(linked.string()), "invalid");

  // A bundle whose Info.plist is missing or unreadable fails with the system's error.
  const fs::path bare = root() / "i" / "Velnor.app";
  fs::create_directories(bare);
  EXPECT_EQ(outcome(bare.string()), "error");
  // This plist is cut short and cannot be parsed, unlike the empty but well-formed one above that
  // was "invalid".
  EXPECT_EQ(outcome(bundle(root() / "j" / "Velnor.app", "<plist><dict>")), "error");
}

TEST_F(UpdateQuarantineTest, ItemsOfAnotherOwnerDoNotQualify) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a file to another owner";
  const std::string zip = file(root() / "update.zip", 10);
  // Root can open the file whoever owns it, so only a check of the owner itself can refuse it.
  ASSERT_EQ(::chown(zip.c_str(), 65534, 65534), 0);
  EXPECT_EQ(outcome(zip), "invalid");
}

TEST_F(UpdateQuarantineTest, AnItemWithoutARecordGetsOursWithADownloadEvent) {
  const std::string zip = file(root() / "update.zip", 10);
  EXPECT_EQ(outcome(zip, "1.2.3", "x64"), "ok");
  // Compares the whole record, so an extra key fails as well as a missing one.
  EXPECT_EQ(
      properties(zip),
      (Properties{{download_quarantine::kAgentNameKey, "Velnor"},
                  {download_quarantine::kAgentBundleIdentifierKey, "com.velnor.desktop"},
                  {download_quarantine::kTimeStampKey, kNow},
                  {download_quarantine::kTypeKey, "LSQuarantineTypeWebDownload"},
                  {download_quarantine::kDataURLKey, UpdateQuarantine::dataURL("1.2.3", "x64")},
                  {download_quarantine::kOriginURLKey, UpdateQuarantine::origin}}));
  EXPECT_TRUE(UpdateQuarantine::hasEventReference(zip));
  // A complete record with its event is left alone on the next run.
  const auto raw = attribute(zip, download_quarantine::kRawAttribute);
  // The raw attribute carries the event's identifier, so finding it unchanged shows that the
  // second run recorded no new event.
  EXPECT_EQ(outcome(zip, "1.2.3", "x64"), "ok");
  EXPECT_EQ(attribute(zip, download_quarantine::kRawAttribute), raw);
}

TEST_F(UpdateQuarantineTest, AnotherAgentsCompleteRecordIsLeftUntouched) {
  const std::string zip = file(root() / "update.zip", 10);
  const std::string record = json::serialize(other_agent());
  set_attribute(zip, download_quarantine::kPropertiesAttribute, record);
  // Four fields separated by semicolons, the last being the event's identifier. With it, the other
  // agent's record is both complete and backed by an event, so there is nothing to add.
  set_attribute(zip, download_quarantine::kRawAttribute,
                "0083;5f5e1000;Browser;" + codec::new_uuid_v4());
  EXPECT_EQ(outcome(zip), "ok");
  EXPECT_EQ(attribute(zip, download_quarantine::kPropertiesAttribute), record);
}

TEST_F(UpdateQuarantineTest, AnotherAgentsRecordWithoutADownloadEventIsIncomplete) {
  const std::string zip = file(root() / "update.zip", 10);
  const std::string record = json::serialize(other_agent());
  set_attribute(zip, download_quarantine::kPropertiesAttribute, record);
  // The properties are complete, but no raw attribute refers to an event. Since the record belongs
  // to another agent, apply reports this and does not fill it in.
  EXPECT_EQ(outcome(zip), "incomplete");
  EXPECT_EQ(attribute(zip, download_quarantine::kPropertiesAttribute), record);
  // A blank agent name counts as none; the bundle identifier still names the other agent.
  Properties blank = other_agent();
  blank[download_quarantine::kAgentNameKey] = " ";
  set_attribute(zip, download_quarantine::kPropertiesAttribute, json::serialize(blank));
  EXPECT_EQ(outcome(zip), "incomplete");
}

TEST_F(UpdateQuarantineTest, WrittenPropertiesStayWhenTheSystemRecordsNoEvent) {
  const std::string zip = file(root() / "update.zip", 10);
  // The missing event is only reported after the properties are written, and the failure does not
  // take them back.
  EXPECT_EQ(outcome(zip, "1.2.3", "arm64", false), "incomplete");
  const Properties written = properties(zip);
  EXPECT_EQ(written.size(), 6u);
  EXPECT_EQ(written.at(download_quarantine::kAgentNameKey), "Velnor");
  EXPECT_FALSE(UpdateQuarantine::hasEventReference(zip));
}

TEST_F(UpdateQuarantineTest, OurPartialRecordIsCompletedKeepingWhatItHas) {
  const std::string zip = file(root() / "update.zip", 10);
  // The agent name marks the record as ours. The time stamp 0 is not usable and becomes kNow, the
  // existing data URL is kept, and the unknown key is dropped. Adding the bundle identifier, type
  // and origin gives six keys.
  set_attribute(zip, download_quarantine::kPropertiesAttribute,
                json::serialize(Properties{
                    {download_quarantine::kAgentNameKey, "Velnor"},
                    {download_quarantine::kTimeStampKey, 0},
                    {download_quarantine::kDataURLKey, "https://mirror.example/update.zip"},
                    {"LSQuarantineSomethingElse", "dropped"}}));
  // A raw record is there, but its all-zero identifier does not count as an event, so apply still
  // has to obtain one before it can return "ok".
  set_attribute(zip, download_quarantine::kRawAttribute,
                "0083;0;Velnor;00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(outcome(zip), "ok");
  const Properties written = properties(zip);
  EXPECT_EQ(written.size(), 6u);
  EXPECT_EQ(written.at(download_quarantine::kTimeStampKey), kNow);
  EXPECT_EQ(written.at(download_quarantine::kDataURLKey), "https://mirror.example/update.zip");
  EXPECT_EQ(written.at(download_quarantine::kAgentBundleIdentifierKey), "com.velnor.desktop");
}

TEST_F(UpdateQuarantineTest, EventReferences) {
  const std::string zip = file(root() / "update.zip", 10);
  // An item with no raw attribute simply has no event; this case must not throw.
  EXPECT_FALSE(UpdateQuarantine::hasEventReference(zip));
  const std::string uuid = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
  struct Case {
    std::string raw;
    bool referenced;
  };
  // A reference needs exactly four fields, of which the agent name may be empty. Three fields, or
  // a fifth made by a trailing semicolon, do not count. The identifier must be in the dashed form
  // without braces and not all zeros. The byte \xC3 alone is not valid UTF-8, which rules out the
  // last record.
  for (const Case& c : std::vector<Case>{
           {"0083;65f1c2a0;Velnor;" + uuid, true},
           {"0083;65f1c2a0;;" + uuid, true},
           {"0083;65f1c2a0;" + uuid, false},
           {"0083;65f1c2a0;Velnor;" + uuid + ";", false},
           {"0083;65f1c2a0;Velnor;00000000-0000-0000-0000-000000000000", false},
           {"0083;65f1c2a0;Velnor;{" + uuid + "}", false},
           {"0083;65f1c2a0;Velnor;6F9619FF8B86D011B42D00C04FC964FF", false},
           {"0083;65f1c2a0;Velnor;not-a-uuid", false},
           {"0083;65f1c2a0;\xC3;" + uuid, false},
       }) {
    set_attribute(zip, download_quarantine::kRawAttribute, c.raw);
    EXPECT_EQ(UpdateQuarantine::hasEventReference(zip), c.referenced) << c.raw;
  }
  // Any failure to read the record other than its absence is incomplete: a vanished item, or a
  // record larger than 4096 bytes where the file system can hold one.
  EXPECT_THROW(UpdateQuarantine::hasEventReference(zip + ".gone"), UpdateQuarantineFailure);
  // One byte over the limit.
  const std::string large(4097, 'x');
  if (::lsetxattr(zip.c_str(), download_quarantine::kRawAttribute, large.data(), large.size(), 0) ==
      0) {
    EXPECT_THROW(UpdateQuarantine::hasEventReference(zip), UpdateQuarantineFailure);
  }
}

TEST(UpdateQuarantineRecord, TextsAndCompleteness) {
  const boost::json::value blank = " \n";
  const boost::json::value padded = " Velnor ";
  const boost::json::value longest(std::string(512, 'a'));
  const boost::json::value longer(std::string(513, 'a'));
  const boost::json::value number = 5;
  // A null pointer stands for a key that the record does not have.
  EXPECT_EQ(UpdateQuarantine::text(nullptr), std::nullopt);
  EXPECT_EQ(UpdateQuarantine::text(&blank), std::nullopt);
  // Surrounding spaces are kept in the returned text; they matter only when there is nothing else
  // in it.
  EXPECT_EQ(UpdateQuarantine::text(&padded), " Velnor ");
  EXPECT_EQ(UpdateQuarantine::text(&longest), std::string(512, 'a'));
  // Text over 512 characters counts as absent and is not shortened.
  EXPECT_EQ(UpdateQuarantine::text(&longer), std::nullopt);
  EXPECT_EQ(UpdateQuarantine::text(&number), std::nullopt);

  Properties record = other_agent();
  EXPECT_TRUE(UpdateQuarantine::complete(record));
  // Each stamp replaces a valid 1'600'000'000.5, so a positive fraction is fine while zero,
  // negative numbers, text and null are not.
  for (const boost::json::value& stamp :
       {boost::json::value(0), boost::json::value(-5), boost::json::value("2024-01-01"),
        boost::json::value(nullptr)}) {
    record[download_quarantine::kTimeStampKey] = stamp;
    EXPECT_FALSE(UpdateQuarantine::complete(record)) << stamp;
  }
  // The loop left a null time stamp behind. Without this reset the next check would pass for that
  // reason and not for the missing bundle identifier.
  record = other_agent();
  record.erase(download_quarantine::kAgentBundleIdentifierKey);
  EXPECT_FALSE(UpdateQuarantine::complete(record));
}

TEST_F(UpdateQuarantineTest, TheExecutableReportsReadinessOrExits65) {
  const std::string zip = file(root() / "update.zip", 10);
  // The arguments after the flag are the path, the version and the architecture, in that order.
  // The test cannot hand its clock to a separate process, so it checks the agent name below but
  // not the time stamp.
  auto result = support::run({PERSONAL_BRIDGE_BINARY, "--quarantine-update", zip, "1.2.3", "x64"});
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.stdout_text, "quarantine-ready\n");
  EXPECT_EQ(result.stderr_text, "");
  EXPECT_EQ(properties(zip).at(download_quarantine::kAgentNameKey), "Velnor");

  const std::string other = file(root() / "other.zip", 10);
  set_attribute(other, download_quarantine::kPropertiesAttribute, json::serialize(other_agent()));
  // The first command ends as incomplete because of the other agent's record without an event, the
  // second as invalid because of its version. Both must look the same to the caller: status 65 and
  // no output. The second uses the archive made ready above, so a finished record does not excuse
  // a bad argument.
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{PERSONAL_BRIDGE_BINARY, "--quarantine-update", other, "1.2.3",
                                 "x64"},
        std::vector<std::string>{PERSONAL_BRIDGE_BINARY, "--quarantine-update", zip, "1.2",
                                 "x64"}}) {
    result = support::run(argv);
    EXPECT_EQ(result.exit_status, 65);
    EXPECT_EQ(result.stdout_text, "");
    EXPECT_EQ(result.stderr_text, "");
  }
}

}  // namespace
