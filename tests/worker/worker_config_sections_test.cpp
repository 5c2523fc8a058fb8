// The tables of worker.toml owned by their own records: desktop, postgres, mongodb, and the
// bundled desktop profile.
#include <gtest/gtest.h>

#include <functional>

#include "core/build_constants.hpp"
#include "core/config_file.hpp"
#include "storage/postgres_config.hpp"
#include "support/config_helpers.hpp"
#include "core/mongo_config.hpp"
#include "worker/desktop_config.hpp"
#include "worker/desktop_local_profile.hpp"
#include "worker/prepared.hpp"
#include "worker/worker_config.hpp"

namespace {

using config_tests::decode_failure;
using config_tests::validation_failure;
using postgres::LocalEndpoint;
using postgres::LocalPostgresConfig;
using worker_desktop::DesktopConfig;

// The five keys that a worker record can't be decoded without, with an empty label to show that
// present but empty is enough. The text ends in a newline and opens no table, so a test can append
// either a top-level key such as "desktop = []" or a table header such as "[desktop]". A header
// added here would swallow keys appended after it.
constexpr std::string_view kWorker = R"(
node_id = "node-a"
label = ""
coordinator_url = "https://coordinator.example/"
token_file = "/etc/velnor/worker.token"
database = "/var/lib/velnor/worker.sqlite3"
)";

// --- desktop ---

void expect_desktop_defaults(const DesktopConfig& desktop) {
  // These are non-fatal expectations, so one run reports each default that differs instead of
  // stopping at the first.
  EXPECT_FALSE(desktop.enabled);
  EXPECT_EQ(desktop.max_jobs, 8u);
  EXPECT_EQ(desktop.max_cpu_threads, 1u);
  EXPECT_EQ(desktop.cpu_pause_percent, 60);
  EXPECT_EQ(desktop.memory_pause_percent, 85);
  EXPECT_EQ(desktop.gpu_pause_percent, 70);
  EXPECT_EQ(desktop.gpu_memory_pause_percent, 85);
  EXPECT_TRUE(desktop.pause_on_battery);
  // The defaults must themselves pass validation. Two of them sit exactly on a bound: 8 jobs is
  // the top of 1..8 and 1 thread is the bottom of 1..2, so narrowing either range also means
  // changing the default.
  EXPECT_EQ(validation_failure(desktop), "");
}

// Three spellings must give the same record: no table, an empty table and an empty array. The
// empty array works only because each desktop field has a default; the postgres array form further
// down shows what happens when some fields have none.
TEST(DesktopConfig, AbsentOrEmptyTableTakesEveryDefault) {
  const std::string base(kWorker);
  for (const std::string& toml : {base, base + "[desktop]", base + "desktop = []"}) {
    // The checks sit in a shared helper, so a failure there would not tell which spelling caused
    // it. The trace adds the TOML text to the failure output.
    SCOPED_TRACE(toml);
    expect_desktop_defaults(config::from_toml<config::WorkerConfig>(toml).desktop);
  }
}

// Decoding refuses unknown keys, wrong types and integers that don't fit the field's width, but
// knows nothing of the allowed ranges. A CPU threshold of 255 fits in u8 and decodes, although
// validation then accepts only 10..95.
TEST(DesktopConfig, DecodingRefusals) {
  const struct {
    std::string toml;
    // The exact refusal text, or an empty string when decoding must succeed. An unknown key's
    // message lists the accepted keys in full, so adding or renaming a field changes that
    // expectation too.
    std::string message;
  } cases[] = {
      {"max_threads = 2",
       "unknown field `max_threads`, expected one of `enabled`, `max_jobs`, `max_cpu_threads`, "
       "`cpu_pause_percent`, `memory_pause_percent`, `gpu_pause_percent`, "
       "`gpu_memory_pause_percent`, `pause_on_battery`"},
      {"cpu_pause_percent = 256", "invalid value: integer `256`, expected u8"},
      {"cpu_pause_percent = 255", ""},
      {"gpu_memory_pause_percent = -1", "invalid value: integer `-1`, expected u8"},
      {"max_jobs = -1", "invalid value: integer `-1`, expected u32"},
      {"max_cpu_threads = 4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"enabled = \"yes\"", "invalid type: string \"yes\", expected a boolean"},
  };
  // Each snippet is decoded as a bare desktop table, which is why the cases carry no header and
  // none of the worker's required keys.
  for (const auto& c : cases) EXPECT_EQ(decode_failure<DesktopConfig>(c.toml), c.message) << c.toml;

  // The array form: trailing values take their defaults.
  const auto config =
      config::from_toml<config::WorkerConfig>(std::string(kWorker) + "desktop = [true, 1]");
  // Array values are assigned by position: true goes to enabled and 1 to max_jobs. The remaining
  // six fields are past the end of the array.
  EXPECT_TRUE(config.desktop.enabled);
  EXPECT_EQ(config.desktop.max_jobs, 1u);
  EXPECT_EQ(config.desktop.cpu_pause_percent, 60);
}

