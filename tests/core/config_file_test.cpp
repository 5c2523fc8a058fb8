/*
 * Checks how TOML text becomes described C++ records and how failures are reported. from_toml()
 * works on text and throws a DecodeError whose message quotes the offending line, while load()
 * first applies its size, encoding and file permission rules and puts context in front of the
 * parser's report. The tests of load() go through load_error(), which flattens the exception chain
 * into one string, so expected texts show the outermost context first.
 */
#include "core/config_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace {

// The window field is listed as defaulted below, so a document may leave it out and keep 30. The
// unnamed pointer parameter of json_options() serves only to select the overload for this type.
struct Limits {
  std::uint16_t port = 0;
  std::uint32_t window = 30;
};
BOOST_DESCRIBE_STRUCT(Limits, (), (port, window))
constexpr json::Options json_options(const Limits*) { return {.defaulted = "window"}; }

struct Sample {
  std::string name;
  std::vector<std::string> tags;
  std::optional<Limits> limits;
};
// The member order given here is the order in which an unknown field error lists the accepted
// names.
BOOST_DESCRIBE_STRUCT(Sample, (), (name, tags, limits))

using support::write_file;

// Returns the whole chain of messages, or the word "loaded" on success, so one string comparison
// covers both outcomes.
std::string load_error(const std::filesystem::path& path) {
  try {
    config::load<Sample>(path);
  } catch (const std::exception& e) {
    return errors::full_chain(e);
  }
  return "loaded";
}

