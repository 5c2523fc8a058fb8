/*
 * Pins down how coordinator settings are read from TOML and which resulting records are accepted.
 * Work happens in two stages: from_toml turns text into a CoordinatorConfig or refuses it with a
 * decoding message, and validation then checks the record's ranges, paths, ids and
 * cross-references. The helpers decode_failure and validation_failure return the message of the
 * stage they exercise, with an empty string meaning success, so tables can hold plain expected
 * text. Tests of limits, paths, ids and ownership build a fresh minimal() record, break it in
 * memory and validate it without going through TOML again.
 */
#include "coordinator/coordinator_config.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "core/build_constants.hpp"
#include "core/config_file.hpp"
#include "support/config_helpers.hpp"

namespace {

using config::CoordinatorConfig;
using config_tests::decode_failure;
using config_tests::validation_failure;

// Holds just the required keys. It ends inside the [nodes] table, so text appended here would
// become a node entry rather than a top-level setting; tests that need another top-level key cut
// the string before that header first.
constexpr std::string_view kMinimal = R"(
database = "/var/lib/velnor/coordinator.sqlite3"
producer_token_file = "/etc/velnor/producer.token"
observer_token_file = "/etc/velnor/observer.token"
[nodes]
)";

// Decodes anew on each call, so a caller may alter its copy without affecting another case. The
// first test proves the result validates, which is what lets later tests blame a failure on their
// own change.
CoordinatorConfig minimal() { return config::from_toml<CoordinatorConfig>(kMinimal); }

// The token path is absolute on purpose: the path rule runs before the node rules, so a relative
// one here would hide the id or capability message a case is after.
config::NodeAccess node_with(std::vector<std::string> capabilities) {
  return {"/etc/velnor/node.token", std::move(capabilities)};
}

std::string repeat(char ch, std::size_t count) { return std::string(count, ch); }

// Guards the defaults both as values and as a set that must agree with itself: retention 604800 is
// not below the lease of 180, and the 268435456-byte queue holds a payload of 31457280. Changing
// one default can break the final check through such a pair.
TEST(CoordinatorConfig, MinimalFileTakesEveryDefaultAndPasses) {
  const CoordinatorConfig config = minimal();
  EXPECT_EQ(config.bind.to_string(), "127.0.0.1:8100");
  EXPECT_EQ(config.bind, config::kDefaultBind);
  // Optional keys stay unset instead of becoming empty values. For the two node lists the
  // difference matters, since an unset list admits every node and an empty one admits none.
  EXPECT_FALSE(config.worker_ip_proxy_token_file);
  EXPECT_FALSE(config.postgres_vault_key_file);
  EXPECT_FALSE(config.metrics_storage_node);
  EXPECT_FALSE(config.image_preview_nodes);
  EXPECT_FALSE(config.video_processing_nodes);
  EXPECT_TRUE(config.nodes.empty());
  // Sizes are in bytes and times in seconds: 31457280 is 30 * 1024 * 1024, 4194304 is 4 * 1024 *
  // 1024, 268435456 is 256 * 1024 * 1024, and 604800 is 7 * 86400.
  EXPECT_EQ(config.max_payload_bytes, 31457280u);
  EXPECT_EQ(config.max_result_bytes, 4194304u);
  EXPECT_EQ(config.lease_seconds, 180u);
  EXPECT_EQ(config.max_attempts, 3u);
  EXPECT_EQ(config.max_queued_jobs, 1000u);
  EXPECT_EQ(config.retention_seconds, 604800u);
  EXPECT_EQ(config.max_queue_bytes, 268435456u);
  EXPECT_EQ(config.max_retained_result_bytes, 268435456u);
  EXPECT_EQ(config.max_retained_jobs, 1000u);
  EXPECT_EQ(validation_failure(config), "");
}