// Every rule applies whether or not desktop mode is enabled.
TEST(DesktopConfig, Bounds) {
  using Set = std::function<void(DesktopConfig&)>;
  // Each rule has one message for both ends of its range, and the two GPU thresholds share a
  // single message. A failure text alone therefore doesn't tell which end, or which GPU field, was
  // out of range.
  const std::string jobs = "desktop max_jobs must be 1..8";
  const std::string threads = "desktop max_cpu_threads must be 1..2";
  const std::string cpu = "desktop CPU admission threshold must be 10..95";
  const std::string memory = "desktop memory admission threshold must be 25..95";
  const std::string gpu = "desktop GPU admission thresholds must be 1..100";
  const struct {
    // Edits one field of a default record, which passes as it stands, so the expected message can
    // only come from that edit. The cases take the values on both sides of each bound, such as 9,
    // 10, 95 and 96 for the CPU threshold.
    Set set;
    std::string message;
  } cases[] = {
      {[](auto& d) { d.max_jobs = 0; }, jobs},
      {[](auto& d) { d.max_jobs = 1; }, ""},
      {[](auto& d) { d.max_jobs = 8; }, ""},
      {[](auto& d) { d.max_jobs = 9; }, jobs},
      {[](auto& d) { d.max_cpu_threads = 0; }, threads},
      {[](auto& d) { d.max_cpu_threads = 2; }, ""},
      {[](auto& d) { d.max_cpu_threads = 3; }, threads},
      {[](auto& d) { d.cpu_pause_percent = 9; }, cpu},
      {[](auto& d) { d.cpu_pause_percent = 10; }, ""},
      {[](auto& d) { d.cpu_pause_percent = 95; }, ""},
      {[](auto& d) { d.cpu_pause_percent = 96; }, cpu},
      {[](auto& d) { d.memory_pause_percent = 24; }, memory},
      {[](auto& d) { d.memory_pause_percent = 25; }, ""},
      {[](auto& d) { d.memory_pause_percent = 95; }, ""},
      {[](auto& d) { d.memory_pause_percent = 96; }, memory},
      {[](auto& d) { d.gpu_pause_percent = 0; }, gpu},
      {[](auto& d) { d.gpu_pause_percent = 1; }, ""},
      {[](auto& d) { d.gpu_pause_percent = 100; }, ""},
      {[](auto& d) { d.gpu_pause_percent = 101; }, gpu},
      {[](auto& d) { d.gpu_memory_pause_percent = 0; }, gpu},
      {[](auto& d) { d.gpu_memory_pause_percent = 1; }, ""},
      {[](auto& d) { d.gpu_memory_pause_percent = 100; }, ""},
      {[](auto& d) { d.gpu_memory_pause_percent = 101; }, gpu},
      // The first failing rule wins.
      {[](auto& d) {
         // Each of the last four cases breaks two rules at once, so the message reveals which is
         // checked first. Together they fix jobs before CPU, threads before GPU, CPU before memory
         // and memory before GPU.
         d.max_jobs = 0;
         d.cpu_pause_percent = 5;
       },
       jobs},
      {[](auto& d) {
         d.max_cpu_threads = 3;
         d.gpu_pause_percent = 0;
       },
       threads},
      {[](auto& d) {
         d.cpu_pause_percent = 5;
         d.memory_pause_percent = 5;
       },
       cpu},
      {[](auto& d) {
         d.memory_pause_percent = 5;
         d.gpu_pause_percent = 0;
       },
       memory},
  };
  // The whole table runs once with desktop mode off and once with it on, with identical
  // expectations. Skipping validation for a disabled table would fail the first pass.
  for (bool enabled : {false, true}) {
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      // A fresh record for each case keeps one edit from leaking into the next.
      DesktopConfig desktop;
      desktop.enabled = enabled;
      cases[i].set(desktop);
      EXPECT_EQ(validation_failure(desktop), cases[i].message)
          << "case " << i << " enabled " << enabled;
    }
  }
}

