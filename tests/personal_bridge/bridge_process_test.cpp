// The real personal-bridge executable over pipes, on the file-backed personal sources.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/personal_sources_fixture.hpp"
#include "platform/property_list.hpp"
#include "support/background_process.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace {

// The reply when no usable id could be taken from the line, hence the null; a refused request with
// a good id gets that id back. Replies are compared as exact text, so key order matters.
const char* const kRefused =
    R"({"error":{"code":"invalid_request","message":"Choose a supported personal-source request."},)"
    R"("id":null,"ok":false})";

// The text goes to a temporary name in the same directory and is then renamed over the fixture, so
// a running bridge finds either the old file or the complete new one. The unnamed stream is
// destroyed at the end of its statement, which flushes and closes the file before the rename.
void write_fixture(const support::TempDir& dir, const std::string& text) {
  const auto temporary = dir.file("fixture.tmp");
  std::ofstream(temporary) << text;
  std::filesystem::rename(temporary, dir.file(personal_sources_fixture::kFileName));
}

std::vector<std::string> environment_for(const support::TempDir& dir) {
  return {std::string(personal_sources_fixture::kDirectoryVariable) + "=" + dir.path().string(),
          "PATH=/usr/bin:/bin"};
}

// Runs the bridge with the given input on the fixture in `dir`.
support::RunResult bridge(const support::TempDir& dir, const std::string& input) {
  support::RunOptions options;
  options.argv = {PERSONAL_BRIDGE_BINARY};
  options.environment = environment_for(dir);
  options.stdin_text = input;
  return support::run(options);
}

// A final newline adds no empty entry but a blank line does, so comparing the whole vector also
// catches stray empty output.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The prompt set to never keeps request p running while the next two lines arrive. status is
// refused as busy, but shutdown is still answered and ends the process with 0. Request p gets no
// reply at all, which the exact two-line comparison proves.
TEST(PersonalBridgeProcess, ARunningRequestMakesOthersBusyAndShutdownEndsIt) {
  support::TempDir dir;
  write_fixture(dir, R"({"prompts": {"events": "never"}})");
  const auto result = bridge(dir, R"({"id":"p","command":"request-permission","entity":"events"})"
                                  "\n"
                                  R"({"id":"s","command":"status"})"
                                  "\n"
                                  R"({"id":"x","command":"shutdown"})"
                                  "\n");
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(lines_of(result.stdout_text),
            (std::vector<std::string>{
                R"({"error":{"code":"busy","message":"A personal-source request is already )"
                R"(running."},"id":"s","ok":false})",
                R"({"id":"x","ok":true,"result":{"stopped":true}})"}));
  EXPECT_EQ(result.stderr_text, "");
}

TEST(PersonalBridgeProcess, AnOverLongLineIsAnsweredWithANullIdAndEnds) {
  support::TempDir dir;
  const std::string status = R"({"id":"s","command":"status"})";
  // A valid status request padded with spaces to 16385 bytes, so its length is the sole reason for
  // refusing it.
  const std::string longest = status + std::string(16385 - status.size(), ' ');
  // The first input has a good request after the long line, yet one reply is expected, because the
  // bridge stops there. The second has no newline, so the refusal does not depend on seeing the
  // end of the line.
  for (const std::string& input : {longest + "\n" + status + "\n", longest}) {
    const auto result = bridge(dir, input);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.stdout_text, std::string(kRefused) + "\n");
  }
  // One byte less is a line like any other.
  const auto result = bridge(dir, longest.substr(0, 16384) + "\n");
  EXPECT_EQ(lines_of(result.stdout_text).size(), 1u);
  EXPECT_NE(result.stdout_text.find(R"("id":"s","ok":true)"), std::string::npos);
}

TEST(PersonalBridgeProcess, AnswersEveryLineInOrder) {
  support::TempDir dir;
  write_fixture(dir, R"({"authorization": {"events": 3, "contacts": 4}})");
  // Four lines give four replies. The carriage return is tolerated, the empty line after it is
  // refused with a null id, an id of 65 characters is refused with null as well, and the unknown
  // command sync keeps its id c_1. In the fixture, 3 reads as fullAccess and 4 as limited, and the
  // entity left out becomes notDetermined.
  const auto result = bridge(dir, R"({"id":"a","command":"status"})"
                                  "\r\n\n"
                                  R"({"id":")" +
                                      std::string(65, 'b') +
                                      R"(","command":"status"})"
                                      "\n"
                                      R"({"id":"c_1","command":"sync"})"
                                      "\n");
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(lines_of(result.stdout_text),
            (std::vector<std::string>{
                R"({"id":"a","ok":true,"result":{"permissions":{"contacts":"limited",)"
                R"("events":"fullAccess","reminders":"notDetermined"}}})",
                kRefused, kRefused,
                R"({"error":{"code":"invalid_request","message":"Choose a supported )"
                R"(personal-source request."},"id":"c_1","ok":false})"}));
}

