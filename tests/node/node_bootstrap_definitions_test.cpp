/*
 * Checks the launchd definitions built for a worker account, from JSON value to plist text, and
 * the matchers that read back what launchctl prints. A fixed account feeds the builders, and the
 * expected document, paths and labels are spelled out as literals, so any change in a builder
 * shows up as a difference. The account tests use real directories, because vetting a home
 * resolves it on disk. Refusals are compared by message through error_of, which yields an empty
 * string for a call that passes.
 */
#include "node/node_bootstrap_definitions.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "support/errors.hpp"
#include "support/json_keys.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace bjson = boost::json;
using support::error_of;

// Filled in directly rather than through vet_account, so this home does not have to exist on the
// machine running the tests.
const node_bootstrap::Account kCi{.name = "ci", .home = "/Users/ci", .uid = 501, .gid = 20};

// Compared byte for byte, so key order and the lack of whitespace between elements count. The
// Umask is written in decimal, as plist integers are: octal 077 is 7 * 8 + 7 = 63.
constexpr std::string_view kCiDaemonDocument =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST "
    "1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\"><plist version=\"1.0\">"
    "<dict><key>Label</key><string>com.velnor.compute-worker.system</string>"
    "<key>ProgramArguments</key><array>"
    "<string>/Users/ci/.local/lib/velnor-tarvel/bin/velnor-compute</string>"
    "<string>worker</string><string>--config</string>"
    "<string>/Users/ci/.config/velnor-tarvel/worker.toml</string></array>"
    "<key>KeepAlive</key><true/><key>RunAtLoad</key><true/>"
    "<key>ThrottleInterval</key><integer>5</integer><key>Nice</key><integer>10</integer>"
    "<key>ProcessType</key><string>Background</string><key>LowPriorityIO</key><true/>"
    "<key>Umask</key><integer>63</integer><key>StandardOutPath</key><string>/dev/null</string>"
    "<key>StandardErrorPath</key><string>/dev/null</string><key>UserName</key><string>ci</string>"
    "<key>EnvironmentVariables</key><dict><key>HOME</key><string>/Users/ci</string>"
    "<key>USER</key><string>ci</string><key>LOGNAME</key><string>ci</string>"
    "<key>PATH</key><string>/usr/bin:/bin:/usr/sbin:/sbin</string>"
    "<key>LANG</key><string>C</string></dict></dict></plist>\n";

using support::keys;

// What launchctl prints about a loaded job, with `arguments` as the lines of its argument block.
std::string printed(const std::vector<std::string>& arguments, bool closed = true) {
  // With closed set to false the text stops after the last argument, like output that was cut off,
  // so the argument block has no closing brace.
  std::string out = "system/com.velnor.compute-worker.system = {\n\tactive count = 1\n";
  out += "\targuments = {\n";
  for (const std::string& argument : arguments) out += "\t\t" + argument + "\n";
  if (closed) out += "\t}\n\tpid = 77\n}\n";
  return out;
}

const std::string kExecutable = "/Users/ci/.local/lib/velnor-tarvel/bin/velnor-compute";
const std::string kConfiguration = "/Users/ci/.config/velnor-tarvel/worker.toml";

TEST(BootDefinitions, DaemonDocumentOfATestAccount) {
  const std::string document =
      node_bootstrap::plist_document(node_bootstrap::daemon_definition(kCi));
  EXPECT_EQ(document, kCiDaemonDocument);
  // The document is one line: the only newline is the one at its end.
  EXPECT_EQ(std::count(document.begin(), document.end(), '\n'), 1);
  EXPECT_EQ(document.back(), '\n');
}

TEST(BootDefinitions, KeysAndValuesOfBothDefinitions) {
  const bjson::value agent = node_bootstrap::agent_definition(kCi);
  EXPECT_EQ(keys(agent),
            (std::vector<std::string>{"Label", "ProgramArguments", "KeepAlive", "RunAtLoad",
                                      "ThrottleInterval", "Nice", "ProcessType", "LowPriorityIO",
                                      "Umask", "StandardOutPath", "StandardErrorPath"}));
  EXPECT_EQ(agent.at("Label"), "com.velnor.compute-worker");
  const bjson::value daemon = node_bootstrap::daemon_definition(kCi);
  // The daemon has the eleven keys of the agent in the same order, then two more. A job in the
  // system domain runs as root unless UserName says otherwise, and the account values it needs are
  // given in its environment.
  std::vector<std::string> daemon_keys = keys(agent);
  daemon_keys.push_back("UserName");
  daemon_keys.push_back("EnvironmentVariables");
  EXPECT_EQ(keys(daemon), daemon_keys);
  EXPECT_EQ(daemon.at("Label"), "com.velnor.compute-worker.system");
  EXPECT_EQ(daemon.at("UserName"), "ci");
  EXPECT_EQ(daemon.at("ProgramArguments"),
            (bjson::array{bjson::value(kExecutable), "worker", "--config",
                          bjson::value(kConfiguration)}));
  EXPECT_EQ(keys(daemon.at("EnvironmentVariables")),
            (std::vector<std::string>{"HOME", "USER", "LOGNAME", "PATH", "LANG"}));
}