// Three rules are broken together: the job count, the database path and the node id. Getting the
// desktop message shows that this table is validated before the worker's own fields.
TEST(DesktopConfig, IsTheWorkersFirstCheck) {
  // The value 9 decodes without complaint because it fits in u32; its refusal comes from
  // validation alone.
  auto config =
      config::from_toml<config::WorkerConfig>(std::string(kWorker) + "[desktop]\nmax_jobs = 9");
  config.database = "relative";
  config.node_id = "";
  EXPECT_EQ(validation_failure(config), "desktop max_jobs must be 1..8");
}

// --- postgres ---

TEST(LocalPostgresConfig, DefaultEndpointsAreTheFiveFixedOnesInOrder) {
  // Three Unix socket directories followed by the two loopback addresses, all on port 5432. Vector
  // equality compares element by element, so reordering the defaults fails here just as adding or
  // dropping one does.
  const std::vector<LocalEndpoint> expected = {
      {"unix", "/var/run/postgresql", 5432},
      {"unix", "/run/postgresql", 5432},
      {"unix", "/tmp", 5432},
      {"tcp", "127.0.0.1", 5432},
      {"tcp", "::1", 5432},
  };
  EXPECT_EQ(postgres::default_endpoints(), expected);
  // The default list must stay within what the endpoint rules accept, or an empty postgres table
  // would fail validation.
  for (const LocalEndpoint& endpoint : expected) EXPECT_EQ(validation_failure(endpoint), "");
}

// Writing the header alone is enough to create the record, and it comes up enabled. Leaving the
// table out gives no record at all, so the two spellings mean different things, unlike for the
// desktop table.
TEST(LocalPostgresConfig, EmptyTableTakesEveryDefaultAndPasses) {
  const auto config = config::from_toml<config::WorkerConfig>(std::string(kWorker) + "[postgres]");
  // A fatal assertion, because the next line dereferences the optional and must not run when it is
  // empty.
  ASSERT_TRUE(config.postgres);
  const LocalPostgresConfig& table = *config.postgres;
  EXPECT_TRUE(table.enabled);
  EXPECT_EQ(table.endpoints, postgres::default_endpoints());
  EXPECT_FALSE(table.tls_ca_file);
  EXPECT_FALSE(table.tls_server_name);
  EXPECT_FALSE(table.unix_peer_uid);
  // 172800 seconds is 48 hours, below the 72-hour maximum that the bounds test accepts.
  EXPECT_EQ(table.discovery_interval_seconds, 172800u);
  EXPECT_EQ(table.max_cache_rows, 1000u);
  // 67108864 bytes is 64 MiB, and the retention below of 604800 seconds is 7 days.
  EXPECT_EQ(table.max_cache_bytes, 67108864u);
  EXPECT_EQ(table.retention_seconds, 604800u);
  EXPECT_EQ(validation_failure(config), "");
}

