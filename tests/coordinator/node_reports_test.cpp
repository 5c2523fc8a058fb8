/*
 * Tests the health and capacity reports that nodes post about themselves. Requests go through the
 * fixture with a node's own token; the results are then read from the tables, from the two
 * node_summary functions and from the status view. A report is stored only for an enrolled node
 * with a heartbeat row, and a later one replaces it. Age and freshness are worked out when the
 * report is read, so tests move the fixture's clock instead of waiting. Reports also go away by
 * retention and once their node is no longer enrolled.
 */
#include "coordinator/node_reports.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "coordinator/coordinator_top.hpp"
#include "coordinator/router.hpp"
#include "coordinator/upkeep.hpp"
#include "coordinator/worker_capacity_control.hpp"
#include "coordinator/worker_health_control.hpp"
#include "core/json.hpp"
#include "job_fixture.hpp"

namespace {

using coordinator::Response;
using job_fixture::Fixture;
using job_fixture::kNow;

// A health record of node-a as JSON, with `replace` put in place of the named members (raw JSON
// texts; "<absent>" leaves the member out).
std::string health_json(const std::vector<std::pair<std::string, std::string>>& replace = {}) {
  // A record that passes the health rule as it stands, so a test that replaces one member knows
  // that this member decides the outcome. The members are in the order in which the coordinator
  // writes them.
  std::vector<std::pair<std::string, std::string>> members = {
      {"schema_version", "1"},
      {"stage", "\"ready\""},
      {"uptime_seconds", "120"},
      {"consecutive_contact_failures", "0"},
      {"last_successful_contact", "1699999990"},
      {"repair_count", "2"},
      {"last_repair_at", "1699990000"},
      {"repair_reason", "\"heartbeat_stalled\""},
  };
  // Replaces by key only; a key that is not in the list above is dropped silently, so a misspelt
  // one would leave the valid record unchanged.
  for (const auto& [key, value] : replace) {
    for (auto& member : members) {
      if (member.first == key) member.second = value;
    }
  }
  std::string out = "{";
  for (const auto& [key, value] : members) {
    if (value == "<absent>") continue;
    // The text starts as "{", so a length above 1 means that a member has already been written.
    // This keeps the commas right even when the first member is left out.
    if (out.size() > 1) out += ",";
    out += "\"" + key + "\":" + value;
  }
  return out + "}";
}

// The health text is pasted in unchecked, which lets tests send values that the typed record could
// not hold.
std::string health_body(const std::string& health, const std::string& node_id = "node-a") {
  return R"({"node_id":")" + node_id + R"(","health":)" + health + "}";
}

std::string capacity_body(const worker_capacity::Capacity& capacity,
                          const std::string& node_id = "node-a") {
  return R"({"node_id":")" + node_id + R"(","capacity":)" + json::to_text(capacity) + "}";
}

std::string error_of(const Response& response) { return response.body; }

// Sets up node-a with a heartbeat row and node-b without one, so that node-b can stand for a node
// that has not reported in yet.
class NodeReportsTest : public ::testing::Test {
 protected:
  NodeReportsTest() : fixture({{"node-a", {"sha256"}}, {"node-b", {"sha256"}}}) {
    fixture.heartbeat_row("node-a", {"sha256"}, 1, kNow);
  }

  // The token is chosen apart from the node id in the body, so a test can send one node's report
  // with another node's token.
  Response health(const std::string& body, const std::string& token_of = "node-a") const {
    return fixture.request("POST", "/v1/nodes/health", fixture.node(token_of), body);
  }
  Response capacity(const std::string& body, const std::string& token_of = "node-a") const {
    return fixture.request("POST", "/v1/nodes/capacity", fixture.node(token_of), body);
  }

  // Calls the summary function directly, without HTTP. Nullopt means that there is no report to
  // show, which includes a stored one that cannot be read.
  std::optional<boost::json::object> health_block(const std::string& node_id = "node-a") const {
    return fixture.db([&](sqlite::Database& db) {
      return coordinator::worker_health_control::node_summary(fixture.state, db, node_id);
    });
  }
  std::optional<boost::json::object> capacity_block(const std::string& node_id = "node-a") const {
    return fixture.db([&](sqlite::Database& db) {
      return coordinator::worker_capacity_control::node_summary(fixture.state, db, node_id);
    });
  }
  // The table name is joined into the SQL text, since a table cannot be a bound parameter. Pass
  // fixed names only.
  std::int64_t rows(const std::string& table) const {
    return *fixture.value<std::int64_t>("SELECT COUNT(*) FROM " + table);
  }
  boost::json::object status_node(const std::string& node_id) const {
    Response response =
        fixture.request("GET", "/v1/status", Fixture::bearer(fixture.setup.observer_token));
    EXPECT_EQ(response.status, 200) << response.body;
    const boost::json::value reply = json::value_from_tree(json::parse(response.body));
    for (const auto& node : reply.at("nodes").as_array()) {
      if (node.at("id").as_string() == node_id) return node.as_object();
    }
    // ADD_FAILURE marks the test as failed but does not stop it, so a value must still be
    // returned. The caller's at() on the empty object then throws.
    ADD_FAILURE() << "no node " << node_id;
    return {};
  }

