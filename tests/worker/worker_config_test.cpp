/*
 * Checks how the worker's main configuration record is decoded, validated and turned into the list
 * of job kinds it offers. Most tests start from one minimal TOML text that passes as it stands,
 * change a fresh record and compare the refusal message, with an empty string meaning no refusal.
 * Decoding settles key names, types and integer widths; validation then applies ranges and rules
 * across fields in a fixed order and reports the first failure. The offered kinds depend on the
 * configuration together with a separate record of run-time state, so those tests vary both.
 */
#include "worker/worker_config.hpp"

#include <gtest/gtest.h>

#include <boost/url/url.hpp>
#include <functional>

#include "core/build_constants.hpp"
#include "core/config_file.hpp"
#include "core/security.hpp"
#include "support/config_helpers.hpp"
#include "support/media_tools_stand_in.hpp"
#include "worker/prepared.hpp"

namespace {

using config::WorkerConfig;
using config_tests::decode_failure;
using config_tests::validation_failure;
using Strings = std::vector<std::string>;

// Holds just the required keys, so whatever a test finds beyond them is a default. It ends in a
// newline and opens no table, which lets tests append top-level keys directly; a test that needs
// both must put its keys ahead of any table header.
constexpr std::string_view kMinimal = R"(
node_id = "node-a"
label = "Rack 1"
coordinator_url = "https://coordinator.example/"
token_file = "/etc/velnor/worker.token"
database = "/var/lib/velnor/worker.sqlite3"
)";

// Decodes anew on each call, so callers may change the result freely without affecting other
// tests.
WorkerConfig minimal() { return config::from_toml<WorkerConfig>(kMinimal); }

// Fills in the executable alone and leaves the other fields at their defaults. The path isn't
// checked here, so tests also use it to build entries that validation must refuse.
config::CommandConfig command(std::string executable) {
  config::CommandConfig entry;
  entry.argv = {std::move(executable)};
  return entry;
}

// An update record that passes beside the minimal worker: the manifest shares the coordinator's
// origin and the allowlist names the target this binary was built for. A test that changes the
// coordinator URL must change the manifest URL with it.
config::UpdateConfig updates() {
  config::UpdateConfig update;
  update.manifest_url = "https://coordinator.example/releases/manifest.json";
  // Validation accepts this text, so it doesn't check the key's encoding; a malformed key isn't
  // reported at this stage.
  update.public_key_base64 = "not base64 at all";
  update.installed_binary = "/opt/velnor/bin/velnor-compute";
  update.allowed_targets = {std::string(build::kTarget)};
  return update;
}

// Whether a record has a member of a run-time field's name. The configuration records have none:
// what the worker prepares at run time is a worker::Prepared beside them.
template <class T>
constexpr bool has_media_tools = requires(const T& record) {
  // The member is looked up on a template parameter, so its absence makes the expression false.
  // Outside a template, naming a missing member would stop the build instead.
  record.media_tools;
};
template <class T>
constexpr bool has_storage_role_active = requires(const T& record) {
  record.storage_role_active;
};
// Asked of the command record rather than the worker record, because readiness is a state of a
// single command.
template <class T>
constexpr bool has_python_ready = requires(const T& record) {
  record.python_ready;
};

// Pins each default, so changing one in the record means changing it here on purpose. It also
// shows that the defaults pass validation together.
TEST(WorkerConfig, MinimalFileTakesEveryDefaultAndPasses) {
  const WorkerConfig config = minimal();
  EXPECT_FALSE(config.bundled_desktop);
  EXPECT_EQ(config.node_id, "node-a");
  EXPECT_EQ(config.label, "Rack 1");
  EXPECT_FALSE(config.allow_loopback_http);
  EXPECT_EQ(config.slots, 1u);
  EXPECT_EQ(config.poll_seconds, 2u);
  // 31457280 bytes is 30 MiB for payloads, while the result limit below is 4194304 bytes, or 4
  // MiB.
  EXPECT_EQ(config.max_payload_bytes, 31457280u);
  EXPECT_EQ(config.max_result_bytes, 4194304u);
  EXPECT_TRUE(config.image_previews);
  EXPECT_TRUE(config.video_processing);
  EXPECT_TRUE(config.commands.empty());
  // The optional tables stay empty when they are left out, whereas the desktop record is always
  // present and merely disabled.
  EXPECT_FALSE(config.postgres);
  EXPECT_FALSE(config.mongodb);
  EXPECT_FALSE(config.updates);
  EXPECT_FALSE(config.desktop.enabled);
  EXPECT_EQ(config.desktop.max_jobs, 8u);
  // Run-time state starts empty.
  const worker::Prepared nothing;
  EXPECT_FALSE(nothing.media_tools);
  EXPECT_FALSE(nothing.storage_role_active);
  EXPECT_TRUE(nothing.python_ready.empty());
  EXPECT_EQ(validation_failure(config), "");
  // Video processing is on by default, yet no video kind is listed, because that also takes
  // prepared media tools. Image previews need nothing but their switch.
  EXPECT_EQ(config.capabilities(nothing),
            (Strings{"sha256", "text_stats", "media.image-preview.v1"}));
}