// An empty endpoints list decodes here and is refused only by validation. When an endpoint lacks
// several keys the first in declaration order is named: with only a port given, both transport and
// host are missing and the message names transport. Endpoints may also be written as arrays, but
// then all three values are required.
TEST(LocalPostgresConfig, DecodingRefusals) {
  const struct {
    std::string toml;
    std::string message;
  } cases[] = {
      {"tls_ca_path = \"/ca.pem\"",
       "unknown field `tls_ca_path`, expected one of `enabled`, `endpoints`, `tls_ca_file`, "
       "`tls_server_name`, `unix_peer_uid`, `discovery_interval_seconds`, `max_cache_rows`, "
       "`max_cache_bytes`, `retention_seconds`"},
      {"endpoints = []", ""},
      {"endpoints = [{ transport = \"unix\", host = \"/tmp\" }]", "missing field `port`"},
      {"endpoints = [{ port = 1 }]", "missing field `transport`"},
      {"endpoints = [{ transport = \"unix\", port = 1 }]", "missing field `host`"},
      {"endpoints = [{ transport = \"unix\", host = \"/tmp\", port = 70000 }]",
       "invalid value: integer `70000`, expected u16"},
      {"endpoints = [{ transport = \"unix\", host = \"/tmp\", port = 65535 }]", ""},
      {"endpoints = [{ transport = \"unix\", host = \"/tmp\", port = 1, path = \"x\" }]",
       "unknown field `path`, expected one of `transport`, `host`, `port`"},
      {"endpoints = [[\"unix\", \"/tmp\"]]",
       "invalid length 2, expected struct LocalEndpoint with 3 elements"},
      {"endpoints = [[\"unix\", \"/tmp\", 5432]]", ""},
      {"tls_ca_file = 5", "invalid type: integer `5`, expected path string"},
      {"tls_server_name = 5", "invalid type: integer `5`, expected a string"},
      {"unix_peer_uid = -1", "invalid value: integer `-1`, expected u32"},
      {"unix_peer_uid = 4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"max_cache_rows = -1", "invalid value: integer `-1`, expected u32"},
      {"discovery_interval_seconds = -1", "invalid value: integer `-1`, expected u64"},
      {"retention_seconds = -1", "invalid value: integer `-1`, expected u64"},
      {"max_cache_bytes = -1", "invalid value: integer `-1`, expected usize"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_failure<LocalPostgresConfig>(c.toml), c.message) << c.toml;
  }
}

// In the array form the three optional keys have no default, so at least five values are needed.
TEST(LocalPostgresConfig, ArrayFormNeedsTheOptionalKeys) {
  // The length in the message is the position of the first value that is missing and has no
  // default, not the length of the array. For "[]" and "[true]" the gaps for enabled and endpoints
  // are filled by defaults, then tls_ca_file at index 2 can't be, so both report 2. With three
  // values the gap moves to tls_server_name and the message says 3.
  const std::string base(kWorker);
  const struct {
    std::string array;
    std::string message;
  } cases[] = {
      {"[]", "invalid length 2, expected struct LocalPostgresConfig with 9 elements"},
      {"[true]", "invalid length 2, expected struct LocalPostgresConfig with 9 elements"},
      {"[true, []]", "invalid length 2, expected struct LocalPostgresConfig with 9 elements"},
      {"[true, [], \"/ca\"]",
       "invalid length 3, expected struct LocalPostgresConfig with 9 elements"},
      {"[true, [], \"/ca\", \"db\"]",
       "invalid length 4, expected struct LocalPostgresConfig with 9 elements"},
      {"[false, [], \"/ca\", \"db\", 70]", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_failure<config::WorkerConfig>(base + "postgres = " + c.array), c.message)
        << c.array;
  }
  // Five values reach as far as unix_peer_uid, the last field without a default; the four numeric
  // limits after it fall back to theirs.
  const auto config =
      config::from_toml<config::WorkerConfig>(base + "postgres = [false, [], \"/ca\", \"db\", 70]");
  EXPECT_FALSE(config.postgres->enabled);
  // An explicit empty list is kept as written and not replaced by the default endpoints, which
  // leaves it for validation to refuse.
  EXPECT_TRUE(config.postgres->endpoints.empty());
  EXPECT_EQ(config.postgres->unix_peer_uid, 70u);
  EXPECT_EQ(config.postgres->retention_seconds, 604800u);
}

// An endpoint passes when its transport and host form one of the fixed pairs; the port is free
// within 1..65535, so 6543 is accepted on /tmp. The pair is matched by spelling, not by meaning:
// "TCP", "/tmp/" and the long form of ::1 are all refused. A known host under the wrong transport
// is refused too.
TEST(LocalPostgresConfig, EndpointRules) {
  const std::string port = "invalid PostgreSQL port";
  const std::string fixed = "PostgreSQL discovery permits only fixed local endpoints";
  const struct {
    LocalEndpoint endpoint;
    std::string message;
  } cases[] = {
      {{"unix", "/tmp", 6543}, ""},
      {{"unix", "/tmp", 1}, ""},
      {{"tcp", "::1", 65535}, ""},
      {{"unix", "/tmp", 0}, port},
      {{"tcp", "localhost", 0}, port},  // the port rule comes first
      {{"tcp", "localhost", 5432}, fixed},
      {{"tcp", "127.0.0.2", 5432}, fixed},
      {{"TCP", "127.0.0.1", 5432}, fixed},
      {{"unix", "/tmp/", 5432}, fixed},
      {{"unix", "127.0.0.1", 5432}, fixed},
      {{"tcp", "/tmp", 5432}, fixed},
      {{"tcp", "0:0:0:0:0:0:0:1", 5432}, fixed},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validation_failure(c.endpoint), c.message)
        << c.endpoint.transport << " " << c.endpoint.host << " " << c.endpoint.port;
  }
}

