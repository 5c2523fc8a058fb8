/*
 * Tests the naming of nodes over HTTP: a pure check of which names are valid, then requests
 * against a fixture coordinator whose database the tests also read directly. A rename carries the
 * revision the caller last saw and goes through only if that is still the stored one, so each
 * accepted change raises the revision by one. An override hides the default label, and an empty
 * name takes the override away. Replies are compared as whole JSON text, so key order and error
 * wording are part of what is checked.
 */
#include "coordinator/node_labels.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "job_fixture.hpp"

namespace {

using coordinator::Response;
using coordinator::node_labels::name_valid;
using job_fixture::Fixture;
using job_fixture::kNow;

std::string label_body(const std::string& name, std::uint64_t revision,
                       const std::string& node_id = "node-a") {
  // The name goes through the JSON writer, so quotes, tabs and newlines arrive escaped and reach
  // the name rule as data. The node id is pasted in raw and has to be plain text.
  return R"({"node_id":")" + node_id + R"(","name":)" + json::to_text(name) +
         R"(,"expected_revision":)" + std::to_string(revision) + "}";
}

// Builds the exact reply text expected from both reading and renaming. Because it is compared as a
// string, a new or reordered member in the reply breaks each test that uses it.
std::string naming(const std::string& label, const std::string& default_label,
                   std::int64_t revision, const std::string& node_id = "node-a") {
  return R"({"node_id":")" + node_id + R"(","label":)" + json::to_text(label) +
         R"(,"default_label":)" + json::to_text(default_label) + R"(,"name_revision":)" +
         std::to_string(revision) + "}";
}

class NodeLabelsTest : public ::testing::Test {
 protected:
  // Two nodes are enrolled, without heartbeat rows; tests that need one add it themselves.
  NodeLabelsTest() : fixture({{"node-a", {"sha256"}}, {"node-b", {"sha256"}}}) {}

  Response get(const std::string& node_id) const {
    return fixture.request("GET", "/v1/node-labels/" + node_id, fixture.producer());
  }
  Response set(const std::string& body) const {
    return fixture.request("POST", "/v1/node-labels", fixture.producer(), body);
  }
  // The query gives an optional around an optional: the outer is empty when there is no row, the
  // inner when the label is NULL. Both are flattened to nullopt, so this cannot tell a node that
  // was never named from one whose name was cleared.
  std::optional<std::string> stored_label() const {
    return fixture.db([](sqlite::Database& db) {
      return db.prepare("SELECT label FROM node_labels WHERE node_id='node-a'")
          .query_value<std::optional<std::string>>()
          .value_or(std::nullopt);
    });
  }

  Fixture fixture;
};

TEST(NodeNames, Validity) {
  const std::string four_byte = "\xF0\x9F\x98\x80";  // U+1F600
  // 64 characters of 4 bytes each make 256 bytes. That this is valid while 65 ASCII letters are
  // not shows that the limit counts code points, not bytes.
  std::string sixty_four;
  for (int i = 0; i < 64; ++i) sixty_four += four_byte;
  struct Case {
    std::string name;
    bool valid;
  };
  // Some literals are split in two because a hex escape takes in all the hex digits that follow
  // it: "\xA0bar" would be read as the escape \xA0ba and then "r". Keep the split when the next
  // letter is between a and f.
  const std::vector<Case> cases = {
      {"", true},
      {"studio mac", true},
      {"caf\xC3\xA9\xC2\xA0"
       "bar",
       true},  // é and a no-break space inside
      {sixty_four, true},
      {sixty_four + "a", false},
      {std::string(64, 'a'), true},
      {std::string(65, 'a'), false},
      {"a\tb", false},
      {"a\nb", false},
      {"a\x7F", false},
      {"a\xC2\x85", false},  // U+0085
      {"a\xC2\xAD"
       "b",
       false},  // soft hyphen
      {"a\xE2\x80\x8B"
       "b",
       false},  // zero-width space
      {"a\xE2\x80\xAE"
       "b",
       false},                   // right-to-left override
      {"a\xE2\x81\xA5", false},  // U+2065
      {"\xEF\xBB\xBF"
       "a",
       false},                       // U+FEFF
      {"a\xEE\x80\x80", false},      // U+E000 private use
      {"a\xF3\xA0\x80\x81", false},  // U+E0001 language tag
      {"a\xF3\xB0\x80\x80", false},  // U+F0000 supplementary private use
      {"a\xF0\x93\x90\xB0", false},  // U+13430
      {"a\xF0\x93\x91\x96", true},   // U+13456, just past the hieroglyph controls
      {"a\xD8\x80", false},          // U+0600
      {"a\xE1\xA0\x8E", false},      // U+180E
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(name_valid(c.name), c.valid);
  }
}

TEST_F(NodeLabelsTest, UnnamedNodeShowsItsId) {
  Response response = get("node-a");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, naming("node-a", "node-a", 0));
}