// Names, types and widths are settled while decoding, before any range is looked at. The texts
// "node_id = 5" and "database = 5" lack other required keys but still report the type, so a bad
// value is refused before missing keys are counted. Commands are a map and not a record, which is
// why they have no array form and "commands = []" is a type error.
TEST(WorkerConfig, DecodingRefusals) {
  const std::string base(kMinimal);
  const struct {
    // A complete TOML text, not a fragment. The missing-key cases and those that give node_id or
    // database a wrong type can't build on the minimal text, since that would supply the absent
    // key or define the same key twice.
    std::string toml;
    std::string message;
  } cases[] = {
      {base, ""},
      // Required keys in declaration order; an empty label is a present label.
      {"label = \"\"", "missing field `node_id`"},
      {"node_id = \"a\"\ncoordinator_url = \"https://c/\"", "missing field `label`"},
      {"node_id = \"a\"\nlabel = \"\"\ntoken_file = \"/t\"", "missing field `coordinator_url`"},
      {"node_id = \"a\"\nlabel = \"\"\ncoordinator_url = \"https://c/\"",
       "missing field `token_file`"},
      {"node_id = \"a\"\nlabel = \"\"\ncoordinator_url = \"https://c/\"\ntoken_file = \"/t\"",
       "missing field `database`"},
      // Undeclared keys, including the names of run-time fields.
      {base + "poll_interval = 2",
       "unknown field `poll_interval`, expected one of `bundled_desktop`, `node_id`, `label`, "
       "`coordinator_url`, `token_file`, `database`, `allow_loopback_http`, `slots`, `desktop`, "
       "`poll_seconds`, `max_payload_bytes`, `max_result_bytes`, `image_previews`, "
       "`video_processing`, `commands`, `postgres`, `mongodb`, `updates`"},
      {base + "media_tools = true",
       "unknown field `media_tools`, expected one of `bundled_desktop`, "
       "`node_id`, `label`, `coordinator_url`, `token_file`, "
       "`database`, `allow_loopback_http`, `slots`, `desktop`, "
       "`poll_seconds`, `max_payload_bytes`, `max_result_bytes`, "
       "`image_previews`, `video_processing`, `commands`, "
       "`postgres`, `mongodb`, `updates`"},
      {base + "[commands.job]\nargv = [\"/bin/job\"]\npython_ready = true",
       "unknown field `python_ready`, expected one of `managed_python`, `argv`, "
       "`working_directory`, `timeout_seconds`, `max_output_bytes`"},
      // Types and widths.
      {base + "slots = -1", "invalid value: integer `-1`, expected u32"},
      {base + "slots = 4294967296", "invalid value: integer `4294967296`, expected u32"},
      {base + "poll_seconds = -1", "invalid value: integer `-1`, expected u64"},
      {base + "max_payload_bytes = -1", "invalid value: integer `-1`, expected usize"},
      {base + "max_result_bytes = -1", "invalid value: integer `-1`, expected usize"},
      {base + "bundled_desktop = 1", "invalid type: integer `1`, expected a boolean"},
      {"node_id = 5", "invalid type: integer `5`, expected a string"},
      {"database = 5", "invalid type: integer `5`, expected path string"},
      {base + "desktop = 5", "invalid type: integer `5`, expected struct DesktopConfig"},
      {base + "commands = 5", "invalid type: integer `5`, expected a map"},
      {base + "commands = []", "invalid type: sequence, expected a map"},
      {base + "postgres = 5", "invalid type: integer `5`, expected struct LocalPostgresConfig"},
      {base + "mongodb = 5", "invalid type: integer `5`, expected struct MongoConfig"},
      {base + "updates = 5", "invalid type: integer `5`, expected struct UpdateConfig"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_failure<WorkerConfig>(c.toml), c.message) << c.toml;
  }
}