// Covers the numeric ranges, the CA path and the order of the rules. A CA path has to be absolute
// but need not exist, and an empty path counts as not absolute. Peer uid 0 is a legal value,
// distinct from leaving the key out.
TEST(LocalPostgresConfig, Bounds) {
  using Set = std::function<void(LocalPostgresConfig&)>;
  const std::string count = "configure 1..8 local PostgreSQL endpoints";
  const std::string interval = "invalid PostgreSQL discovery interval";
  const std::string cache = "invalid PostgreSQL cache bounds";
  const std::string retention = "invalid PostgreSQL cache retention";
  const std::string ca = "PostgreSQL CA path must be absolute";
  // Repeated to fill the endpoint list, which also shows that duplicates are accepted: eight
  // copies pass and nine fail on the count alone. The lambdas capture it by reference, so it must
  // stay alive until the loop below has finished.
  const LocalEndpoint tmp = {"unix", "/tmp", 5432};
  const struct {
    Set set;
    std::string message;
  } cases[] = {
      {[](auto& p) { p.endpoints.clear(); }, count},
      {[&](auto& p) { p.endpoints = {tmp}; }, ""},
      {[&](auto& p) { p.endpoints.assign(8, tmp); }, ""},
      {[&](auto& p) { p.endpoints.assign(9, tmp); }, count},
      {[](auto& p) { p.discovery_interval_seconds = 9; }, interval},
      {[](auto& p) { p.discovery_interval_seconds = 10; }, ""},
      {[](auto& p) { p.discovery_interval_seconds = 259200; }, ""},
      {[](auto& p) { p.discovery_interval_seconds = 259201; }, interval},
      {[](auto& p) { p.max_cache_rows = 0; }, cache},
      {[](auto& p) { p.max_cache_rows = 1; }, ""},
      {[](auto& p) { p.max_cache_rows = 10000; }, ""},
      {[](auto& p) { p.max_cache_rows = 10001; }, cache},
      {[](auto& p) { p.max_cache_bytes = 1023; }, cache},
      {[](auto& p) { p.max_cache_bytes = 1024; }, ""},
      {[](auto& p) { p.max_cache_bytes = 268435456; }, ""},
      {[](auto& p) { p.max_cache_bytes = 268435457; }, cache},
      {[](auto& p) { p.retention_seconds = 59; }, retention},
      {[](auto& p) { p.retention_seconds = 60; }, ""},
      {[](auto& p) { p.retention_seconds = 2592000; }, ""},
      {[](auto& p) { p.retention_seconds = 2592001; }, retention},
      {[](auto& p) { p.tls_ca_file = "certs/ca.pem"; }, ca},
      {[](auto& p) { p.tls_ca_file = ""; }, ca},
      {[](auto& p) { p.tls_ca_file = "/no/such/ca.pem"; }, ""},
      {[](auto& p) { p.unix_peer_uid = 0; }, ""},
      {[](auto& p) { p.enabled = false; }, ""},
      // The first failing rule wins.
      {[&](auto& p) {
         // From here each case breaks two rules to fix their order: endpoint count, each endpoint,
         // discovery interval, cache bounds, retention, CA path, then TLS server name.
         p.endpoints.assign(9, tmp);
         p.discovery_interval_seconds = 0;
       },
       count},
      {[&](auto& p) {
         // The bad endpoint comes second, after a good one, so checking only the first element
         // would wrongly reach the interval rule.
         p.endpoints = {tmp, {"tcp", "localhost", 5432}};
         p.discovery_interval_seconds = 0;
       },
       "PostgreSQL discovery permits only fixed local endpoints"},
      {[&](auto& p) {
         // Endpoints are validated in list order, each one completely before the next. The first
         // fails on its host and the second on its port, so the host message wins although the
         // port rule comes first within a single endpoint.
         p.endpoints = {{"tcp", "localhost", 5432}, {"unix", "/tmp", 0}};
       },
       "PostgreSQL discovery permits only fixed local endpoints"},
      {[](auto& p) {
         p.discovery_interval_seconds = 0;
         p.max_cache_rows = 0;
       },
       interval},
      {[](auto& p) {
         p.max_cache_bytes = 0;
         p.retention_seconds = 0;
       },
       cache},
      {[](auto& p) {
         p.retention_seconds = 0;
         p.tls_ca_file = "x";
       },
       retention},
      {[](auto& p) {
         // An empty server name is set but invalid, which differs from an absent one; the CA path
         // is still reported first.
         p.tls_ca_file = "x";
         p.tls_server_name = "";
       },
       ca},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // A default-built record passes validation, so each case starts from a state where nothing but
    // its own edit can fail.
    LocalPostgresConfig table;
    cases[i].set(table);
    EXPECT_EQ(validation_failure(table), cases[i].message) << "case " << i;
  }
}