TEST(PersonalBridgeProcess, WrongArgumentsExit64WithoutOutput) {
  // The flag is tried with two operands and with four, and a near miss of its name with three.
  // Since both streams stay empty, the exit status is the caller's one sign of the mistake.
  const std::vector<std::vector<std::string>> cases = {
      {"status"},
      {"a", "b", "c", "d"},
      {"--quarantine-update", "/tmp/x.zip", "1.2.3"},
      {"--quarantine-update", "/tmp/x.zip", "1.2.3", "arm64", "extra"},
      {"--quarantine", "/tmp/x.zip", "1.2.3", "arm64"},
  };
  for (const auto& arguments : cases) {
    std::vector<std::string> argv = {PERSONAL_BRIDGE_BINARY};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const auto result = support::run(argv);
    EXPECT_EQ(result.exit_status, 64) << arguments[0];
    EXPECT_EQ(result.stdout_text, "");
    EXPECT_EQ(result.stderr_text, "");
  }
}

TEST(PersonalBridgeProcess, AChangedFixtureGivesOneChangeEvent) {
  support::TempDir dir;
  write_fixture(dir, R"({"authorization": {"contacts": 3},
                         "containers": [{"identifier": "a1", "name": "Home"}]})");
  // Input stays open as a pipe, because the fixture has to change between two requests to the same
  // process.
  support::BackgroundProcess process({PERSONAL_BRIDGE_BINARY},
                                     {.environment = environment_for(dir), .piped_input = true});
  ASSERT_TRUE(process.write_input(R"({"id":"l","command":"list-sources","entity":"contacts"})"
                                  "\n"));
  // This reply shows that the bridge has read the first fixture; replacing the file earlier could
  // leave it no change to notice.
  ASSERT_TRUE(process.wait_for_stdout(R"("id":"l")"));
  write_fixture(dir, R"({"authorization": {"contacts": 3},
                         "containers": [{"identifier": "a1", "name": "Home"},
                                        {"identifier": "a2", "name": "Work"}]})");
  ASSERT_TRUE(process.wait_for_stdout(R"({"entity":"contacts","event":"changed"})"));
  // The status reply marks a point after the event: a second changed event printed before it would
  // break the exact comparison below.
  ASSERT_TRUE(process.write_input(R"({"id":"s","command":"status"})"
                                  "\n"));
  ASSERT_TRUE(process.wait_for_stdout(R"("id":"s")"));
  // End of input is a normal end too, with status 0 and no shutdown request.
  process.close_input();
  EXPECT_EQ(process.wait_exit(), 0);
  EXPECT_EQ(lines_of(process.stdout_text()),
            (std::vector<std::string>{
                R"({"id":"l","ok":true,"result":{"permission":"fullAccess",)"
                R"("sources":[{"id":"a1","title":"Home"}],"truncated":false}})",
                R"({"entity":"contacts","event":"changed"})",
                R"({"id":"s","ok":true,"result":{"permissions":{"contacts":"fullAccess",)"
                R"("events":"notDetermined","reminders":"notDetermined"}}})"}));
}

TEST(PersonalBridgeProcess, CarriesItsInformationPropertyList) {
  support::TempDir dir;
  const auto section = dir.file("info.plist");
  // The property list is embedded in the executable as a section, so objcopy extracts the raw
  // bytes to a file that can be parsed.
  const auto dumped =
      support::run({"/usr/bin/objcopy", "-O", "binary", "--only-section=.info_plist",
                    PERSONAL_BRIDGE_BINARY, section.string()});
  ASSERT_EQ(dumped.exit_status, 0) << dumped.stderr_text;
  std::ifstream in(section, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!text.empty() && text.back() == '\0') text.pop_back();
  const property_list::Value info = property_list::parse_xml(text);
  // EXPECT_TRUE reports a missing key but does not leave the lambda, so the null check on return
  // is what prevents a null dereference; the empty string then fails the comparison as well.
  const auto string = [&](const char* key) {
    const property_list::Value* value = info.find(key);
    EXPECT_TRUE(value != nullptr && value->kind == property_list::Value::Kind::string) << key;
    return value != nullptr ? value->text : "";
  };
  EXPECT_EQ(string("CFBundleIdentifier"), "personal-bridge");
  EXPECT_EQ(string("CFBundleName"), "Velnor");
  EXPECT_EQ(string("CFBundleDisplayName"), "Velnor");
  EXPECT_EQ(string("CFBundleVersion"), "1");
  EXPECT_EQ(string("CFBundleShortVersionString"), "1.0");
  const std::string calendars =
      "Velnor reads selected calendars when you ask private questions. It does not create or "
      "change events.";
  const std::string reminders =
      "Velnor reads selected reminder lists when you ask private questions. It does not create "
      "or change reminders.";
  EXPECT_EQ(string("NSCalendarsFullAccessUsageDescription"), calendars);
  EXPECT_EQ(string("NSCalendarsUsageDescription"), calendars);
  EXPECT_EQ(string("NSRemindersFullAccessUsageDescription"), reminders);
  EXPECT_EQ(string("NSRemindersUsageDescription"), reminders);
  EXPECT_EQ(string("NSContactsUsageDescription"),
            "Velnor searches names, companies and roles in your selected Contacts accounts for "
            "private questions. It does not read email addresses or phone numbers, or change "
            "contacts.");
  // Five bundle keys and five usage texts are checked above, so a further key in the list fails
  // here.
  EXPECT_EQ(info.members.size(), 10u);
}

}  // namespace