// Command entries are decoded both alone and inside a worker record. An entry name that contains
// dots has to be quoted in the header, as with "media.thumbnail.v2", or TOML would read it as
// nested tables.
TEST(WorkerConfig, CommandEntriesDecode) {
  using config::CommandConfig;
  const auto entry = config::from_toml<CommandConfig>("argv = [\"/usr/bin/tool\"]");
  EXPECT_FALSE(entry.managed_python);
  EXPECT_EQ(entry.argv, (Strings{"/usr/bin/tool"}));
  EXPECT_FALSE(entry.working_directory);
  EXPECT_EQ(entry.timeout_seconds, 120u);
  // Equal to the default of the worker's max_result_bytes. The two are tied by a validation rule,
  // so raising only this default would make a plain command fail.
  EXPECT_EQ(entry.max_output_bytes, 4194304u);
  static_assert(!has_python_ready<CommandConfig>);

  const std::string base(kMinimal);
  // In the array form the reported length is the position of the first missing value without a
  // default. For "[]" the gap for managed_python is filled by its default and argv at index 1 is
  // not, so the message says 1. With two values working_directory at index 2 is the gap: it is
  // optional as a table key but has to be present in an array.
  const struct {
    std::string toml;
    std::string message;
  } cases[] = {
      {base + "[commands]", ""},
      {base + "[commands.\"media.thumbnail.v2\"]\nargv = [\"/bin/t\"]", ""},
      {base + "[commands]\njob = \"x\"",
       "invalid type: string \"x\", expected struct CommandConfig"},
      {base + "[commands]\njob = {}", "missing field `argv`"},
      {base + "[commands.job]\ntimeout = 5",
       "unknown field `timeout`, expected one of `managed_python`, `argv`, `working_directory`, "
       "`timeout_seconds`, `max_output_bytes`"},
      {base + "[commands.job]\nargv = [\"/bin/t\"]\ntimeout_seconds = -1",
       "invalid value: integer `-1`, expected u64"},
      {base + "[commands.job]\nargv = [\"/bin/t\"]\nmax_output_bytes = -1",
       "invalid value: integer `-1`, expected usize"},
      {base + "[commands.job]\nargv = \"/bin/t\"",
       "invalid type: string \"/bin/t\", expected a sequence"},
      {base + "[commands.job]\nargv = [\"/bin/t\"]\nworking_directory = 1",
       "invalid type: integer `1`, expected path string"},
      // The array form: values in declaration order, fewer than three fail.
      {base + "[commands]\njob = []",
       "invalid length 1, expected struct CommandConfig with 5 elements"},
      {base + "[commands]\njob = [false, [\"/bin/t\"]]",
       "invalid length 2, expected struct CommandConfig with 5 elements"},
      {base + "[commands]\njob = [true, [\"/bin/t\"], \"/srv/job\"]", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_failure<WorkerConfig>(c.toml), c.message) << c.toml;
  }

  // The three values fill managed_python, argv and working_directory in that order, and the
  // timeout after them takes its default.
  const auto config = config::from_toml<WorkerConfig>(
      base + "[commands]\njob = [true, [\"/bin/t\"], \"/srv/job\"]");
  const CommandConfig& job = config.commands.at("job");
  EXPECT_TRUE(job.managed_python);
  EXPECT_EQ(job.working_directory, std::filesystem::path("/srv/job"));
  EXPECT_EQ(job.timeout_seconds, 120u);
}

// Leaving the table out, writing an empty header and writing an empty inline table must be
// indistinguishable in the decoded record, in validation and in the offered kinds.
TEST(WorkerConfig, AbsentAndEmptyCommandTablesMeanNoCommands) {
  const std::string base(kMinimal);
  for (const std::string& toml : {base, base + "[commands]", base + "commands = {}"}) {
    const auto config = config::from_toml<WorkerConfig>(toml);
    EXPECT_TRUE(config.commands.empty()) << toml;
    EXPECT_EQ(validation_failure(config), "");
    EXPECT_EQ(config.capabilities(worker::Prepared{}),
              (Strings{"sha256", "text_stats", "media.image-preview.v1"}));
  }
}

TEST(WorkerConfig, UpdateTableDecodes) {
  using config::UpdateConfig;
  // The four keys without a default. The text ends in a newline so that a case can add a fifth
  // line to it.
  const std::string four = R"(
manifest_url = "https://coordinator.example/m.json"
public_key_base64 = "AAAA"
installed_binary = "/opt/velnor/bin/velnor-compute"
allowed_targets = ["a", "b", "a"]
)";
  const auto update = config::from_toml<UpdateConfig>(four);
  EXPECT_EQ(update.interval_seconds, 300u);
  // Repeated targets survive decoding in their written order; the list is neither sorted nor
  // reduced to unique entries.
  EXPECT_EQ(update.allowed_targets, (Strings{"a", "b", "a"}));

  // The first missing-key case leaves out both manifest_url and allowed_targets, and the message
  // names the one declared first.
  const struct {
    std::string toml;
    std::string message;
  } cases[] = {
      {four + "interval_seconds = -1", "invalid value: integer `-1`, expected u64"},
      {four + "interval = 30",
       "unknown field `interval`, expected one of `manifest_url`, `public_key_base64`, "
       "`installed_binary`, `allowed_targets`, `interval_seconds`"},
      {"public_key_base64 = \"A\"\ninstalled_binary = \"/b\"", "missing field `manifest_url`"},
      {"manifest_url = \"https://c/m\"\npublic_key_base64 = \"A\"\nallowed_targets = []",
       "missing field `installed_binary`"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_failure<UpdateConfig>(c.toml), c.message) << c.toml;

  const std::string base(kMinimal);
  // Three values leave allowed_targets, at index 3, without a value or a default, hence length 3.
  // A fourth value is enough, since the interval after it defaults to 300.
  EXPECT_EQ(decode_failure<WorkerConfig>(base + "updates = [\"https://c/m\", \"A\", \"/b\"]"),
            "invalid length 3, expected struct UpdateConfig with 5 elements");
  // An empty target list is acceptable to the decoder. Validation refuses it later, because it
  // can't contain the running target.
  EXPECT_EQ(decode_failure<WorkerConfig>(base + "updates = [\"https://c/m\", \"A\", \"/b\", []]"),
            "");
}