TEST(ConfigFile, DecodesTomlIntoRecords) {
  auto sample =
      config::from_toml<Sample>("name = \"n\"\ntags = [\"a\", \"b\"]\n[limits]\nport = 8100\n");
  EXPECT_EQ(sample.name, "n");
  EXPECT_EQ(sample.tags, (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(sample.limits);
  EXPECT_EQ(sample.limits->port, 8100);
  EXPECT_EQ(sample.limits->window, 30u);
}

TEST(ConfigFile, ReportsShowTheLineAndAMarker) {
  struct Case {
    std::string toml;
    std::string report;
  };
  // Columns count from 1: in port = "x" the value starts at column 8. The marker spans the
  // offending token, three signs for the quoted x and five for 70000, or the key itself when the
  // field is unknown.
  std::vector<Case> cases = {
      {"name = \"n\"\ntags = []\n[limits]\nport = \"x\"\n",
       "TOML parse error at line 4, column 8\n"
       "  |\n"
       "4 | port = \"x\"\n"
       "  |        ^^^\n"
       "invalid type: string \"x\", expected u16\n"},
      {"name = \"n\"\ntags = []\nextra = 1\n",
       "TOML parse error at line 3, column 1\n"
       "  |\n"
       "3 | extra = 1\n"
       "  | ^^^^^\n"
       "unknown field `extra`, expected one of `name`, `tags`, `limits`\n"},
      {"name = \"n\"\ntags = []\n[limits]\nport = 70000\n",
       "TOML parse error at line 4, column 8\n"
       "  |\n"
       "4 | port = 70000\n"
       "  |        ^^^^^\n"
       "invalid value: integer `70000`, expected u16\n"},
      // A field missing from the document itself has no place to point at.
      {"tags = []\n", "missing field `name`\n"},
  };
  for (const auto& c : cases) {
    try {
      config::from_toml<Sample>(c.toml);
      ADD_FAILURE() << c.toml;
    } catch (const json::DecodeError& e) {
      // The comparison covers the full text, including the spacing before the marker and the final
      // newline.
      EXPECT_EQ(std::string(e.what()), c.report);
    }
  }
}

TEST(ConfigFile, SyntaxErrorNamesItsLine) {
  support::TempDir dir;
  write_file(dir.file("c.toml"), "name = \"n\"\ntags = []\nport = = 1\n");
  std::string error = load_error(dir.file("c.toml"));
  // rfind() with position 0 tests for a prefix. The column is left open, so the test does not
  // depend on where within the line the parser gives up.
  EXPECT_EQ(error.rfind("parse configuration: TOML parse error at line 3, column ", 0), 0u)
      << error;
  EXPECT_NE(error.find("3 | port = = 1\n"), std::string::npos) << error;
}

// One dotted table header can nest thousands of levels; the reader refuses it with the usual
// report instead of running out of stack.
TEST(ConfigFile, DeepNestingIsRefused) {
  support::TempDir dir;
  std::string header = "[a";
  // This makes 12,001 levels from a single header of about 24,000 characters. The failure messages
  // below are cut to 200 characters in case a report quotes that line.
  for (int i = 0; i < 12000; ++i) header += ".a";
  write_file(dir.file("deep.toml"), header + "]\n");
  const std::string error = load_error(dir.file("deep.toml"));
  EXPECT_EQ(error.rfind("parse configuration: ", 0), 0u) << error.substr(0, 200);
  EXPECT_NE(error.find("recursion limit exceeded"), std::string::npos) << error.substr(0, 200);

  std::string arrays = "tags = ";
  for (int i = 0; i < 200; ++i) arrays += "[";
  // The brackets are balanced, so the text is valid TOML and depth is the reason for refusal. The
  // limit must also be reported ahead of the type mismatch in tags.
  for (int i = 0; i < 200; ++i) arrays += "]";
  write_file(dir.file("arrays.toml"), "name = \"n\"\n" + arrays + "\n");
  EXPECT_NE(load_error(dir.file("arrays.toml")).find("recursion limit exceeded"),
            std::string::npos);

  // Ordinary nesting still reads.
  write_file(dir.file("plain.toml"), "name = \"n\"\ntags = []\n[limits]\nport = 1\n");
  EXPECT_EQ(load_error(dir.file("plain.toml")), "loaded");
}

TEST(ConfigFile, SizeCapIsCheckedBeforeReading) {
  support::TempDir dir;
  std::string body = "name = \"n\"\ntags = []\n#";
  // The filler sits in a TOML comment, so only the size changes and not the content. One byte is
  // kept back for the newline, which makes the file exactly as large as the cap.
  std::string exact =
      body + std::string(config::kMaxConfigurationBytes - body.size() - 1, 'x') + "\n";
  ASSERT_EQ(exact.size(), config::kMaxConfigurationBytes);
  write_file(dir.file("exact.toml"), exact);
  EXPECT_EQ(load_error(dir.file("exact.toml")), "loaded");
  // One byte more is refused. The extra x stands on a line of its own and would be a syntax error
  // if parsed, so the expected text shows that the size is checked first.
  write_file(dir.file("over.toml"), exact + "x");
  EXPECT_EQ(load_error(dir.file("over.toml")), "configuration too large");
}

TEST(ConfigFile, RefusesUnsafeOrInvalidFiles) {
  support::TempDir dir;
  // The byte 0xFF cannot occur anywhere in valid UTF-8.
  write_file(dir.file("utf8.toml"), "name = \"\xff\"\ntags = []\n");
  EXPECT_EQ(load_error(dir.file("utf8.toml")),
            "read configuration: stream did not contain valid UTF-8");

  // The content is valid, so the group and world read bits are what gets this file refused.
  write_file(dir.file("open.toml"), "name = \"n\"\ntags = []\n", 0644);
  EXPECT_EQ(load_error(dir.file("open.toml")),
            "private file must belong to service account, have one link and mode 600");

  write_file(dir.file("real.toml"), "name = \"n\"\ntags = []\n");
  // The target would load under its own name; reaching it through a symbolic link is what fails.
  // Only the prefix is compared, which leaves the system's own error text open.
  std::filesystem::create_symlink(dir.file("real.toml"), dir.file("link.toml"));
  EXPECT_EQ(load_error(dir.file("link.toml")).rfind("open private file: ", 0), 0u);
  EXPECT_EQ(load_error(dir.file("missing.toml")), "open private file: No such file or directory");
}

}  // namespace

namespace {

TEST(ConfigFile, FirstProblemInFileOrderIsReported) {
  try {
    // Both the unknown key and the wrong type of name are errors. The unknown key stands first in
    // the file, so it must be the one reported.
    config::from_toml<Sample>("zzz = 1\nname = 5\ntags = []\n");
    FAIL();
  } catch (const json::DecodeError& e) {
    EXPECT_NE(std::string(e.what()).find("unknown field `zzz`"), std::string::npos) << e.what();
  }
}

}  // namespace