TEST_F(NodeLabelsTest, RenameAgainstTheRevision) {
  Response first = set(label_body("Studio", 0));
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, naming("Studio", "node-a", 1));
  // The first rename moved the revision from 0 to 1, so a second one that still expects 0 is a
  // conflict and must leave name and revision alone.
  Response stale = set(label_body("Other", 0));
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.body, R"({"error":"node name changed"})");
  EXPECT_EQ(get("node-a").body, naming("Studio", "node-a", 1));
  // A name equal to the default is stored as an override.
  EXPECT_EQ(set(label_body("node-a", 1)).body, naming("node-a", "node-a", 2));
  EXPECT_EQ(stored_label(), "node-a");
}

TEST_F(NodeLabelsTest, TrimmingAndClearing) {
  struct Case {
    std::string name;
    int status;
    std::optional<std::string> stored;  // the row's label after an accepted change
  };
  const std::vector<Case> cases = {
      {"  Studio \t", 200, "Studio"},
      {"\n\tEdge\n", 200, "Edge"},
      {"Ed\tge", 400, {}},
      {"Ed\nge", 400, {}},
      {"   ", 200, std::nullopt},
      {"Back", 200, "Back"},
      {"", 200, std::nullopt},
  };
  // Follows the stored revision through the cases, which build on each other: Studio gives 1, Edge
  // 2, the two refused names leave it at 2, blanks give 3, Back 4 and the empty name 5. Reordering
  // the cases is fine, running one alone with a fixed revision is not.
  std::int64_t revision = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<std::string> before = stored_label();
    Response response = set(label_body(c.name, static_cast<std::uint64_t>(revision)));
    EXPECT_EQ(response.status, c.status) << response.body;
    // For a refused name the label must equal what it was before the request; the case's own
    // stored value is not looked at.
    if (c.status != 200) {
      EXPECT_EQ(response.body, R"({"error":"invalid node name"})");
      EXPECT_EQ(stored_label(), before);
      continue;
    }
    // Clearing counts as a change too, so the revision rises even when the label becomes NULL.
    ++revision;
    EXPECT_EQ(stored_label(), c.stored);
    EXPECT_EQ(response.body, naming(c.stored.value_or("node-a"), "node-a", revision));
  }
}

TEST_F(NodeLabelsTest, RefusedRequests) {
  // 9007199254740991 is 2^53 - 1. It is refused as a value, while one less gets as far as the
  // comparison with the stored revision.
  EXPECT_EQ(set(label_body("x", 9007199254740991)).status, 400);
  Response bound = set(label_body("x", 9007199254740990));
  EXPECT_EQ(bound.status, 409);  // passes the bound, but is not the stored revision
  // Written out by hand because label_body takes an unsigned revision and could not produce -1.
  EXPECT_EQ(set(R"({"node_id":"node-a","name":"x","expected_revision":-1})").status, 422);
  // Node ids match exactly.
  EXPECT_EQ(get("NODE-A").status, 404);
  EXPECT_EQ(get("NODE-A").body, R"({"error":"node unavailable"})");
  EXPECT_EQ(set(label_body("x", 0, "NODE-A")).status, 400);
  // Producer token only.
  EXPECT_EQ(fixture.request("GET", "/v1/node-labels/node-a", fixture.node("node-a")).status, 401);
  // COUNT yields a row even for an empty table, so the dereference holds. Zero shows that no
  // refused request left a row behind.
  EXPECT_EQ(*fixture.value<std::int64_t>("SELECT COUNT(*) FROM node_labels"), 0);
}