  Fixture fixture;
};

TEST_F(NodeReportsTest, HealthRuleBounds) {
  struct Case {
    std::string key;
    std::string value;
    int status;
  };
  // Two kinds of refusal: 400 with the health error for a well-typed value outside its range, such
  // as 1000001 failures where 1000000 passes, and 422 for a value that does not fit its type, such
  // as an unknown stage or a negative uptime. An optional member may be null or left out.
  const std::vector<Case> cases = {
      {"consecutive_contact_failures", "1000000", 200},
      {"consecutive_contact_failures", "1000001", 400},
      {"uptime_seconds", "9007199254740991", 200},
      {"uptime_seconds", "9007199254740992", 400},
      {"repair_count", "9007199254740991", 200},
      {"repair_count", "9007199254740992", 400},
      {"schema_version", "2", 400},
      {"last_repair_at", "253402300799", 200},
      {"last_repair_at", "253402300800", 400},
      {"last_successful_contact", "253402300800", 400},
      {"last_successful_contact", "<absent>", 200},
      {"repair_reason", "null", 200},
      {"stage", "\"sleeping\"", 422},
      {"uptime_seconds", "-1", 422},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + "=" + c.value);
    // Empties the table first, so the row count after the request, 1 or 0, speaks for this case
    // alone.
    fixture.execute("DELETE FROM node_health");
    Response response = health(health_body(health_json({{c.key, c.value}})));
    EXPECT_EQ(response.status, c.status) << response.body;
    EXPECT_EQ(rows("node_health"), c.status == 200 ? 1 : 0);
    if (c.status == 400) {
      EXPECT_EQ(error_of(response), R"({"error":"invalid worker health"})");
    }
  }
}

TEST_F(NodeReportsTest, StoredTextIsTheRecordWrittenAgain) {
  // Keys out of order, white space and an absent optional: the row holds the canonical text.
  const std::string body =
      R"({ "health": {"stage":"ready","schema_version":1,"uptime_seconds":5,)"
      R"("consecutive_contact_failures":0,"repair_count":0}, "node_id":"node-a" })";
  // The expected text below has the keys in a fixed order, no white space, and null for each
  // optional member that the request left out.
  ASSERT_EQ(health(body).status, 200);
  EXPECT_EQ(*fixture.value<std::string>("SELECT health_json FROM node_health"),
            R"({"schema_version":1,"stage":"ready","uptime_seconds":5,)"
            R"("consecutive_contact_failures":0,"last_successful_contact":null,"repair_count":0,)"
            R"("last_repair_at":null,"repair_reason":null})");
  EXPECT_EQ(*fixture.value<std::int64_t>("SELECT received_at FROM node_health"), kNow);
}

TEST_F(NodeReportsTest, RefusalsChangeNothing) {
  // A node before its first heartbeat.
  Response early = health(health_body(health_json(), "node-b"), "node-b");
  EXPECT_EQ(early.status, 409);
  EXPECT_EQ(error_of(early), R"({"error":"heartbeat required"})");
  Response early_capacity =
      capacity(capacity_body(job_fixture::server_report(1), "node-b"), "node-b");
  EXPECT_EQ(early_capacity.status, 409);
  // Another node's token, and a node that is not enrolled.
  EXPECT_EQ(health(health_body(health_json()), "node-b").status, 401);
  // The body names node-z but the token is node-a's. An unknown node gets the same 401 as a wrong
  // token.
  EXPECT_EQ(health(health_body(health_json(), "node-z")).status, 401);
  EXPECT_EQ(rows("node_health"), 0);
  EXPECT_EQ(rows("node_capacity"), 0);
}

TEST_F(NodeReportsTest, ALaterReportReplacesTheRow) {
  ASSERT_EQ(health(health_body(health_json({{"uptime_seconds", "1"}}))).status, 200);
  // The clock moves between the reports so that the age tells them apart: 0 means the receive time
  // was replaced along with the text, while a kept time would give 7.
  fixture.set_now(kNow + 7);
  ASSERT_EQ(health(health_body(health_json({{"uptime_seconds", "8"}}))).status, 200);
  EXPECT_EQ(rows("node_health"), 1);
  auto block = health_block();
  ASSERT_TRUE(block);
  EXPECT_EQ(block->at("uptime_seconds").to_number<std::int64_t>(), 8);
  EXPECT_EQ(block->at("age_seconds").as_int64(), 0);
}