// Bounds at min-1, min, max, max+1 on a passing record.
TEST(WorkerConfig, LimitBounds) {
  using Set = std::function<void(WorkerConfig&)>;
  // The messages are shared: slots and poll_seconds use one, the payload and result limits
  // another, and node_id and label a third. The paired values around each bound are what tell the
  // rules apart, such as 32 and 33 slots.
  const std::string limits = "invalid worker limits";
  const std::string payload = "invalid payload/result limits";
  const std::string identity = "invalid node identity";
  const struct {
    // Changes one field of a passing record. The node id must be 1..80 characters of ASCII
    // letters, digits, dot, hyphen or underscore, whereas the label may be empty or hold any text
    // up to 120. Paths have to be absolute but not to exist.
    Set set;
    std::string message;
  } cases[] = {
      {[](auto& c) { c.slots = 0; }, limits},
      {[](auto& c) { c.slots = 1; }, ""},
      {[](auto& c) { c.slots = 32; }, ""},
      {[](auto& c) { c.slots = 33; }, limits},
      {[](auto& c) { c.poll_seconds = 0; }, limits},
      {[](auto& c) { c.poll_seconds = 1; }, ""},
      {[](auto& c) { c.poll_seconds = 60; }, ""},
      {[](auto& c) { c.poll_seconds = 61; }, limits},
      {[](auto& c) { c.max_payload_bytes = 1023; }, payload},
      {[](auto& c) { c.max_payload_bytes = 1024; }, ""},
      {[](auto& c) { c.max_payload_bytes = 67108864; }, ""},
      {[](auto& c) { c.max_payload_bytes = 67108865; }, payload},
      {[](auto& c) { c.max_result_bytes = 1023; }, payload},
      {[](auto& c) { c.max_result_bytes = 1024; }, ""},
      {[](auto& c) { c.max_result_bytes = 16777216; }, ""},
      {[](auto& c) { c.max_result_bytes = 16777217; }, payload},
      {[](auto& c) { c.label = ""; }, ""},
      {[](auto& c) { c.label = std::string(120, 'x'); }, ""},
      {[](auto& c) { c.label = std::string(121, 'x'); }, identity},
      {[](auto& c) { c.label = "any / content \xc3\xa9"; }, ""},
      {[](auto& c) { c.node_id = std::string(80, 'n'); }, ""},
      {[](auto& c) { c.node_id = std::string(81, 'n'); }, identity},
      {[](auto& c) { c.node_id = ""; }, identity},
      {[](auto& c) { c.node_id = "node/a"; }, identity},
      {[](auto& c) { c.node_id = "node a"; }, identity},
      {[](auto& c) { c.node_id = "n\xc3\xa9"; }, identity},
      {[](auto& c) { c.node_id = "Node_1.a-b"; }, ""},
      {[](auto& c) { c.database = "worker.sqlite3"; }, "database and token paths must be absolute"},
      {[](auto& c) { c.token_file = ""; }, "database and token paths must be absolute"},
      {[](auto& c) { c.token_file = "/no/such/file"; }, ""},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    WorkerConfig config = minimal();
    cases[i].set(config);
    EXPECT_EQ(validation_failure(config), cases[i].message) << "case " << i;
  }
}

// Validation must hand the URL to the shared rules and return their refusal unchanged. A bare host
// without a path passes, but a path such as /api has to end in a slash, and plain HTTP needs both
// the loopback address and the switch.
TEST(WorkerConfig, CoordinatorUrlUsesTheSharedUrlRules) {
  const struct {
    std::string url;
    bool loopback;
    bool passes;
  } cases[] = {
      {"https://coordinator.example/", false, true},
      {"https://coordinator.example", false, true},
      {"https://coordinator.example/api/", false, true},
      {"https://coordinator.example/api", false, false},
      {"http://127.0.0.1:8100/", true, true},
      {"http://127.0.0.1:8100/", false, false},
      {"http://localhost:8100/", true, false},
      {"https://user@coordinator.example/", false, false},
      {"https://coordinator.example/?q", false, false},
      {"not a url", false, false},
  };
  for (const auto& c : cases) {
    WorkerConfig config = minimal();
    config.coordinator_url = c.url;
    config.allow_loopback_http = c.loopback;
    // Stays empty for the URLs that should pass, which is also what a passing validation reports.
    std::string expected;
    if (!c.passes) {
      try {
        // The expected text is taken from the shared function itself and not copied here, so
        // rewording a refusal there needs no change in this test.
        security::coordinator_url(c.url, c.loopback);
        // Reached only when the call did not throw. Without it a wrongly accepted URL would leave
        // the expected text empty, and a validation that accepted it as well would go unnoticed.
        ADD_FAILURE() << "URL rules accepted " << c.url;
      } catch (const errors::Error& error) {
        expected = error.message();
      }
    }
    EXPECT_EQ(validation_failure(config), expected) << c.url;
  }
}

