/*
 * These cases cover how a worker's connection address is learned from a proxy. Address text is
 * parsed to one canonical form or refused, a header counts only if it appears once with acceptable
 * bytes, and recording combines both with the proxy token and a loopback peer before it stores a
 * row. The recording cases call the function directly with a chosen peer, and one goes through the
 * heartbeat route to show that the last address survives a beat without proxy headers.
 */
#include "coordinator/worker_connection_ip.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "job_fixture.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace {

using coordinator::Headers;
using coordinator::worker_connection_ip::parse_address;
using coordinator::worker_connection_ip::single_header;
using job_fixture::Fixture;
using job_fixture::kNow;

TEST(WorkerConnectionIp, AddressRuleAndCanonicalText) {
  struct Case {
    std::string text;
    std::optional<std::string> canonical;
  };
  const std::vector<Case> cases = {
      {"10.0.0.5", "10.0.0.5"},
      {"192.0.2.7", "192.0.2.7"},
      {"255.255.255.255", "255.255.255.255"},
      {"2001:DB8::1", "2001:db8::1"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:db8:1:1:1:1:0:1", "2001:db8:1:1:1:1:0:1"},
      {"fe80::1", "fe80::1"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"::FFFF:c000:207", "192.0.2.7"},
      {"::1.2.3.4", "::102:304"},
      {"64:ff9b::192.0.2.7", "64:ff9b::c000:207"},
      {"127.0.0.1", std::nullopt},
      {"127.255.0.9", std::nullopt},
      {"0.0.0.0", std::nullopt},
      {"224.0.0.1", std::nullopt},
      {"239.255.255.255", std::nullopt},
      {"::", std::nullopt},
      {"::1", std::nullopt},
      {"ff02::1", std::nullopt},
      {"::ffff:127.0.0.1", std::nullopt},
      {"::ffff:0.0.0.0", std::nullopt},
      {"192.0.2.7:443", std::nullopt},
      {"[2001:db8::1]", std::nullopt},
      {"fe80::1%en0", std::nullopt},
      {"192.0.2", std::nullopt},
      {"192.0.2.256", std::nullopt},
      {"192.0.2.07", std::nullopt},
      {" 192.0.2.7", std::nullopt},
      {"", std::nullopt},
      {"1:2:3:4:5:6:7:8:9", std::nullopt},
      {"1111:2222:3333:4444:5555:6666:7777:8888:", std::nullopt},
  };
  for (const Case& test : cases) EXPECT_EQ(parse_address(test.text), test.canonical) << test.text;
}

TEST(WorkerConnectionIp, SingleHeaderRefusesRepeatsAndForeignBytes) {
  Headers headers;
  // Names match without regard to case, and a tab inside the value is allowed.
  headers.add("X-One", "a\tb c");
  headers.add("x-twice", "1");
  // The same value under another spelling of the name still counts as a repeat, so neither copy is
  // used.
  headers.add("X-Twice", "1");
  headers.add("x-binary", "caf\xc3\xa9");
  EXPECT_EQ(single_header(headers, "x-one"), "a\tb c");
  EXPECT_EQ(single_header(headers, "x-twice"), std::nullopt);
  EXPECT_EQ(single_header(headers, "x-binary"), std::nullopt);
  EXPECT_EQ(single_header(headers, "x-none"), std::nullopt);
}

class RecordTest : public ::testing::Test {
 protected:
  RecordTest()
      : proxy_token(write_token()),
        fixture({{"node-a", {"sha256"}}}, [this](config::CoordinatorConfig& config) {
          config.worker_ip_proxy_token_file = directory.file("proxy.token");
        }) {}

  std::string write_token() {
    std::string token = support::random_token();
    // The file ends in a newline that the returned token lacks; the headers carry the token
    // without it and must still match.
    support::write_private_file(directory.file("proxy.token"), token + "\n");
    return token;
  }

  Headers vouched(const std::string& token, const std::string& address) const {
    Headers headers;
    headers.add("X-Velnor-IP-Proxy-Token", token);
    headers.add("X-Velnor-Connection-IP", address);
    return headers;
  }

  // The stored address after recording with these headers and peer, or "-".
  std::string recorded(const Headers& headers, const std::string& peer) const {
    // Clearing the table first keeps an address from an earlier call from passing as the result of
    // this one.
    fixture.execute("DELETE FROM node_connection_addresses");
    fixture.db([&](sqlite::Database& db) {
      coordinator::worker_connection_ip::record(db, fixture.state, "node-a", headers, peer, kNow);
    });
    return fixture
        .value<std::string>("SELECT address||'@'||observed_at FROM node_connection_addresses")
        .value_or("-");
  }

  // Declaration order matters: the token file is written into the directory while proxy_token is
  // initialised, and the fixture's configuration then points at that file.
  support::TempDir directory;
  std::string proxy_token;
  Fixture fixture;
};

TEST_F(RecordTest, RecordsOnlyWhatALocalProxyVouchesFor) {
  EXPECT_EQ(recorded(vouched(proxy_token, "2001:DB8::1"), "127.0.0.1"), "2001:db8::1@1700000000");
  EXPECT_EQ(recorded(vouched(proxy_token, "::ffff:192.0.2.7"), "::1"), "192.0.2.7@1700000000");
  EXPECT_EQ(recorded(vouched(proxy_token, "10.0.0.5"), "127.9.8.7"), "10.0.0.5@1700000000");

  EXPECT_EQ(recorded(vouched(proxy_token, "10.0.0.5"), "10.0.0.2"), "-") << "peer not loopback";
  // A mapped loopback peer does not count, although the address header accepts mapped text.
  EXPECT_EQ(recorded(vouched(proxy_token, "10.0.0.5"), "::ffff:127.0.0.1"), "-");
  EXPECT_EQ(recorded(vouched(proxy_token, "10.0.0.5"), ""), "-") << "peer unknown";
  // A token one character short or one too long is refused; the match must be exact.
  EXPECT_EQ(recorded(vouched(proxy_token.substr(1), "10.0.0.5"), "127.0.0.1"), "-");
  EXPECT_EQ(recorded(vouched(proxy_token + "x", "10.0.0.5"), "127.0.0.1"), "-");
  // The peer and token are good here, so it is the address rule that refuses.
  EXPECT_EQ(recorded(vouched(proxy_token, "127.0.0.1"), "127.0.0.1"), "-");
  EXPECT_EQ(recorded(vouched(proxy_token, "192.0.2.7:443"), "127.0.0.1"), "-");
  Headers twice = vouched(proxy_token, "10.0.0.5");
  twice.add("x-velnor-ip-proxy-token", proxy_token);
  EXPECT_EQ(recorded(twice, "127.0.0.1"), "-") << "token header repeated";
  Headers no_address;
  no_address.add("x-velnor-ip-proxy-token", proxy_token);
  EXPECT_EQ(recorded(no_address, "127.0.0.1"), "-");
}

TEST_F(RecordTest, TheHeartbeatRecordsTheAddressAndKeepsTheLastOne) {
  Headers headers = vouched(proxy_token, "fe80::1");
  headers.add("Authorization", "Bearer " + fixture.setup.node_tokens.at("node-a"));
  const std::string body =
      R"({"node_id":"node-a","label":"","capabilities":[],"version":"","slots":1,)"
      R"("active_jobs":[],"sync_cursor":0})";
  ASSERT_EQ(fixture.request("POST", "/v1/nodes/heartbeat", headers, body).status, 200);
  fixture.set_now(kNow + 8);
  // This beat comes 8 seconds later with no proxy headers. The row must keep both the address and
  // its first time, 1700000000, rather than be cleared or moved to kNow + 8.
  ASSERT_EQ(fixture
                .request("POST", "/v1/nodes/heartbeat",
                         Fixture::bearer(fixture.setup.node_tokens.at("node-a")), body)
                .status,
            200);
  EXPECT_EQ(fixture.value<std::string>(
                "SELECT node_id||'|'||address||'|'||observed_at FROM node_connection_addresses"),
            "node-a|fe80::1|1700000000");
}

TEST(WorkerConnectionIpWithoutProxy, NothingIsRecorded) {
  Fixture fixture(job_fixture::Nodes{{"node-a", {"sha256"}}});
  Headers headers;
  // With no token file configured, an empty token header from a loopback peer must not pass as a
  // match for the missing token.
  headers.add("x-velnor-ip-proxy-token", "");
  headers.add("x-velnor-connection-ip", "10.0.0.5");
  fixture.db([&](sqlite::Database& db) {
    coordinator::worker_connection_ip::record(db, fixture.state, "node-a", headers, "127.0.0.1",
                                              kNow);
  });
  EXPECT_EQ(fixture.value<std::int64_t>("SELECT COUNT(*) FROM node_connection_addresses"), 0);
}

}  // namespace