TEST(BootDefinitions, LayoutAndTargets) {
  // Passing the root explicitly keeps the expected daemon path a plain literal; the default
  // argument is checked separately below.
  const node_bootstrap::Layout paths =
      node_bootstrap::layout(kCi, platform_paths::Paths::under("/"));
  EXPECT_EQ(paths.executable, kExecutable);
  EXPECT_EQ(paths.configuration, kConfiguration);
  EXPECT_EQ(paths.token, "/Users/ci/.config/velnor-tarvel/worker.token");
  EXPECT_EQ(paths.database, "/Users/ci/.local/state/velnor-tarvel/worker.sqlite3");
  EXPECT_EQ(paths.agent_definition, "/Users/ci/Library/LaunchAgents/velnor-tarvel-worker.plist");
  EXPECT_EQ(paths.daemon_definition,
            "/Library/LaunchDaemons/com.velnor.compute-worker.system.plist");
  // The product build looks for the daemon file in the daemon folder of its platform paths.
  EXPECT_EQ(node_bootstrap::layout(kCi).daemon_definition.parent_path(),
            platform_paths::Paths::system().launch_daemons);
  // A target is the domain followed by the label. The daemon domain is plain "system", while the
  // agent domain also carries the uid, as in gui/501.
  EXPECT_EQ(node_bootstrap::daemon_target(), "system/com.velnor.compute-worker.system");
  EXPECT_EQ(node_bootstrap::agent_target("gui", 501), "gui/501/com.velnor.compute-worker");
  EXPECT_EQ(node_bootstrap::agent_target("user", 501), "user/501/com.velnor.compute-worker");
}