TEST_F(NodeLabelsTest, ConcurrentRenamesOneWins) {
  // Both threads expect the revision equal to the round number. One of them raises it to round +
  // 1, which is what the next round expects, so five rounds end at revision 5.
  for (int round = 0; round < 5; ++round) {
    // Sized before the threads start: each writes its own element, and the vector is read only
    // after both are joined, so no lock is needed.
    std::vector<int> statuses(2);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([&, i] {
        statuses[static_cast<std::size_t>(i)] =
            set(label_body("name-" + std::to_string(i), static_cast<std::uint64_t>(round))).status;
      });
    }
    for (std::thread& thread : threads) thread.join();
    // Either thread may win, so the statuses are sorted before the comparison.
    std::sort(statuses.begin(), statuses.end());
    EXPECT_EQ(statuses, (std::vector<int>{200, 409}));
  }
  EXPECT_EQ(*fixture.value<std::int64_t>("SELECT revision FROM node_labels"), 5);
}

TEST_F(NodeLabelsTest, HeartbeatLabelIsTheDefault) {
  fixture.heartbeat_row("node-a", {"sha256"}, 1, kNow);
  fixture.execute("UPDATE nodes SET label='studio' WHERE id='node-a'");
  EXPECT_EQ(get("node-a").body, naming("studio", "studio", 0));
  ASSERT_EQ(set(label_body("Render", 0)).status, 200);
  // The default changes under an existing override: the shown label stays Render and the revision
  // stays 1. Clearing the name then brings out studio-2, not the label from before the rename.
  fixture.execute("UPDATE nodes SET label='studio-2' WHERE id='node-a'");
  EXPECT_EQ(get("node-a").body, naming("Render", "studio-2", 1));
  ASSERT_EQ(set(label_body("", 1)).status, 200);
  EXPECT_EQ(get("node-a").body, naming("studio-2", "studio-2", 2));
}

TEST_F(NodeLabelsTest, StatusViewCarriesNamingAndConnection) {
  fixture.heartbeat_row("node-a", {"sha256"}, 1, kNow);
  ASSERT_EQ(set(label_body("Render", 0)).status, 200);
  fixture.execute("INSERT INTO node_connection_addresses VALUES('node-a','192.0.2.7',?1)", kNow);
  // Fetches the status view anew on each call and returns a copy of the node's object. An unknown
  // id gives an empty object, on which the later at() calls throw and so fail the test.
  auto node_of = [&](const std::string& id) {
    Response response =
        fixture.request("GET", "/v1/status", Fixture::bearer(fixture.setup.observer_token));
    EXPECT_EQ(response.status, 200);
    const boost::json::value reply = json::value_from_tree(json::parse(response.body));
    for (const auto& node : reply.at("nodes").as_array()) {
      if (node.at("id").as_string() == id) return node.as_object();
    }
    return boost::json::object();
  };
  boost::json::object node = node_of("node-a");
  EXPECT_EQ(node.at("label").as_string(), "Render");
  EXPECT_EQ(node.at("default_label").as_string(), "");
  EXPECT_EQ(node.at("name_revision").to_number<std::int64_t>(), 1);
  EXPECT_EQ(node.at("connection_ip").as_string(), "192.0.2.7");
  EXPECT_EQ(node.at("connection_ip_observed_at").as_string(), "2023-11-14T22:13:20+00:00");
  EXPECT_EQ(node.at("connection_ip_source").as_string(), "proxy");
  EXPECT_EQ(node_of("node-b").at("label").as_string(), "node-b");

  // A stored address that no longer passes the address rule is not shown.
  fixture.execute("UPDATE node_connection_addresses SET address='127.0.0.1'");
  // The earlier object is a copy, so it has to be fetched again to see the update. Address, time
  // and source turn null together.
  node = node_of("node-a");
  EXPECT_TRUE(node.at("connection_ip").is_null());
  EXPECT_TRUE(node.at("connection_ip_observed_at").is_null());
  EXPECT_TRUE(node.at("connection_ip_source").is_null());
}

}  // namespace