// Looks at decoding alone. The record would not pass validation, because the preview list names
// "b" twice, so no validation call belongs here.
TEST(CoordinatorConfig, FullFileDecodesNodesInIdOrderAndListsAsWritten) {
  const auto config = config::from_toml<CoordinatorConfig>(R"(
bind = "[::1]:9000"
database = "/db"
producer_token_file = "/p"
observer_token_file = "/o"
worker_ip_proxy_token_file = "/proxy"
postgres_vault_key_file = "/vault"
image_preview_nodes = ["b", "a", "b"]
video_processing_nodes = []
lease_seconds = 60
[nodes.b]
token_file = "/b"
capabilities = ["sha256", "sha256"]
[nodes.a]
token_file = "/a"
capabilities = ["x"]
)");
  EXPECT_EQ(config.bind.to_string(), "[::1]:9000");
  EXPECT_EQ(config.worker_ip_proxy_token_file, std::filesystem::path("/proxy"));
  EXPECT_EQ(config.postgres_vault_key_file, std::filesystem::path("/vault"));
  // Order and repeats survive decoding. Validation depends on this: if decoding dropped the second
  // "b", the uniqueness rule would have nothing to reject.
  EXPECT_EQ(*config.image_preview_nodes, (std::vector<std::string>{"b", "a", "b"}));
  // A fatal check, because the next line dereferences the optional.
  ASSERT_TRUE(config.video_processing_nodes);
  EXPECT_TRUE(config.video_processing_nodes->empty());
  ASSERT_EQ(config.nodes.size(), 2u);
  // The file lists b before a, yet a comes first, as the nodes are keyed in id order. Which node
  // error gets reported first rests on this ordering.
  EXPECT_EQ(config.nodes.begin()->first, "a");
  // Repeated capabilities are kept as well, and unlike repeated destinations they are also valid.
  EXPECT_EQ(config.nodes.at("b").capabilities, (std::vector<std::string>{"sha256", "sha256"}));
  EXPECT_EQ(config.lease_seconds, 60u);
}