TEST(LocalPostgresConfig, TlsServerNames) {
  const struct {
    // Held as std::string so that the last case keeps its embedded NUL: nine characters of
    // address, the NUL and an x make the 11 bytes given. Code that stopped at the NUL would see
    // only a valid 127.0.0.1.
    std::string name;
    bool valid;
  } cases[] = {
      {"db.internal", true},
      {"localhost", true},
      {"127.0.0.1", true},
      {"::1", true},
      {"fe80::1:2", true},
      {"::ffff:127.0.0.1", true},
      {"db-1.example.", true},
      {"_pg.example", true},
      {"a", true},
      {std::string(63, 'a') + ".example", true},
      {std::string(64, 'a') + ".example", false},
      {"", false},
      {".", false},
      {"db internal", false},
      {"db\xc3\xa9.internal", false},
      {"-db.internal", false},
      {"db-.internal", false},
      {"db..internal", false},
      {"db.internal..", false},
      {"db/internal", false},
      {"db.123", false},
      {"256.0.0.1", false},
      {"127.0.0.01", false},
      {"[::1]", false},
      {std::string("127.0.0.1\0x", 11), false},
  };
  for (const auto& c : cases) EXPECT_EQ(postgres::valid_tls_server_name(c.name), c.valid) << c.name;

  // Length: at most 253 bytes.
  std::string name;
  while (name.size() < 253) name += "abcdefghi.";
  // The loop adds ten bytes at a time and stops at 260, so the name is cut back to exactly 253.
  // That leaves 25 full labels of nine letters and a final "abc".
  name.resize(253);
  if (name.back() == '.') name.back() = 'x';
  EXPECT_TRUE(postgres::valid_tls_server_name(name)) << name.size();
  // One more letter makes 254 bytes while the last label is still short and well formed, so only
  // the total length can cause the refusal.
  EXPECT_FALSE(postgres::valid_tls_server_name(name + "x"));

  // The calls above test the name check alone; this shows that record validation applies it and
  // supplies its own message.
  LocalPostgresConfig table;
  table.tls_server_name = "db internal";
  EXPECT_EQ(validation_failure(table),
            "PostgreSQL TLS server name must be a certificate DNS name or IP address");
  table.tls_server_name = "::1";
  EXPECT_EQ(validation_failure(table), "");
}

// --- mongodb ---

TEST(MongoConfig, Decoding) {
  // The cases carry their own "[mongodb]" header or key and are decoded as part of a whole worker
  // record. The only key is the path of a file, so a connection string written directly as uri is
  // refused as unknown, even beside a valid uri_file. The single field has no default, hence the
  // length 0 failure for an empty array.
  const struct {
    std::string toml;
    std::string message;
  } cases[] = {
      {"[mongodb]\nuri_file = \"/var/lib/velnor/mongodb.uri\"", ""},
      {"[mongodb]", "missing field `uri_file`"},
      {"[mongodb]\nuri_file = \"/m\"\nuri = \"mongodb://x\"",
       "unknown field `uri`, expected `uri_file`"},
      {"[mongodb]\nconnection_cache = 1\nuri_file = \"/m\"",
       "unknown field `connection_cache`, expected `uri_file`"},
      {"[mongodb]\nuri_file = 5", "invalid type: integer `5`, expected path string"},
      {"mongodb = []", "invalid length 0, expected struct MongoConfig with 1 element"},
      {"mongodb = [\"/m\"]", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_failure<config::WorkerConfig>(std::string(kWorker) + c.toml), c.message)
        << c.toml;
  }
  const auto config =
      config::from_toml<config::WorkerConfig>(std::string(kWorker) + "mongodb = [\"/m\"]");
  EXPECT_EQ(config.mongodb->uri_file, std::filesystem::path("/m"));
}

// --- bundled desktop profile ---