TEST_F(NodeReportsTest, AgeAndFreshness) {
  ASSERT_EQ(health(health_body(health_json())).status, 200);
  ASSERT_EQ(capacity(capacity_body(job_fixture::server_report(2))).status, 200);
  struct Case {
    std::int64_t now;
    std::int64_t age;
    bool fresh;
  };
  // The limit is inclusive: fresh at 30 seconds, no longer at 31. When the clock stands 5 seconds
  // before the receive time, the age is held at 0 instead of -5, yet the report does not count as
  // fresh.
  const std::vector<Case> cases = {
      {kNow, 0, true},        {kNow + 10, 10, true}, {kNow + 30, 30, true},
      {kNow + 31, 31, false}, {kNow - 5, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.now - kNow);
    fixture.set_now(c.now);
    // Both kinds of report follow the same age rule, so one set of expectations serves both
    // blocks.
    for (const auto& block : {health_block(), capacity_block()}) {
      ASSERT_TRUE(block);
      EXPECT_EQ(block->at("received_at").as_string(), "2023-11-14T22:13:20+00:00");
      EXPECT_EQ(block->at("age_seconds").as_int64(), c.age);
      EXPECT_EQ(block->at("fresh").as_bool(), c.fresh);
    }
  }
}

TEST_F(NodeReportsTest, HealthBlockKeysInOrder) {
  ASSERT_EQ(health(health_body(health_json({{"last_successful_contact", "<absent>"}}))).status,
            200);
  fixture.set_now(kNow + 10);
  auto block = health_block();
  ASSERT_TRUE(block);
  // Compared as serialized text because looking members up by key would not notice a change of
  // order. The record's own members come first, then the three worked out from the receive time.
  EXPECT_EQ(json::serialize(*block),
            R"({"schema_version":1,"stage":"ready","uptime_seconds":120,)"
            R"("consecutive_contact_failures":0,"last_successful_contact":null,"repair_count":2,)"
            R"("last_repair_at":1699990000,"repair_reason":"heartbeat_stalled",)"
            R"("received_at":"2023-11-14T22:13:20+00:00","age_seconds":10,"fresh":true})");
}

TEST_F(NodeReportsTest, RetentionKeepsARowExactlyAtTheCutOff) {
  ASSERT_EQ(health(health_body(health_json())).status, 200);
  ASSERT_EQ(capacity(capacity_body(job_fixture::server_report(1))).status, 200);
  const auto retention = static_cast<std::int64_t>(fixture.state.config().retention_seconds);
  // Both rows were received at kNow, so here their age equals the retention time exactly and they
  // must stay. One second later the same call removes them, which catches a comparison that is off
  // by one.
  fixture.set_now(kNow + retention);
  fixture.db([&](sqlite::Database& db) { coordinator::reap(fixture.state, db); });
  EXPECT_EQ(rows("node_health"), 1);
  EXPECT_EQ(rows("node_capacity"), 1);
  fixture.set_now(kNow + retention + 1);
  fixture.db([&](sqlite::Database& db) { coordinator::reap(fixture.state, db); });
  EXPECT_EQ(rows("node_health"), 0);
  EXPECT_EQ(rows("node_capacity"), 0);
}

TEST_F(NodeReportsTest, RowsOfNodesNoLongerEnrolledGo) {
  // At the next intake of any node.
  fixture.execute("INSERT INTO node_health VALUES('node-gone','{}',?1)", kNow);
  // Written straight into the tables, since a node that is not enrolled could not post a report.
  fixture.execute("INSERT INTO node_capacity VALUES('node-gone','{}',?1)", kNow);
  ASSERT_EQ(health(health_body(health_json())).status, 200);
  EXPECT_EQ(
      *fixture.value<std::int64_t>("SELECT COUNT(*) FROM node_health WHERE node_id='node-gone'"),
      0);
  // Each table is pruned by its own intake, or by reaping.
  EXPECT_EQ(
      *fixture.value<std::int64_t>("SELECT COUNT(*) FROM node_capacity WHERE node_id='node-gone'"),
      1);
  // The health intake above has already removed this row, so it is put back to give reaping one to
  // remove from each table. The one health row left afterwards is node-a's own.
  fixture.execute("INSERT INTO node_health VALUES('node-gone','{}',?1)", kNow);
  fixture.db([&](sqlite::Database& db) { coordinator::reap(fixture.state, db); });
  EXPECT_EQ(rows("node_health"), 1);
  EXPECT_EQ(rows("node_capacity"), 0);
}