TEST(CoordinatorConfig, DecodingRefusals) {
  // Leaves out nodes so that each row supplies its own form of it, and ends in a newline so
  // appended text starts a new line. Position matters in TOML: a key added after [nodes.a] belongs
  // to that node, which is why the stray token key is reported against the node's two fields.
  const std::string base = R"(
database = "/db"
producer_token_file = "/p"
observer_token_file = "/o"
)";
  // A node may also be written as an array in field order, path then capabilities, and must then
  // have exactly two elements: lengths 1 and 3 are refused. Integers are checked here only against
  // the width of their type, so max_attempts = 4294967295, the largest u32, decodes even though
  // validation stops at 10, while 4294967296 does not.
  const struct {
    std::string toml;
    // Compared as a whole, so wording and backquotes count; empty means the text must decode.
    std::string message;
  } cases[] = {
      {base + "nodes = {}", ""},
      // Required keys are reported in declaration order.
      {R"(producer_token_file = "/p")", "missing field `database`"},
      {R"(database = "/db")", "missing field `producer_token_file`"},
      {base, "missing field `nodes`"},
      {base + "[nodes.a]\ncapabilities = []", "missing field `token_file`"},
      {base + "[nodes.a]\n", "missing field `token_file`"},
      {base + "[nodes.a]\ntoken_file = \"/a\"", "missing field `capabilities`"},
      // Undeclared keys list every declared name in declaration order.
      {base + "lease = 1\nnodes = {}",
       "unknown field `lease`, expected one of `bind`, `database`, `producer_token_file`, "
       "`observer_token_file`, `worker_ip_proxy_token_file`, `postgres_vault_key_file`, "
       "`metrics_storage_node`, `image_preview_nodes`, `video_processing_nodes`, `nodes`, "
       "`max_payload_bytes`, `max_result_bytes`, `lease_seconds`, `max_attempts`, "
       "`max_queued_jobs`, `retention_seconds`, `max_queue_bytes`, "
       "`max_retained_result_bytes`, `max_retained_jobs`"},
      {base + "[nodes.a]\ntoken_file = \"/a\"\ncapabilities = []\ntoken = \"x\"",
       "unknown field `token`, expected `token_file` or `capabilities`"},
      // Types and widths.
      {base + "nodes = \"a\"", "invalid type: string \"a\", expected a map"},
      {base + "nodes = { a = 5 }", "invalid type: integer `5`, expected struct NodeAccess"},
      {base + "nodes = { a = [\"/a\"] }",
       "invalid length 1, expected struct NodeAccess with 2 elements"},
      {base + "nodes = { a = [\"/a\", [\"x\"]] }", ""},
      {base + "nodes = { a = [\"/a\", [\"x\"], 1] }",
       "invalid length 3, expected struct NodeAccess with 2 elements"},
      {base + "nodes = { a = { token_file = 5, capabilities = [] } }",
       "invalid type: integer `5`, expected path string"},
      {base + "nodes = {}\nmax_attempts = -1", "invalid value: integer `-1`, expected u32"},
      {base + "nodes = {}\nmax_attempts = 4294967296",
       "invalid value: integer `4294967296`, expected u32"},
      {base + "nodes = {}\nmax_attempts = 4294967295", ""},
      {base + "nodes = {}\nmax_queued_jobs = -1", "invalid value: integer `-1`, expected u32"},
      {base + "nodes = {}\nmax_retained_jobs = -1", "invalid value: integer `-1`, expected u32"},
      {base + "nodes = {}\nlease_seconds = -1", "invalid value: integer `-1`, expected u64"},
      {base + "nodes = {}\nretention_seconds = -1", "invalid value: integer `-1`, expected u64"},
      {base + "nodes = {}\nmax_payload_bytes = -1", "invalid value: integer `-1`, expected usize"},
      {base + "nodes = {}\nmax_result_bytes = -1", "invalid value: integer `-1`, expected usize"},
      {base + "nodes = {}\nmax_queue_bytes = -1", "invalid value: integer `-1`, expected usize"},
      {base + "nodes = {}\nmax_retained_result_bytes = -1",
       "invalid value: integer `-1`, expected usize"},
      {base + "nodes = {}\nimage_preview_nodes = \"a\"",
       "invalid type: string \"a\", expected a sequence"},
      {base + "nodes = {}\nbind = 8100", "invalid type: integer `8100`, expected socket address"},
      {base + "nodes = {}\nbind = \"localhost:8100\"", "invalid socket address syntax"},
  };
  // The TOML text is printed on a mismatch, since many rows share the same message.
  for (const auto& c : cases) {
    EXPECT_EQ(decode_failure<CoordinatorConfig>(c.toml), c.message) << c.toml;
  }
}