class BundledProfile : public ::testing::Test {
 protected:
  // A bundled worker that meets the whole profile.
  static config::WorkerConfig bundled() {
    // Several values are set because the general defaults would break the profile: 8 jobs, video
    // processing on and a payload limit of 31457280 bytes. The desktop table is written inline on
    // purpose: a "[desktop]" header would make the coordinator_url appended after it a desktop
    // key. That URL is joined on separately because its host comes from a build constant.
    auto config = config::from_toml<config::WorkerConfig>(R"(
bundled_desktop = true
node_id = "desktop-1"
label = "Laptop"
token_file = "/home/u/.config/velnor/worker.token"
database = "/home/u/.local/state/velnor/worker.sqlite3"
video_processing = false
max_payload_bytes = 4194304
desktop = { enabled = true, max_jobs = 1 }
)" + std::string("coordinator_url = \"https://") + std::string(build::kProducerGatewayHost) +
                                                          "/api/v1/desktop-compute/worker/\"\n");
    return config;
  }
};

// Starts from a worker that meets the whole profile and breaks it in one place per case. The
// profile is narrower than the general rules: polling must be 2..30 seconds instead of 1..60, and
// both byte limits stop at 4194304.
TEST_F(BundledProfile, ProfileRules) {
  // One message stands for five conditions: desktop mode on, one job, one CPU thread, battery
  // pause on and a single slot.
  const std::string slot = "bundled desktop requires one low-priority, battery-protected slot";
  const std::string forbids =
      "bundled desktop forbids host, storage, downloaded runtime and update capabilities";
  const std::string limits = "bundled desktop limits must remain bounded";
  const std::string gateway = "bundled worker requires the account-bound desktop gateway";
  const std::string host(build::kProducerGatewayHost);
  using Set = std::function<void(config::WorkerConfig&, worker::Prepared&)>;
  const struct {
    // Takes the run-time state as well as the configuration, because an active storage role is
    // refused even when no mongodb table is configured.
    Set set;
    std::string message;
  } cases[] = {
      {[](auto&, auto&) {}, ""},
      {[](auto& c, auto&) { c.desktop.enabled = false; }, slot},
      {[](auto& c, auto&) { c.desktop.max_jobs = 2; }, slot},
      {[](auto& c, auto&) { c.desktop.max_cpu_threads = 2; }, slot},
      {[](auto& c, auto&) { c.desktop.pause_on_battery = false; }, slot},
      {[](auto& c, auto&) { c.slots = 2; }, slot},
      {[](auto& c, auto&) { c.commands["job"].argv = {"/bin/job"}; }, forbids},
      {[](auto& c, auto&) { c.postgres = ::postgres::LocalPostgresConfig{}; }, forbids},
      {[](auto& c, auto&) { c.mongodb = metrics::MongoConfig{"/m"}; }, forbids},
      {[](auto& c, auto&) { c.updates = config::UpdateConfig{}; }, forbids},
      {[](auto& c, auto&) { c.video_processing = true; }, forbids},
      {[](auto&, auto& p) { p.storage_role_active = true; }, forbids},
      {[](auto& c, auto&) { c.image_previews = false; }, ""},
      {[](auto& c, auto&) { c.poll_seconds = 1; }, limits},
      {[](auto& c, auto&) { c.poll_seconds = 2; }, ""},
      {[](auto& c, auto&) { c.poll_seconds = 30; }, ""},
      {[](auto& c, auto&) { c.poll_seconds = 31; }, limits},
      {[](auto& c, auto&) { c.max_payload_bytes = 1023; }, limits},
      {[](auto& c, auto&) { c.max_payload_bytes = 1024; }, ""},
      {[](auto& c, auto&) { c.max_payload_bytes = 4194304; }, ""},
      {[](auto& c, auto&) { c.max_payload_bytes = 4194305; }, limits},
      {[](auto& c, auto&) { c.max_result_bytes = 1023; }, limits},
      {[](auto& c, auto&) { c.max_result_bytes = 4194304; }, ""},
      {[](auto& c, auto&) { c.max_result_bytes = 4194305; }, limits},
      // The coordinator URL: the gateway over HTTPS on its default port, or 127.0.0.1 over
      // plain HTTP with loopback allowed; the gateway path either way.
      {[&](auto& c, auto&) {
         // Port 443 written out is the HTTPS default, so this means the same as leaving the port
         // off; 8443 in the next case does not.
         c.coordinator_url = "https://" + host + ":443/api/v1/desktop-compute/worker/";
       },
       ""},
      {[&](auto& c, auto&) {
         c.coordinator_url = "https://" + host + ":8443/api/v1/desktop-compute/worker/";
       },
       gateway},
      {[&](auto& c, auto&) { c.coordinator_url = "https://" + host + "/api/v1/desktop-compute/"; },
       gateway},
      {[&](auto& c, auto&) { c.coordinator_url = "https://" + host + "/"; }, gateway},
      {[&](auto& c, auto&) {
         // The host must match as a whole, so a name that merely ends in the gateway host is
         // refused.
         c.coordinator_url = "https://other." + host + "/api/v1/desktop-compute/worker/";
       },
       gateway},
      {[](auto& c, auto&) {
         // The loopback exception lifts the host and port conditions but not the path, as the case
         // with the shortened path shows. It covers plain HTTP only: the same address over HTTPS
         // is refused.
         c.allow_loopback_http = true;
         c.coordinator_url = "http://127.0.0.1:5173/api/v1/desktop-compute/worker/";
       },
       ""},
      {[](auto& c, auto&) {
         c.allow_loopback_http = true;
         c.coordinator_url = "https://127.0.0.1/api/v1/desktop-compute/worker/";
       },
       gateway},
      {[](auto& c, auto&) {
         c.allow_loopback_http = true;
         c.coordinator_url = "http://127.0.0.1:5173/api/v1/";
       },
       gateway},
      // Refusals of the shared URL rules come through unchanged.
      {[&](auto& c, auto&) {
         // This URL and the next fail the shared URL rules before the gateway comparison is
         // reached, so the message is theirs and not the profile's.
         c.coordinator_url = "http://" + host + "/api/v1/desktop-compute/worker/";
       },
       "worker requires HTTPS; development HTTP only permits explicit 127.0.0.1"},
      {[&](auto& c, auto&) {
         c.coordinator_url = "https://" + host + "/api/v1/desktop-compute/worker";
       },
       "coordinator URL path must end with slash"},
      // Order: slot, then capabilities, then limits, then the URL.
      {[](auto& c, auto&) {
         // The last three cases each break two neighbouring groups of rules, and the message must
         // come from the earlier one.
         c.slots = 2;
         c.video_processing = true;
       },
       slot},
      {[](auto& c, auto&) {
         c.video_processing = true;
         c.poll_seconds = 1;
       },
       forbids},
      {[](auto& c, auto&) {
         c.poll_seconds = 1;
         c.coordinator_url = "https://coordinator.example/";
       },
       limits},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    config::WorkerConfig config = bundled();
    // Starts with no media tools and no storage role, the only run-time state the unchanged
    // profile is tested with.
    worker::Prepared prepared;
    cases[i].set(config, prepared);
    EXPECT_EQ(validation_failure(config, prepared), cases[i].message) << "case " << i;
  }
}