TEST_F(NodeReportsTest, UnreadableStoredReportsShowNull) {
  ASSERT_EQ(health(health_body(health_json())).status, 200);
  ASSERT_EQ(capacity(capacity_body(job_fixture::server_report(1))).status, 200);
  boost::json::object node = status_node("node-a");
  EXPECT_TRUE(node.at("worker_health").is_object());
  EXPECT_TRUE(node.at("worker_capacity").is_object());

  // Three ways to be unreadable: not JSON at all, a complete health record with a refused schema
  // version, and JSON without the required members. The same texts go into the capacity column,
  // where the health record has the wrong shape as well.
  for (const std::string& text :
       {std::string("not json"), health_json({{"schema_version", "2"}}), std::string("{}")}) {
    SCOPED_TRACE(text);
    fixture.execute("UPDATE node_health SET health_json=?1", text);
    fixture.execute("UPDATE node_capacity SET capacity_json=?1", text);
    EXPECT_FALSE(health_block());
    EXPECT_FALSE(capacity_block());
    // The status request must still succeed: a bad stored report turns its own block to null and
    // does not take the whole view down.
    node = status_node("node-a");
    EXPECT_TRUE(node.at("worker_health").is_null());
    EXPECT_TRUE(node.at("worker_capacity").is_null());
  }
  // The next accepted report replaces it.
  ASSERT_EQ(health(health_body(health_json())).status, 200);
  // An update of the row needs nothing from the old text, so the node recovers without any
  // clean-up.
  EXPECT_TRUE(health_block());
}

TEST_F(NodeReportsTest, CapacityRuleAndStoredShape) {
  // Each of the nine has its own index, 0 to 8, so it is their number that breaks the rule and not
  // a repeated entry.
  std::vector<worker_capacity::Gpu> nine;
  for (std::uint32_t i = 0; i < 9; ++i) nine.push_back(job_fixture::gpu(i));
  worker_capacity::Gpu mismatched = job_fixture::gpu(0);
  // The id carries the index, as in nvidia-0 for index 0 in the stored block below. Here the index
  // stays 0 while the id says 1, and the report is refused.
  mismatched.id = "nvidia-1";
  for (const auto& report :
       {job_fixture::server_report(1, nine), job_fixture::server_report(1, {mismatched})}) {
    Response response = capacity(capacity_body(report));
    EXPECT_EQ(response.status, 400);
    EXPECT_EQ(error_of(response), R"({"error":"invalid worker capacity"})");
  }
  EXPECT_EQ(rows("node_capacity"), 0);

  ASSERT_EQ(capacity(capacity_body(job_fixture::server_report(2, {job_fixture::gpu(0)}))).status,
            200);
  auto block = capacity_block();
  ASSERT_TRUE(block);
  // Unknown readings are written as null instead of being left out, so readers of the block find
  // the same keys whether or not a reading exists.
  EXPECT_EQ(json::serialize(*block),
            R"({"desktop":{"enabled":false,"accepting_jobs":true,"reason":"server",)"
            R"("priority":"not_requested","max_jobs":2,"max_cpu_threads":2,)"
            R"("cpu_pause_percent":null,"memory_pause_percent":null,"gpu_pause_percent":null,)"
            R"("gpu_memory_pause_percent":null,"pause_on_battery":false,"cpu_percent":null,)"
            R"("memory_percent":null,"on_battery":null},"gpus":[{"id":"nvidia-0",)"
            R"("backend":"nvidia-nvenc","index":0,"model":"Test GPU","available":true,)"
            R"("active":false,"utilization_percent":null,"memory_percent":null}],)"
            R"("received_at":"2023-11-14T22:13:20+00:00","age_seconds":0,"fresh":true})");
}

TEST_F(NodeReportsTest, CapacityBodyLimit) {
  // Padding with white space keeps the report itself unchanged.
  std::string body = capacity_body(job_fixture::server_report(1));
  // Fills the body up to exactly 8192 bytes. The subtraction is unsigned, so the report itself has
  // to stay below that size or the count would wrap round to a huge number.
  body += std::string(8192 - body.size(), ' ');
  ASSERT_EQ(body.size(), 8192u);
  coordinator::Router router = coordinator::router(fixture.state);
  coordinator::Request request;
  request.method = "POST";
  request.path = "/v1/nodes/capacity";
  request.headers = fixture.node("node-a");
  request.headers.add("Content-Type", "application/json");
  // check_body returns nothing when the size is allowed and a ready response when it is not. Size
  // is passed on its own, so 8193 can be tested without building such a body.
  EXPECT_FALSE(router.check_body(coordinator::RouteId::kNodeCapacity, request, 8192));
  ASSERT_TRUE(router.check_body(coordinator::RouteId::kNodeCapacity, request, 8193));
  EXPECT_EQ(router.check_body(coordinator::RouteId::kNodeCapacity, request, 8193)->status, 413);
  EXPECT_EQ(router.body_limit(coordinator::RouteId::kNodeHealth), 4096u);
  // Sends the padded body through the whole request path, which shows that a report of exactly the
  // limit is accepted and that white space after the JSON does no harm.
  EXPECT_EQ(capacity(body).status, 200);
}

}  // namespace