// Separates two kinds of refusal: text that is not an address literal fails while decoding, and a
// well-formed address outside loopback fails in validation. Host names are never resolved, so even
// localhost is a syntax error.
TEST(CoordinatorConfig, BindIsAnAddressLiteralThatMustBeLoopback) {
  const struct {
    std::string_view bind;
    std::string_view outcome;  // "decode" fails decoding, else the validation message
  } cases[] = {
      {"127.0.0.1:8100", ""},
      {"127.1.2.3:9000", ""},
      {"127.255.255.255:1", ""},
      {"[::1]:8100", ""},
      {"[0:0:0:0:0:0:0:1]:08100", ""},
      {"0.0.0.0:8100", "coordinator bind must be loopback; terminate HTTPS at nginx"},
      {"128.0.0.1:8100", "coordinator bind must be loopback; terminate HTTPS at nginx"},
      {"[::ffff:127.0.0.1]:8100", "coordinator bind must be loopback; terminate HTTPS at nginx"},
      {"[::]:8100", "coordinator bind must be loopback; terminate HTTPS at nginx"},
      {"localhost:8100", "decode"},
      {"127.0.0.1", "decode"},
      {"127.0.0.1:", "decode"},
      {"127.0.0.1:65536", "decode"},
      {"127.0.0.1:-1", "decode"},
      {"127.0.0.01:8100", "decode"},
      {"127.0.1:8100", "decode"},
      {"::1:8100", "decode"},
      {"[::1]", "decode"},
      {"[::1]8100", "decode"},
      {"[127.0.0.1]:8100", "decode"},
      {" 127.0.0.1:8100", "decode"},
  };
  for (const auto& c : cases) {
    // Cuts the sample before its [nodes] header so that bind lands at the top level; after the
    // header it would be read as a node called bind. The required nodes key is then put back as an
    // inline empty table.
    const std::string toml = std::string(kMinimal.substr(0, kMinimal.find("[nodes]"))) +
                             "bind = \"" + std::string(c.bind) + "\"\nnodes = {}\n";
    if (c.outcome == "decode") {
      EXPECT_EQ(decode_failure<CoordinatorConfig>(toml), "invalid socket address syntax") << c.bind;
      // These texts yield no record, so there is nothing to validate.
      continue;
    }
    const auto config = config::from_toml<CoordinatorConfig>(toml);
    EXPECT_EQ(validation_failure(config), c.outcome) << c.bind;
  }
  // Printing gives a normal form rather than the original text: the zero groups collapse to ::1
  // and port 08100 becomes 8100.
  EXPECT_EQ(config::SocketAddress::parse("[0:0:0:0:0:0:0:1]:08100")->to_string(), "[::1]:8100");
  EXPECT_EQ(config::SocketAddress::parse("127.1.2.3:9000")->host(), "127.1.2.3");
}

// Each case changes one key of a passing record; the bounds are checked at min-1, min, max, max+1.
TEST(CoordinatorConfig, LimitBounds) {
  using Set = std::function<void(CoordinatorConfig&)>;
  // Each of these messages covers several limits, so the text alone does not tell which field was
  // refused. Changing one key per case is what ties the message to a field.
  const std::string retention = "invalid queue retention limits";
  const std::string payload = "invalid payload/result limits";
  const std::string aggregate = "invalid aggregate storage bounds";
  // The relative limits work out against the defaults: retention equal to the lease (180) passes
  // and 179 fails; a queue of 31457280 bytes, one full payload, passes and 31457279 fails;
  // retained results need at least 4194304. The largest payload, 67108864, and the largest result,
  // 16777216, stay under the default 268435456 totals, so those rows do not trip the aggregate
  // rule.
  const struct {
    Set set;
    std::string message;
  } cases[] = {
      {[](auto& c) { c.lease_seconds = 29; }, "lease_seconds must be 30..3600"},
      {[](auto& c) { c.lease_seconds = 30; }, ""},
      {[](auto& c) { c.lease_seconds = 3600; }, ""},
      {[](auto& c) { c.lease_seconds = 3601; }, "lease_seconds must be 30..3600"},
      {[](auto& c) { c.max_attempts = 0; }, "max_attempts must be 1..10"},
      {[](auto& c) { c.max_attempts = 1; }, ""},
      {[](auto& c) { c.max_attempts = 10; }, ""},
      {[](auto& c) { c.max_attempts = 11; }, "max_attempts must be 1..10"},
      {[](auto& c) { c.max_queued_jobs = 0; }, retention},
      {[](auto& c) { c.max_queued_jobs = 1; }, ""},
      {[](auto& c) { c.retention_seconds = c.lease_seconds; }, ""},
      {[](auto& c) { c.retention_seconds = c.lease_seconds - 1; }, retention},
      {[](auto& c) { c.max_payload_bytes = 1023; }, payload},
      {[](auto& c) { c.max_payload_bytes = 1024; }, ""},
      {[](auto& c) { c.max_payload_bytes = 67108864; }, ""},
      {[](auto& c) { c.max_payload_bytes = 67108865; }, payload},
      {[](auto& c) { c.max_result_bytes = 1023; }, payload},
      {[](auto& c) { c.max_result_bytes = 1024; }, ""},
      {[](auto& c) { c.max_result_bytes = 16777216; }, ""},
      {[](auto& c) { c.max_result_bytes = 16777217; }, payload},
      {[](auto& c) { c.max_queue_bytes = c.max_payload_bytes; }, ""},
      {[](auto& c) { c.max_queue_bytes = c.max_payload_bytes - 1; }, aggregate},
      {[](auto& c) { c.max_retained_result_bytes = c.max_result_bytes; }, ""},
      {[](auto& c) { c.max_retained_result_bytes = c.max_result_bytes - 1; }, aggregate},
      {[](auto& c) { c.max_retained_jobs = 0; }, aggregate},
      {[](auto& c) { c.max_retained_jobs = 1; }, ""},
      {[](auto& c) { c.max_retained_jobs = 100000; }, ""},
      {[](auto& c) { c.max_retained_jobs = 100001; }, aggregate},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Rebuilt for every case, otherwise the first bad value would stay in place and fail all the
    // rows after it.
    CoordinatorConfig config = minimal();
    cases[i].set(config);
    // The setter cannot be printed, so the index is the way back to the failing row.
    EXPECT_EQ(validation_failure(config), cases[i].message) << "case " << i;
  }
}