TEST(BootDefinitions, Escaping) {
  EXPECT_EQ(node_bootstrap::plist_xml(bjson::value("<&'")), "<string>&lt;&amp;&apos;</string>");
  // All five special characters in one string. The ampersands that the replacements bring in must
  // not be escaped again: "b<c" becomes "b&lt;c", not "b&amp;lt;c".
  EXPECT_EQ(node_bootstrap::xml_escape("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&quot;e&apos;f");
  // An entity already in the text is escaped once, as text.
  EXPECT_EQ(node_bootstrap::xml_escape("&amp;"), "&amp;amp;");
  // The key is escaped like a string value, and true becomes an empty element rather than text.
  EXPECT_EQ(node_bootstrap::plist_entry("a<b", bjson::value(true)), "<key>a&lt;b</key><true/>");
}

TEST(BootDefinitions, PlistValuesAndRefusals) {
  // Nesting is rendered depth first in the order of the input, and an empty object still gets an
  // opening and a closing tag.
  EXPECT_EQ(node_bootstrap::plist_xml(bjson::parse(R"({"a":[1,false],"b":{}})")),
            "<dict><key>a</key><array><integer>1</integer><false/></array><key>b</key><dict>"
            "</dict></dict>");
  // 2^64 - 1 does not fit a signed 64-bit integer, so this value fails if the number passes
  // through one.
  EXPECT_EQ(node_bootstrap::plist_xml(bjson::value(std::uint64_t{18446744073709551615ULL})),
            "<integer>18446744073709551615</integer>");
  struct Case {
    const char* json;
    const char* error;
  };
  // 2.0 is refused although it is whole, because the parser keeps it as a floating-point number.
  // One bad value deep inside refuses the whole tree, as in the array that starts with a valid 1.
  for (const Case& c : {Case{"-1", "unsigned startup integer required"},
                        Case{"1.5", "unsigned startup integer required"},
                        Case{"2.0", "unsigned startup integer required"},
                        Case{"null", "unsupported startup property"},
                        Case{R"({"a":[1,{"b":null}]})", "unsupported startup property"},
                        Case{R"([1,-2])", "unsigned startup integer required"}}) {
    const bjson::value value = bjson::parse(c.json);
    EXPECT_EQ(error_of([&] { node_bootstrap::plist_xml(value); }), c.error) << c.json;
  }
}

TEST(BootDefinitions, Equality) {
  const bjson::value daemon = node_bootstrap::daemon_definition(kCi);
  // What plutil gives back: the same tree in another key order, integers as signed values.
  bjson::object reordered;
  const bjson::object& original = daemon.as_object();
  // Walks backwards to insert the keys in reverse. The iterator is decremented before it is used,
  // since end() refers to no element.
  for (auto it = original.end(); it != original.begin();) {
    --it;
    reordered[it->key()] = it->value();
  }
  // Replaces the value of an existing key, so the key order built above stays as it is.
  reordered["Nice"] = std::int64_t{10};
  // Guards the test itself: if the order had not changed, the two checks below would prove nothing
  // about it.
  EXPECT_NE(keys(reordered), keys(daemon));
  EXPECT_TRUE(node_bootstrap::equal(daemon, reordered));
  EXPECT_TRUE(node_bootstrap::equal(reordered, daemon));

  bjson::value swapped = daemon;
  bjson::array& arguments = swapped.as_object()["ProgramArguments"].as_array();
  // Exchanges "worker" and "--config". The order of object keys is ignored, but the order of array
  // elements is part of the value.
  std::swap(arguments[1], arguments[2]);
  EXPECT_FALSE(node_bootstrap::equal(daemon, swapped));

  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  // The pair with keys b and c has equal sizes, so comparing counts alone would not tell them
  // apart. A number also has to be of the same kind: 5 and 5.0 differ, while signed and unsigned
  // integers of equal value do not.
  for (const Case& c :
       {Case{R"({"a":1,"b":2})", R"({"b":2,"a":1})", true},
        Case{R"({"a":1})", R"({"a":1,"b":2})", false},
        Case{R"({"a":1,"b":2})", R"({"a":1,"c":2})", false}, Case{"[1,2]", "[2,1]", false},
        Case{"[1]", "[1,1]", false}, Case{"5", "5.0", false}, Case{"true", "1", false},
        Case{R"("1")", "1", false}, Case{"-3", "-3", true}}) {
    EXPECT_EQ(node_bootstrap::equal(bjson::parse(c.a), bjson::parse(c.b)), c.equal)
        << c.a << " " << c.b;
  }
}

TEST(BootDefinitions, AccountVetting) {
  // Root does exist, so this refusal is about the uid and not about a failed lookup.
  EXPECT_EQ(error_of([] { node_bootstrap::account(0); }),
            "startup must use the existing non-root worker account");
  // No account holds the largest uid.
  EXPECT_EQ(error_of([] { node_bootstrap::account(4294967294U); }), "worker account lookup failed");

  support::TempDir dir;
  // A real directory, because the cases that pass need a home that resolves to itself.
  const std::string home = dir.path().string();
  const std::string name80(80, 'a');
  const std::string name81(81, 'a');
  struct Case {
    std::string name;
    std::string home;
    std::string error;
  };
  // The name may have 80 bytes but not 81. A letter with an accent is valid UTF-8 and still
  // refused as a name, while a stray 0xff byte gets the encoding error. One trailing slash on the
  // home is accepted, but a detour through ".." is not, even though it leads to the same
  // directory.
  const std::vector<Case> cases = {
      {name80, home, ""},
      {"ci.worker_1-x", home + "/", ""},
      {name81, home, "unsupported worker account name"},
      {"", home, "unsupported worker account name"},
      {"c i", home, "unsupported worker account name"},
      {"ci/", home, "unsupported worker account name"},
      {"c\xc3\xa9", home, "unsupported worker account name"},
      {"c\xff", home, "stream did not contain valid UTF-8"},
      {"ci", "relative/home", "canonical worker home required"},
      {"ci", "/", "canonical worker home required"},
      {"ci", "//", "canonical worker home required"},
      {"ci", "", "canonical worker home required"},
      {"ci", home + "/../" + dir.path().filename().string(), "canonical worker home required"},
  };
  // The uid and gid stay valid throughout, so the name or the home alone decides each case.
  for (const Case& c : cases) {
    EXPECT_EQ(error_of([&] { node_bootstrap::vet_account(501, c.name, c.home, 20); }), c.error)
        << c.name << " " << c.home;
  }
  // Name and home would pass here, which leaves the uid as the only reason for the refusal.
  EXPECT_EQ(error_of([&] { node_bootstrap::vet_account(0, "ci", home, 20); }),
            "startup must use the existing non-root worker account");

  const node_bootstrap::Account vetted = node_bootstrap::vet_account(501, "ci", home, 20);
  EXPECT_EQ(vetted.name, "ci");
  EXPECT_EQ(vetted.home, home);
  EXPECT_EQ(vetted.uid, 501U);
  EXPECT_EQ(vetted.gid, 20U);

  // A home reached through a symbolic link is not canonical.
  std::filesystem::create_directory(dir.file("real"));
  // The link leads to an existing directory, so resolving succeeds; the refusal comes from the
  // result differing from the given path.
  std::filesystem::create_directory_symlink(dir.file("real"), dir.file("link"));
  EXPECT_EQ(
      error_of([&] { node_bootstrap::vet_account(501, "ci", dir.file("link").string(), 20); }),
      "canonical worker home required");
  // A canonical home with a control character in its name.
  const std::filesystem::path control = dir.file("tab\there");
  // The directory exists under exactly this name and resolves to itself, so only the tab can be
  // the reason for the refusal.
  std::filesystem::create_directory(control);
  EXPECT_EQ(error_of([&] { node_bootstrap::vet_account(501, "ci", control.string(), 20); }),
            "canonical worker home required");
  // A home that does not exist fails with the OS error of resolving it.
  try {
    // Caught by hand instead of through error_of, because the error code matters here and not the
    // message.
    node_bootstrap::vet_account(501, "ci", dir.file("missing").string(), 20);
    ADD_FAILURE() << "a missing home passed";
  } catch (const errors::OsError& error) {
    EXPECT_EQ(error.code(), ENOENT);
  }
}

TEST(BootDefinitions, LineMatching) {
  const std::string output = "job = {\n\tprogram = /bin/x\n\tpath=/a\n  pid = 12  \r\n}\n";
  // A line matches as a whole once the blanks around it are trimmed, including the carriage return
  // after the pid.
  EXPECT_TRUE(node_bootstrap::line(output, "program", "/bin/x"));
  EXPECT_TRUE(node_bootstrap::line(output, "pid", "12"));
  // The separator is " = " with its spaces, so "path=/a" does not count. The next check shows that
  // a value is not matched by its beginning: 1 is not 12.
  EXPECT_FALSE(node_bootstrap::line(output, "path", "/a"));
  EXPECT_FALSE(node_bootstrap::line(output, "pid", "1"));
  // One invalid UTF-8 byte anywhere spoils the whole output, even though the wanted line is
  // intact.
  EXPECT_FALSE(node_bootstrap::line("program = /bin/x\n\xff\n", "program", "/bin/x"));
  // The last line needs no newline at its end.
  EXPECT_TRUE(node_bootstrap::line("program = /bin/x", "program", "/bin/x"));
}

TEST(BootDefinitions, ArgumentsMatching) {
  const std::vector<std::string> four = {kExecutable, "worker", "--config", kConfiguration};
  // The block must hold exactly the executable and its three arguments in order. One more, one
  // less, two exchanged, or a block that never closes all fail.
  EXPECT_TRUE(node_bootstrap::arguments_match(printed(four), kCi));
  std::vector<std::string> five = four;
  five.push_back("--verbose");
  EXPECT_FALSE(node_bootstrap::arguments_match(printed(five), kCi));
  EXPECT_FALSE(node_bootstrap::arguments_match(printed({kExecutable, "worker", "--config"}), kCi));
  EXPECT_FALSE(node_bootstrap::arguments_match(printed(four, false), kCi));
  EXPECT_FALSE(node_bootstrap::arguments_match(
      printed({kExecutable, "--config", "worker", kConfiguration}), kCi));
  EXPECT_FALSE(node_bootstrap::arguments_match("pid = 3\n", kCi));
  // The same four arguments indented and followed by spaces instead of tabs, without the
  // surrounding job. Only the trimmed text of each line counts.
  std::string spaced = "arguments = {\n";
  for (const std::string& argument : four) spaced += "    " + argument + "   \n";
  spaced += "}";
  EXPECT_TRUE(node_bootstrap::arguments_match(spaced, kCi));
  // The block itself is complete here; the invalid byte after it is enough to refuse the output.
  EXPECT_FALSE(node_bootstrap::arguments_match(printed(four) + "\xff", kCi));
  // Only the first block counts.
  EXPECT_FALSE(node_bootstrap::arguments_match(printed(five) + printed(four), kCi));
}

TEST(BootDefinitions, DefaultBinaryPath) {
  // The second argument is compared with the place the executable has below the given home.
  // Doubled and trailing slashes make no difference, but another directory or another home does.
  EXPECT_TRUE(node_bootstrap::is_default_binary_path("/Users/ci", kExecutable));
  EXPECT_TRUE(node_bootstrap::is_default_binary_path(
      "/Users/ci/", "/Users//ci/.local/lib/velnor-tarvel//bin/velnor-compute/"));
  EXPECT_FALSE(node_bootstrap::is_default_binary_path("/Users/ci", "/Users/ci/velnor-compute"));
  EXPECT_FALSE(node_bootstrap::is_default_binary_path("/Users/other", kExecutable));
}

}  // namespace