// Covers a single entry: its name, then the executable, then the working directory, then the
// limits. The names of the built-in kinds are reserved even when the worker doesn't offer them, as
// with metrics.store.v1 on a worker without a mongodb table. The comparison respects case and
// takes the whole name, so "SHA256" and "sha256.v2" are free to use.
TEST(WorkerConfig, CommandRules) {
  const std::string capability = "invalid command capability";
  const std::string executable = "fixed command executable must be absolute";
  const std::string directory = "command working_directory must be absolute";
  const std::string limits = "invalid command limits";
  using Set = std::function<void(config::CommandConfig&)>;
  // Leaves the entry as it is, for the cases that test the name alone.
  const auto keep = [](config::CommandConfig&) {};
  const struct {
    // One non-ASCII name is written as two adjacent literals because a hex escape takes in as many
    // hex digits as follow it, and the letter b is one.
    std::string name;
    Set set;
    std::string message;
  } cases[] = {
      {"job", keep, ""},
      {std::string(80, 'j'), keep, ""},
      {std::string(81, 'j'), keep, capability},
      {"", keep, capability},
      {"my job", keep, capability},
      {"my/job", keep, capability},
      {"j\xc3\xb6"
       "b",
       keep, capability},
      {"sha256", keep, capability},
      {"text_stats", keep, capability},
      {"media.image-preview.v1", keep, capability},
      {"media.video-transcode.v1", keep, capability},
      {"media.video-poster.v1", keep, capability},
      {"metrics.store.v1", keep, capability},
      {"events.store.v1", keep, capability},
      {"events.query.v1", keep, capability},
      {"SHA256", keep, ""},
      {"sha256.v2", keep, ""},
      {"job", [](auto& c) { c.argv.clear(); }, executable},
      {"job", [](auto& c) { c.argv = {""}; }, executable},
      {"job", [](auto& c) { c.argv = {"bin/tool"}; }, executable},
      {"job",
       [](auto& c) {
         // Only the first element, the executable, has to be absolute; later arguments may be
         // anything, even empty.
         c.argv = {"/bin/tool", ""};
       },
       ""},
      {"job", [](auto& c) { c.working_directory = ""; }, directory},
      {"job", [](auto& c) { c.working_directory = "srv"; }, directory},
      {"job", [](auto& c) { c.working_directory = "/no/such/dir"; }, ""},
      {"job", [](auto& c) { c.timeout_seconds = 0; }, limits},
      {"job", [](auto& c) { c.timeout_seconds = 1; }, ""},
      {"job", [](auto& c) { c.timeout_seconds = 3600; }, ""},
      {"job", [](auto& c) { c.timeout_seconds = 3601; }, limits},
      {"job", [](auto& c) { c.max_output_bytes = 0; }, ""},
      {"job", [](auto& c) { c.max_output_bytes = 4194304; }, ""},
      {"job", [](auto& c) { c.max_output_bytes = 4194305; }, limits},
      // Managed Python is not related to the other keys here.
      {"job", [](auto& c) { c.managed_python = true; }, ""},
      // The first failing rule of one entry wins.
      {"sha256", [](auto& c) { c.argv.clear(); }, capability},
      {"job",
       [](auto& c) {
         // The executable rule comes before the working directory rule, and the case after this
         // one puts the directory before the limits.
         c.argv.clear();
         c.working_directory = "x";
       },
       executable},
      {"job",
       [](auto& c) {
         c.working_directory = "x";
         c.timeout_seconds = 0;
       },
       directory},
  };
  for (const auto& c : cases) {
    WorkerConfig config = minimal();
    config::CommandConfig entry = command("/usr/bin/tool");
    c.set(entry);
    // Adds the single entry to a worker that otherwise passes, with the default result limit of
    // 4194304 as the ceiling for its output.
    config.commands[c.name] = entry;
    EXPECT_EQ(validation_failure(config), c.message) << c.name;
  }
}

// A command's output ceiling is not a fixed number but the worker's own max_result_bytes.
TEST(WorkerConfig, CommandOutputCeilingFollowsTheWorkerResultLimit) {
  WorkerConfig config = minimal();
  // Lowering the worker's limit to 1 MiB leaves the command at its default of 4194304 bytes, four
  // times too much, so an entry nobody touched becomes invalid.
  config.max_result_bytes = 1048576;
  config.commands["job"] = command("/usr/bin/tool");
  EXPECT_EQ(validation_failure(config), "invalid command limits");
  // Equal to the worker's limit, which is allowed; only a larger value fails.
  config.commands["job"].max_output_bytes = 1048576;
  EXPECT_EQ(validation_failure(config), "");
}