// The rule covers required paths, optional paths once set, and the token path of each node, all
// under one message. An optional path set to the empty string is refused, whereas an unset one is
// fine. A leading ~ is not expanded, so it counts as relative.
TEST(CoordinatorConfig, PathsMustBeAbsoluteText) {
  using Set = std::function<void(CoordinatorConfig&)>;
  const Set cases[] = {
      [](auto& c) { c.database = "coordinator.sqlite3"; },
      [](auto& c) { c.database = ""; },
      [](auto& c) { c.producer_token_file = "./producer.token"; },
      [](auto& c) { c.observer_token_file = "~/observer.token"; },
      [](auto& c) { c.worker_ip_proxy_token_file = ""; },
      [](auto& c) { c.postgres_vault_key_file = "vault.key"; },
      [](auto& c) {
        // Fills token path and capabilities in that order. The id and capability are valid,
        // leaving the relative path as the only fault.
        c.nodes["a"] = {"a.token", {"sha256"}};
      },
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    CoordinatorConfig config = minimal();
    cases[i](config);
    EXPECT_EQ(validation_failure(config), "database and token paths must be absolute") << i;
  }
  // The check is on the text only: a path need not exist, and . or .. segments are accepted as
  // long as the path starts at the root.
  CoordinatorConfig config = minimal();
  config.worker_ip_proxy_token_file = "/does/not/exist";
  config.database = "/../x/./y";
  EXPECT_EQ(validation_failure(config), "");
}

TEST(CoordinatorConfig, NodeIdsAndCapabilities) {
  // 78 letters plus the two punctuation characters make exactly 80, the longest id allowed, and
  // show that a dot and a hyphen are accepted. The next row adds one character and is refused.
  const std::string id80 = repeat('n', 78) + ".-";
  const struct {
    std::string id;
    // Number of copies of the capability given to the node. From 1 to 32 is accepted, and since
    // the copies are identical, the row with 32 also shows that repeats are allowed.
    std::size_t count;
    // Only the form is checked, at 1 to 80 characters without a space. An unfamiliar name such as
    // not.a.known_kind-v9 passes, so new kinds need no change to the validator.
    std::string capability;
    std::string message;
  } cases[] = {
      {id80, 1, "sha256", ""},
      {id80 + "_", 1, "sha256", "invalid node id"},
      {"", 1, "sha256", "invalid node id"},
      {"node a", 1, "sha256", "invalid node id"},
      {"node/a", 1, "sha256", "invalid node id"},
      {"n\xc3\xa9", 1, "sha256", "invalid node id"},
      {"node-a", 0, "sha256", "invalid node capabilities"},
      {"node-a", 32, "sha256", ""},
      {"node-a", 33, "sha256", "invalid node capabilities"},
      {"node-a", 1, repeat('k', 80), ""},
      {"node-a", 1, repeat('k', 81), "invalid capability"},
      {"node-a", 1, "", "invalid capability"},
      {"node-a", 1, "media video", "invalid capability"},
      {"node-a", 1, "not.a.known_kind-v9", ""},
  };
  for (const auto& c : cases) {
    CoordinatorConfig config = minimal();
    // Goes through operator[], which creates the entry even for an empty id, so that key does
    // reach validation.
    config.nodes[c.id] = node_with(std::vector<std::string>(c.count, c.capability));
    EXPECT_EQ(validation_failure(config), c.message) << c.id << " " << c.capability;
  }
}