TEST_F(BundledProfile, MediaToolsAreForbidden) {
  const config::WorkerConfig config = bundled();
  worker::Prepared prepared;
  // The aliasing constructor shares ownership of a throwaway int while pointing at another
  // address. That gives a non-null pointer without building any tools, and releasing it destroys
  // the int alone. The address holds no MediaTools object, so validation may test the pointer but
  // must not read through it.
  prepared.media_tools = std::shared_ptr<const media_video::MediaTools>(
      std::make_shared<int>(0), reinterpret_cast<const media_video::MediaTools*>(&config));
  EXPECT_EQ(validation_failure(config, prepared),
            "bundled desktop forbids host, storage, downloaded runtime and update capabilities");
}

// With the flag off, a worker with desktop mode disabled, four slots and one-second polling
// passes, although the profile refuses each of those.
TEST_F(BundledProfile, RunsOnlyForBundledWorkers) {
  config::WorkerConfig config = bundled();
  config.bundled_desktop = false;
  config.desktop.enabled = false;
  config.slots = 4;
  config.poll_seconds = 1;
  EXPECT_EQ(validation_failure(config), "");
  // Turning the flag back on is the only change, so the refusal can come only from the profile.
  // The slot rule answers first, ahead of the polling limit that is also broken.
  config.bundled_desktop = true;
  EXPECT_EQ(validation_failure(config),
            "bundled desktop requires one low-priority, battery-protected slot");
}

}  // namespace