// With several bad commands, the one whose name sorts first is reported. This keeps the message
// independent of the order in which the file lists them.
TEST(WorkerConfig, CommandsAreCheckedInNameOrder) {
  const struct {
    // The map sorts by byte value whatever the order in the initialiser, and validation follows
    // that order.
    std::map<std::string, config::CommandConfig> commands;
    std::string message;
  } cases[] = {
      {{{"a-job", command("relative")},
        {"b-job",
         [] {
           // Builds a command whose only fault is its timeout, so its message differs from that of
           // the relative path beside it.
           auto c = command("/bin/b");
           c.timeout_seconds = 0;
           return c;
         }()}},
       "fixed command executable must be absolute"},
      {{{"b", command("relative")},
        {"a",
         [] {
           // This entry is written second but named "a", so it is checked first and the limits
           // message wins over the relative path of "b".
           auto c = command("/bin/a");
           c.timeout_seconds = 0;
           return c;
         }()}},
       "invalid command limits"},
      // Upper case sorts before lower case.
      {{{"a", command("relative")}, {"Z", command("/bin/z")}, {"B", command("/bin/b")}},
       "fixed command executable must be absolute"},
      {{{"a", command("/bin/a")}, {"Zz z", command("relative")}}, "invalid command capability"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    WorkerConfig config = minimal();
    config.commands = cases[i].commands;
    EXPECT_EQ(validation_failure(config), cases[i].message) << "case " << i;
  }
}

// The allowlist is checked before the manifest's origin. Sharing an origin means the same scheme,
// host and port as the coordinator, where an explicit 443 equals the HTTPS default. User info and
// even an empty fragment are refused with the same origin message, while a query string is
// accepted.
TEST(WorkerConfig, UpdateRules) {
  const std::string origin = "update URL must use the coordinator origin";
  const std::string allowlist = "running target is not in update allowlist";
  const std::string target(build::kTarget);
  // The running target in capitals, used to show that the allowlist is compared with case
  // respected.
  std::string upper_target = target;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF, which a plain char can hold.
  for (char& ch : upper_target)
    ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  using Set = std::function<void(config::UpdateConfig&)>;
  const struct {
    Set set;
    std::string message;
  } cases[] = {
      {[](auto&) {}, ""},
      {[](auto& u) { u.interval_seconds = 29; }, "update interval must be at least 30s"},
      {[](auto& u) { u.interval_seconds = 30; }, ""},
      {[](auto& u) { u.interval_seconds = UINT64_MAX; }, ""},
      {[](auto& u) { u.allowed_targets = {}; }, allowlist},
      {[](auto& u) { u.allowed_targets = {"riscv64-unknown-none"}; }, allowlist},
      {[&](auto& u) { u.allowed_targets = {upper_target}; }, allowlist},
      {[&](auto& u) {
         // Unknown and repeated entries do no harm as long as the running target is among them.
         u.allowed_targets = {"riscv64-unknown-none", target, target};
       },
       ""},
      // The allowlist comes before the origin check.
      {[](auto& u) {
         u.allowed_targets = {};
         u.manifest_url = "https://elsewhere.example/m.json";
       },
       allowlist},
      {[](auto& u) { u.manifest_url = "https://elsewhere.example/m.json"; }, origin},
      {[](auto& u) { u.manifest_url = "https://coordinator.example:8443/m.json"; }, origin},
      {[](auto& u) { u.manifest_url = "http://coordinator.example/m.json"; }, origin},
      {[](auto& u) { u.manifest_url = "https://user@coordinator.example/m.json"; }, origin},
      {[](auto& u) { u.manifest_url = "https://:secret@coordinator.example/m.json"; }, origin},
      {[](auto& u) { u.manifest_url = "https://coordinator.example/m.json#"; }, origin},
      {[](auto& u) { u.manifest_url = "https://coordinator.example/m.json?channel=beta"; }, ""},
      {[](auto& u) { u.manifest_url = "https://coordinator.example:443/m.json"; }, ""},
      {[](auto& u) { u.manifest_url = "HTTPS://coordinator.example/m.json"; },
       "updates require HTTPS"},
      {[](auto& u) { u.installed_binary = ""; }, "installed_binary must be absolute"},
      {[](auto& u) { u.installed_binary = "bin/velnor-compute"; },
       "installed_binary must be absolute"},
      {[](auto& u) { u.installed_binary = "/no/such/binary"; }, ""},
      {[](auto& u) {
         // The scheme is checked before the binary's path. An empty path alone gives its own
         // message in a case above, so the order decides here.
         u.manifest_url = "HTTPS://coordinator.example/m.json";
         u.installed_binary = "";
       },
       "updates require HTTPS"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    WorkerConfig config = minimal();
    // Creates the record first, because the setter below works directly on the contents of the
    // optional.
    config.updates = updates();
    cases[i].set(*config.updates);
    EXPECT_EQ(validation_failure(config), cases[i].message) << "case " << i;
  }
}

// Two rules combine to rule out updates for a plain HTTP coordinator: the manifest must use HTTPS,
// and it must share the coordinator's origin.
TEST(WorkerConfig, LoopbackCoordinatorCannotHaveUpdates) {
  WorkerConfig config = minimal();
  config.coordinator_url = "http://127.0.0.1:8100/";
  config.allow_loopback_http = true;
  config.updates = updates();
  // Same origin as the coordinator, so only the HTTPS rule can refuse it.
  config.updates->manifest_url = "http://127.0.0.1:8100/manifest.json";
  EXPECT_EQ(validation_failure(config), "updates require HTTPS");
  // Now HTTPS, but the scheme is part of the origin and no longer matches the coordinator's http,
  // although host and port are equal.
  config.updates->manifest_url = "https://127.0.0.1:8100/manifest.json";
  EXPECT_EQ(validation_failure(config), "update URL must use the coordinator origin");
}

// Validation looks only at the form of the path. A file that doesn't exist passes, so reading the
// credential can still fail later.
TEST(WorkerConfig, MongoCredentialPathMustBeAbsolute) {
  const struct {
    std::string path;
    std::string message;
  } cases[] = {
      {"/no/such/mongodb.uri", ""},
      {"mongo/uri", "MongoDB credential path must be absolute"},
      {"", "MongoDB credential path must be absolute"},
  };
  for (const auto& c : cases) {
    WorkerConfig config = minimal();
    config.mongodb = metrics::MongoConfig{c.path};
    EXPECT_EQ(validation_failure(config), c.message) << c.path;
  }
}

// When several rules fail, the first in the fixed order wins.
TEST(WorkerConfig, FirstFailingRuleWins) {
  using Set = std::function<void(WorkerConfig&)>;
  // Most cases break two neighbouring rules, so together they form a chain: desktop, bundled
  // profile, paths, node identity, worker limits, byte limits, coordinator URL, postgres, mongodb,
  // commands, updates. Moving one check in the validator breaks the link on either side of it.
  const struct {
    Set set;
    std::string message;
  } cases[] = {
      {[](auto& c) {
         c.desktop.max_jobs = 0;
         c.bundled_desktop = true;
         c.database = "relative";
       },
       "desktop max_jobs must be 1..8"},
      // A bundled worker that meets the slot and capability conditions but polls every second
      // gets the profile's limits message, not the general one.
      {[](auto& c) {
         // These edits satisfy the slot, capability and byte rules so that the one-second poll is
         // the first thing to fail. One second is inside the general 1..60 but outside the
         // profile's range. The coordinator is not the desktop gateway either, but the profile
         // checks its URL after its limits.
         c.bundled_desktop = true;
         c.desktop.enabled = true;
         c.desktop.max_jobs = 1;
         c.video_processing = false;
         c.max_payload_bytes = 1048576;
         c.poll_seconds = 1;
         c.database = "relative";
       },
       "bundled desktop limits must remain bounded"},
      {[](auto& c) {
         c.database = "relative";
         c.node_id = "";
       },
       "database and token paths must be absolute"},
      {[](auto& c) {
         c.node_id = "";
         c.slots = 0;
       },
       "invalid node identity"},
      {[](auto& c) {
         c.slots = 0;
         c.max_payload_bytes = 0;
       },
       "invalid worker limits"},
      {[](auto& c) {
         c.max_payload_bytes = 0;
         c.coordinator_url = "http://coordinator.example/";
       },
       "invalid payload/result limits"},
      {[](auto& c) {
         // The URL lacks its final slash and the postgres table has no endpoints; the URL is
         // reported because the optional tables are checked after it.
         c.coordinator_url = "https://coordinator.example/api";
         c.postgres = ::postgres::LocalPostgresConfig{};
         c.postgres->endpoints.clear();
       },
       "coordinator URL path must end with slash"},
      {[](auto& c) {
         c.postgres = ::postgres::LocalPostgresConfig{};
         c.postgres->endpoints.clear();
         c.mongodb = metrics::MongoConfig{"relative"};
       },
       "configure 1..8 local PostgreSQL endpoints"},
      {[](auto& c) {
         // The command uses a reserved name, which is refused in its own right, but mongodb comes
         // first.
         c.mongodb = metrics::MongoConfig{"relative"};
         c.commands["sha256"] = command("/bin/x");
       },
       "MongoDB credential path must be absolute"},
      {[](auto& c) {
         c.commands["job"] = command("relative");
         c.updates = updates();
         c.updates->interval_seconds = 0;
       },
       "fixed command executable must be absolute"},
      {[](auto& c) {
         // The same broken update record as in the case before, now alone. It shows that the
         // interval is refused by itself, so the command won there by order.
         c.updates = updates();
         c.updates->interval_seconds = 0;
       },
       "update interval must be at least 30s"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    WorkerConfig config = minimal();
    cases[i].set(config);
    EXPECT_EQ(validation_failure(config), cases[i].message) << "case " << i;
  }
}

// The enabled switch doesn't exempt the table from validation, so an invalid one has to be
// corrected or removed, not just turned off.
TEST(WorkerConfig, PostgresIsCheckedEvenWhenDisabled) {
  WorkerConfig config = minimal();
  config.postgres = ::postgres::LocalPostgresConfig{};
  config.postgres->enabled = false;
  EXPECT_EQ(validation_failure(config), "");
  config.postgres->endpoints.clear();
  EXPECT_EQ(validation_failure(config), "configure 1..8 local PostgreSQL endpoints");
}

// The order is the text jobs, image previews, the configured commands by name, the video kinds,
// then the storage kinds. Switching a group off removes it without moving the others.
TEST(WorkerConfig, CapabilitiesKeepTheirFixedOrder) {
  WorkerConfig config = minimal();
  config.image_previews = false;
  // Added before "alpha" but listed after it, because the commands come out in map order and not
  // in the order they were added.
  config.commands["zeta"] = command("/bin/zeta");
  config.commands["alpha"] = command("/bin/alpha");
  worker::Prepared prepared;
  prepared.media_tools = support::media_tools_stand_in();
  EXPECT_EQ(config.capabilities(prepared),
            (Strings{"sha256", "text_stats", "alpha", "zeta", "media.video-transcode.v1",
                     "media.video-poster.v1"}));

  config.image_previews = true;
  // A capital B sorts ahead of the lower-case names, since the order is by byte value and not
  // alphabetical.
  config.commands["Beta"] = command("/bin/beta");
  config.mongodb = metrics::MongoConfig{"/var/lib/velnor/mongodb.uri"};
  prepared.storage_role_active = true;
  EXPECT_EQ(config.capabilities(prepared),
            (Strings{"sha256", "text_stats", "media.image-preview.v1", "Beta", "alpha", "zeta",
                     "media.video-transcode.v1", "media.video-poster.v1", "metrics.store.v1",
                     "events.store.v1", "events.query.v1"}));
}

// The same configuration can offer different kinds at different times. Each optional group is
// tried with one of its two conditions, then with both, to show that neither is enough alone.
TEST(WorkerConfig, CapabilitiesFollowTheRunTimeState) {
  const Strings base = {"sha256", "text_stats", "media.image-preview.v1"};
  const Strings video = {"media.video-transcode.v1", "media.video-poster.v1"};
  const Strings storage = {"metrics.store.v1", "events.store.v1", "events.query.v1"};
  // Joins the groups in the order given, so the expected lists also pin where each group stands.
  const auto concat = [](std::initializer_list<Strings> parts) {
    Strings out;
    for (const Strings& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
  };
  using Set = std::function<void(WorkerConfig&, worker::Prepared&)>;
  const struct {
    Set set;
    Strings expected;
  } cases[] = {
      {[](auto&, auto&) {}, base},
      // Video kinds need both the switch and prepared tools.
      {[](auto&, auto& p) { p.media_tools = support::media_tools_stand_in(); },
       concat({base, video})},
      {[](auto& c, auto& p) {
         p.media_tools = support::media_tools_stand_in();
         c.video_processing = false;
       },
       base},
      // Storage kinds need both the table and the active role.
      {[](auto&, auto& p) { p.storage_role_active = true; }, base},
      {[](auto& c, auto&) { c.mongodb = metrics::MongoConfig{"/m"}; }, base},
      {[](auto& c, auto& p) {
         c.mongodb = metrics::MongoConfig{"/m"};
         p.storage_role_active = true;
       },
       concat({base, storage})},
      // A managed Python command is offered only while ready; an unmanaged one always.
      {[](auto& c, auto&) {
         c.commands["py"] = command("/srv/py/.venv/bin/python");
         c.commands["py"].managed_python = true;
       },
       base},
      {[](auto& c, auto& p) {
         c.commands["py"] = command("/srv/py/.venv/bin/python");
         c.commands["py"].managed_python = true;
         // Readiness is recorded under the command's name, the same key as in the commands map, so
         // the two spellings have to agree.
         p.python_ready.insert("py");
       },
       concat({base, {"py"}})},
      {[](auto& c, auto&) { c.commands["plain"] = command("/bin/plain"); },
       concat({base, {"plain"}})},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    WorkerConfig config = minimal();
    // Empty run-time state for each case, so readiness or tools set by one can't make a later one
    // pass.
    worker::Prepared prepared;
    cases[i].set(config, prepared);
    EXPECT_EQ(config.capabilities(prepared), cases[i].expected) << "case " << i;
  }

  // The list follows changes to the prepared state.
  WorkerConfig config = minimal();
  // The rest reuses one configuration and changes only the run-time state between calls. The list
  // must be worked out afresh each time, because a cached one would still offer "py" after its
  // readiness is withdrawn.
  config.commands["py"] = command("/srv/py/.venv/bin/python");
  config.commands["py"].managed_python = true;
  worker::Prepared prepared;
  prepared.python_ready.insert("py");
  EXPECT_EQ(config.capabilities(prepared), concat({base, {"py"}}));
  prepared.python_ready.erase("py");
  EXPECT_EQ(config.capabilities(prepared), base);
}

// The bundled flag cuts the list down even when the command, the storage role and the tools are
// all in place. The record is deliberately not validated here, since the profile would refuse this
// combination; the list is restricted on its own account.
TEST(WorkerConfig, BundledDesktopOffersOnlyTheTextJobsAndPreviews) {
  WorkerConfig config = minimal();
  config.bundled_desktop = true;
  config.commands["job"] = command("/bin/job");
  config.mongodb = metrics::MongoConfig{"/m"};
  worker::Prepared prepared;
  prepared.media_tools = support::media_tools_stand_in();
  prepared.storage_role_active = true;
  EXPECT_EQ(config.capabilities(prepared),
            (Strings{"sha256", "text_stats", "media.image-preview.v1"}));
  // The preview switch still counts for a bundled worker, so the shortest list holds the two text
  // jobs alone.
  config.image_previews = false;
  EXPECT_EQ(config.capabilities(prepared), (Strings{"sha256", "text_stats"}));
}

TEST(WorkerConfig, RunTimeStateIsNeverWritten) {
  // The records cannot carry it: it lives in worker::Prepared.
  static_assert(!has_media_tools<WorkerConfig>);
  // Checked at compile time: adding such a member to a configuration record stops the build of
  // this test.
  static_assert(!has_storage_role_active<WorkerConfig>);
  static_assert(!has_python_ready<config::CommandConfig>);
  WorkerConfig config = minimal();
  config.commands["job"] = command("/bin/job");
  // The text is searched for the bare names, so it would also catch one written at a deeper level,
  // such as inside the command entry added above.
  const std::string text = json::to_text(config);
  EXPECT_EQ(text.find("media_tools"), std::string::npos);
  EXPECT_EQ(text.find("storage_role_active"), std::string::npos);
  EXPECT_EQ(text.find("python_ready"), std::string::npos);
  const auto again = json::from_text<WorkerConfig>(text);
  // Compares the two texts and not the records: writing, reading back and writing again must give
  // exactly the same output. A field lost or altered on reading would show up as a difference.
  EXPECT_EQ(json::to_text(again), text);
}

}  // namespace