// When several rules fail, the first in the fixed order wins.
TEST(CoordinatorConfig, FirstFailingRuleWins) {
  using Set = std::function<void(CoordinatorConfig&)>;
  // Breaks rules from several stages at once. It serves as a row of its own, where the path
  // message must win, and as the base of the node count row, where the count must win over the
  // path.
  const auto everything_wrong = [](CoordinatorConfig& c) {
    c.database = "relative";
    c.bind = *config::SocketAddress::parse("0.0.0.0:1");
    c.lease_seconds = 1;
    c.max_attempts = 0;
    c.max_payload_bytes = 0;
    c.nodes["bad id"] = {"relative", {}};
  };
  // Most rows break two neighbouring rules and expect the earlier one, so together they fix the
  // order: node count, paths, bind, lease, attempts, queue and retention, payload and result,
  // aggregate, nodes, previews, videos, storage node, metrics. Moving a check in the validator
  // changes which message users see and fails the row for that pair.
  const struct {
    Set set;
    std::string message;
  } cases[] = {
      {[&](auto& c) {
         everything_wrong(c);
         // Together with the "bad id" entry already added, the 128 new nodes make 129, one over
         // the limit.
         for (int i = 0; i < 128; ++i) c.nodes["node-" + std::to_string(i)] = node_with({"x"});
       },
       "coordinator supports at most 128 enrolled nodes"},
      {everything_wrong, "database and token paths must be absolute"},
      // A relative node token file is reported before an invalid node id.
      {[](auto& c) {
         // Token paths of all nodes are checked in an earlier pass than ids, so the path message
         // wins although both faults are on the same node.
         c.nodes["bad id"] = {"relative", {}};
       },
       "database and token paths must be absolute"},
      {[](auto& c) {
         // A private network address is still not loopback.
         c.bind = *config::SocketAddress::parse("10.0.0.1:80");
         c.lease_seconds = 1;
       },
       "coordinator bind must be loopback; terminate HTTPS at nginx"},
      {[](auto& c) {
         c.lease_seconds = 1;
         c.max_attempts = 0;
       },
       "lease_seconds must be 30..3600"},
      {[](auto& c) {
         c.max_attempts = 0;
         c.max_queued_jobs = 0;
       },
       "max_attempts must be 1..10"},
      {[](auto& c) {
         c.max_queued_jobs = 0;
         c.max_payload_bytes = 0;
       },
       "invalid queue retention limits"},
      {[](auto& c) {
         c.max_payload_bytes = 0;
         c.max_retained_jobs = 0;
       },
       "invalid payload/result limits"},
      {[](auto& c) {
         c.max_retained_jobs = 0;
         c.nodes["bad id"] = node_with({"x"});
       },
       "invalid aggregate storage bounds"},
      // The node first in id order decides which of the three node messages is reported.
      {[](auto& c) {
         // The nodes are visited by id, and "a" sorts before "b c", so the capability fault on the
         // first is found before the bad id of the second. Messages are not ranked by kind across
         // nodes.
         c.nodes["a"] = node_with({"bad capability"});
         c.nodes["b c"] = node_with({"x"});
       },
       "invalid capability"},
      {[](auto& c) {
         c.nodes["a b"] = node_with({"x"});
         c.nodes["c"] = node_with({});
       },
       "invalid node id"},
      {[](auto& c) {
         // Ids sort by character code, where upper case comes before lower case: "B" is visited
         // before "a b", so its empty capability list is reported.
         c.nodes["B"] = node_with({});
         c.nodes["a b"] = node_with({"x"});
       },
       "invalid node capabilities"},
      {[](auto& c) {
         c.nodes["a"] = node_with({"x"});
         c.image_preview_nodes = {{"missing"}};
         c.video_processing_nodes = {{"missing"}};
       },
       "image preview destinations must be unique enrolled nodes with the native capability"},
      {[](auto& c) {
         c.nodes["a"] = node_with({"x"});
         c.video_processing_nodes = {{"missing"}};
         c.metrics_storage_node = "missing";
       },
       "video destinations must be unique enrolled nodes with both media capabilities"},
      {[](auto& c) {
         // Node a also breaks the metrics and event history rules here, but the unenrolled storage
         // node is reported before either.
         c.nodes["a"] = node_with({"metrics.store.v1", "events.query.v1"});
         c.metrics_storage_node = "missing";
       },
       "metrics storage node must be enrolled with the storage capability"},
      {[](auto& c) {
         // With no storage node named, both the metrics capability and the event capability are
         // out of place; the metrics rule is the one checked first.
         c.nodes["a"] = node_with({"metrics.store.v1", "events.query.v1"});
       },
       "only the delegated node may store metrics"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    CoordinatorConfig config = minimal();
    cases[i].set(config);
    EXPECT_EQ(validation_failure(config), cases[i].message) << "case " << i;
  }
}

TEST(CoordinatorConfig, MediaDestinations) {
  const std::string preview = "media.image-preview.v1";
  const std::string transcode = "media.video-transcode.v1";
  const std::string poster = "media.video-poster.v1";
  // One message stands for a repeated, unenrolled or incapable destination alike, so the rows
  // below tell these causes apart by their input.
  const std::string preview_refused =
      "image preview destinations must be unique enrolled nodes with the native capability";
  const std::string video_refused =
      "video destinations must be unique enrolled nodes with both media capabilities";
  using List = std::optional<std::vector<std::string>>;
  const struct {
    // Unset and present but empty are separate inputs, and both are valid. The in_place form
    // builds a present, empty list, while nullopt leaves the key out.
    List previews;
    List videos;
    std::string message;
  } cases[] = {
      {std::nullopt, std::nullopt, ""},
      {List(std::in_place), List(std::in_place), ""},
      {List{{"a"}}, std::nullopt, ""},
      {List{{"a", "a"}}, std::nullopt, preview_refused},
      {List{{"b"}}, std::nullopt, preview_refused},        // enrolled without the capability
      {List{{"missing"}}, std::nullopt, preview_refused},  // not enrolled
      {List{{"A"}}, std::nullopt, preview_refused},        // ids compare exactly
      {List{std::vector<std::string>(129, "a")}, std::nullopt, preview_refused},
      {std::nullopt, List{{"b"}}, ""},
      {std::nullopt, List{{"a"}}, video_refused},  // only one of the two video kinds
      {std::nullopt, List{{"b", "b"}}, video_refused},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    CoordinatorConfig config = minimal();
    // The two nodes are chosen so that each fits just one list: a has the preview kind but lacks
    // the poster kind, and b has both video kinds but no preview. Transcode alone is not enough
    // for a video destination.
    config.nodes["a"] = node_with({preview, transcode});
    config.nodes["b"] = node_with({transcode, poster});
    config.image_preview_nodes = cases[i].previews;
    config.video_processing_nodes = cases[i].videos;
    EXPECT_EQ(validation_failure(config), cases[i].message) << "case " << i;
  }

  // A non-empty list with no node enrolled at all fails too.
  CoordinatorConfig config = minimal();
  config.image_preview_nodes = {{"a"}};
  EXPECT_EQ(validation_failure(config), preview_refused);
}

// Both queries look only at their list and not at enrolment: no node is enrolled here, yet
// "anything" is allowed while the list is unset. Callers get the enrolment guarantee from
// validation, not from these methods.
TEST(CoordinatorConfig, AbsentListAllowsEveryNodeAndEmptyListNone) {
  CoordinatorConfig config = minimal();
  EXPECT_TRUE(config.allows_image_preview_node("anything"));
  EXPECT_TRUE(config.allows_video_node("anything"));

  // From here the lists are present, so membership decides, by exact and case-sensitive
  // comparison. An empty list refuses every id asked about, including the empty one.
  config.image_preview_nodes = std::vector<std::string>{};
  config.video_processing_nodes = std::vector<std::string>{"b", "a"};
  EXPECT_FALSE(config.allows_image_preview_node("a"));
  EXPECT_FALSE(config.allows_image_preview_node(""));
  EXPECT_TRUE(config.allows_video_node("a"));
  EXPECT_TRUE(config.allows_video_node("b"));
  EXPECT_FALSE(config.allows_video_node("c"));
  EXPECT_FALSE(config.allows_video_node("A"));

  // Read from a file: an empty list stays distinct from an absent key.
  const std::string toml = std::string(kMinimal.substr(0, kMinimal.find("[nodes]"))) +
                           "image_preview_nodes = []\nnodes = {}\n";
  // Passes validation with no nodes enrolled, since an empty list names no destination that could
  // be missing.
  const auto decoded = config::from_toml<CoordinatorConfig>(toml);
  EXPECT_EQ(validation_failure(decoded), "");
  EXPECT_FALSE(decoded.allows_image_preview_node("a"));
  EXPECT_TRUE(decoded.allows_video_node("a"));
}

// Metrics storage is allowed only on the node named by metrics_storage_node, which must itself
// have that capability. Event capabilities ask for more: the node must be the build's designated
// one and also be the chosen storage node, so the designated node is refused them when storage is
// unset or given to a.
TEST(CoordinatorConfig, MetricsAndEventHistoryBelongToTheDesignatedNode) {
  // The rows use "a" as an ordinary node, so the build constant must not be "a"; otherwise the
  // same setup would be expected both to fail and to pass.
  const std::string designated(build::kDesignatedStorageNode);
  const std::string metrics = "metrics.store.v1";
  const std::string delegated = "only the delegated node may store metrics";
  const std::string unenrolled =
      "metrics storage node must be enrolled with the storage capability";
  const std::string history =
      "event history capabilities require the designated Orvek metrics node";
  using Nodes = std::map<std::string, std::vector<std::string>>;
  const struct {
    std::optional<std::string> storage_node;
    Nodes nodes;
    std::string message;
  } cases[] = {
      {std::nullopt, {{"a", {"sha256"}}}, ""},
      {std::nullopt, {{"a", {metrics}}}, delegated},
      {"a", {{"a", {metrics}}}, ""},
      {"a", {{"a", {"sha256"}}}, unenrolled},
      {"missing", {{"a", {"sha256"}}}, unenrolled},
      {"a", {{"a", {metrics}}, {"b", {metrics}}}, delegated},
      {"a", {{"a", {metrics}}, {"b", {"events.query.v1"}}}, history},
      {"a", {{"a", {metrics, "events.store.v1"}}}, history},
      {std::nullopt, {{designated, {"events.query.v1"}}}, history},
      {"a", {{"a", {metrics}}, {designated, {"events.store.v1"}}}, history},
      {designated, {{designated, {metrics, "events.store.v1", "events.query.v1"}}}, ""},
      {designated, {{designated, {metrics}}, {"a", {"events.store.v1"}}}, history},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    CoordinatorConfig config = minimal();
    config.metrics_storage_node = cases[i].storage_node;
    // Ids, token paths and capability names are all well formed, so the earlier node rules pass
    // and only the ownership rules decide the outcome.
    for (const auto& [id, capabilities] : cases[i].nodes)
      config.nodes[id] = node_with(capabilities);
    EXPECT_EQ(validation_failure(config), cases[i].message) << "case " << i;
  }
}

}  // namespace
