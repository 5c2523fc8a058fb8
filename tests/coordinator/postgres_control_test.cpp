// The coordinator's PostgreSQL request and grant tables: lazy expiry, the per-node summary and
// what the status view shows, the public failure codes, the vault binding and the record checks.
#include "coordinator/postgres_control.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "coordinator/api_error.hpp"
#include "coordinator/coordinator.hpp"
#include "coordinator/http_message.hpp"
#include "coordinator/status.hpp"
#include "core/build_constants.hpp"
#include "core/clock.hpp"
#include "core/sqlite.hpp"
#include "job_fixture.hpp"
#include "support/coordinator_setup.hpp"

namespace {

using job_fixture::kNow;

using namespace std::chrono_literals;
using coordinator::Coordinator;
using coordinator::Headers;
using coordinator::Response;
namespace control = coordinator::postgres_control;

// Rows are written straight into the tables rather than through the routes, with created and
// updated set to 0, so an updated value other than 0 proves that expire touched the row. kNow is
// 1700000000, the number the expected strings carry.
class PostgresTables : public ::testing::Test {
 protected:
  // A request of `node` in `status` whose current grant (when `grant_status` is given) has that
  // status and expiry.
  void add(std::string_view id, std::string_view node, std::string_view status,
           std::optional<std::string_view> grant_status = std::nullopt,
           std::int64_t expires = kNow + 600) {
    // The grant goes in first and the request then points to it through grant_id. Without a
    // grant_status the optional stays empty and the request has no current grant.
    state.db([&](sqlite::Database& db) {
      std::optional<std::string> grant_id;
      if (grant_status) {
        grant_id = std::string(id) + "-grant";
        // The endpoint 'e' and the one-byte blobs are fillers: these tests only ask whether
        // admin_cipher is present and never open it.
        db.execute(
            "INSERT INTO postgres_grants(id,approval_id,request_id,node_id,endpoint_id,"
            "approval_fingerprint,admin_cipher,status,expires,created,updated)"
            "VALUES(?1,?2,?3,?4,'e',x'00',x'01',?5,?6,0,0)",
            *grant_id, std::string(id) + "-approval", id, node, *grant_status, expires);
      }
      // ?1 is used twice, so the id doubles as the endpoint id and requests of one node never
      // share an endpoint.
      db.execute(
          "INSERT INTO postgres_requests(id,node_id,endpoint_id,candidate_json,status,grant_id,"
          "created,updated)VALUES(?1,?2,?1,'{}',?3,?4,0,0)",
          id, node, status, grant_id);
    });
  }

  // "status/updated" of the request, and "status/cipher present/updated" of its grant.
  std::string request(std::string_view id) {
    // The query result is dereferenced without a check, so the id must have been added before.
    return state.db([&](sqlite::Database& db) {
      return *db.query_value<std::string>(
          "SELECT status||'/'||updated FROM postgres_requests WHERE id=?1", id);
    });
  }
  // Looks the grant up by its request, not by its own id, which is enough because add gives a
  // request at most one grant.
  std::string grant(std::string_view id) {
    return state.db([&](sqlite::Database& db) {
      return *db.query_value<std::string>(
          "SELECT status||'/'||(admin_cipher IS NOT NULL)||'/'||updated FROM postgres_grants "
          "WHERE request_id=?1",
          id);
    });
  }

  void expire() {
    state.db([&](sqlite::Database& db) { control::expire(db, clock); });
  }

  std::string summary(std::string_view node) {
    // Expiry and counting run in the same db call, so a grant whose time has passed is counted as
    // failed and not as pending.
    return state.db([&](sqlite::Database& db) {
      control::expire(db, clock);
      return boost::json::serialize(control::node_summary(db, node));
    });
  }

  // The member order matters: state is initialised from setup and clock, so both must be declared
  // before it.
  support::CoordinatorSetup setup{{"node-a", "node-b"}};
  timekeeping::ManualClock clock{kNow};
  Coordinator state = Coordinator::open(setup.record(), clock);
};

TEST_F(PostgresTables, AGrantExpiresFromTheSecondItsExpiryIsReached) {
  // The expiry second itself counts as expired: with the clock at kNow, kNow is due while kNow + 1
  // is not. "taken" shows that a grant already being provisioned expires like one that is only
  // approved.
  add("due", "node-a", "approved", "approved", kNow);
  add("taken", "node-a", "provisioning", "provisioning", kNow - 5);
  add("later", "node-a", "approved", "approved", kNow + 1);
  add("done", "node-a", "completed", "completed", kNow - 100);
  add("lost", "node-a", "failed", "failed", kNow - 100);
  expire();
  // The 0 in the middle says that the admin cipher was wiped along with the status change. Grant
  // and request get the same time stamp, so the two rows move together.
  EXPECT_EQ(grant("due"), "expired/0/1700000000");
  EXPECT_EQ(request("due"), "expired/1700000000");
  EXPECT_EQ(grant("taken"), "expired/0/1700000000");
  EXPECT_EQ(request("taken"), "expired/1700000000");
  EXPECT_EQ(grant("later"), "approved/1/0");
  EXPECT_EQ(request("later"), "approved/0");
  // A completed request is final: its grant never expires.
  EXPECT_EQ(grant("done"), "completed/1/0");
  EXPECT_EQ(request("done"), "completed/0");
  EXPECT_EQ(request("lost"), "failed/0");

  // The clock reaches kNow + 1, exactly the expiry of "later", and the new stamp is the time of
  // this expiry run and not that of the first.
  clock.advance(1s);
  expire();
  EXPECT_EQ(grant("later"), "expired/0/1700000001");
  EXPECT_EQ(request("later"), "expired/1700000001");
}

TEST_F(PostgresTables, TheSummaryBucketsEveryStatusAndExpiresFirst) {
  // A node without requests still gets an object with four zeros rather than an empty one.
  EXPECT_EQ(summary("node-a"), R"({"detected":0,"pending":0,"ready":0,"failed":0})");
  add("p", "node-a", "pending");
  add("a", "node-a", "approved", "approved");
  add("c", "node-a", "completed", "completed");
  add("x", "node-a", "expired", "expired");
  add("other", "node-b", "provisioning", "provisioning");
  // pending counts "p" and "a" (approved is still waiting), ready counts "c" and failed counts the
  // expired "x", which makes 4 detected. The request of node-b is left out.
  EXPECT_EQ(summary("node-a"), R"({"detected":4,"pending":2,"ready":1,"failed":1})");
  add("f", "node-a", "failed", "failed");
  add("odd", "node-a", "unheard-of");
  // A status the summary does not know falls into failed: "x", "f" and "odd" make 3. The three
  // buckets therefore still add up to detected, 2 + 1 + 3 = 6.
  EXPECT_EQ(summary("node-a"), R"({"detected":6,"pending":2,"ready":1,"failed":3})");

  // The approved request's grant runs out: it moves from pending to failed.
  clock.set_unix(kNow + 600);
  // add gives grants an expiry of kNow + 600 by default, which is reached here to the second. Only
  // "a" moves, so pending drops from 2 to 1 and failed rises from 3 to 4; the completed "c" has
  // the same expiry and stays ready.
  EXPECT_EQ(summary("node-a"), R"({"detected":6,"pending":1,"ready":1,"failed":4})");
  EXPECT_EQ(summary("node-b"), R"({"detected":1,"pending":0,"ready":0,"failed":1})");
}

TEST_F(PostgresTables, TheStatusViewShowsEachNodesSummary) {
  // Both rows belong to node-b, so the zeros expected for nodes[0] also show that a node without
  // requests is listed and that the counts are not mixed between nodes.
  add("p", "node-b", "pending");
  add("c", "node-b", "completed", "completed");
  Headers headers;
  headers.add("authorization", "Bearer " + setup.observer_token);
  const Response answer = coordinator::status(state, headers);
  ASSERT_EQ(answer.status, 200);
  const boost::json::value view = boost::json::parse(answer.body);
  const auto& nodes = view.at("nodes").as_array();
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(boost::json::serialize(nodes[0].at("postgres")),
            R"({"detected":0,"pending":0,"ready":0,"failed":0})");
  EXPECT_EQ(boost::json::serialize(nodes[1].at("postgres")),
            R"({"detected":2,"pending":1,"ready":1,"failed":0})");
}

TEST_F(PostgresTables, AFailingStatementIsDatabaseUnavailable) {
  // Without the grants table the statements run by summary cannot succeed. The caller must see the
  // general 500 answer and no SQLite text.
  state.db([&](sqlite::Database& db) { db.exec("DROP TABLE postgres_grants"); });
  try {
    summary("node-a");
    FAIL();
  } catch (const coordinator::ApiError& error) {
    EXPECT_EQ(error.status(), 500);
    EXPECT_EQ(error.message(), "database unavailable");
  }
}

TEST(PostgresPublicFailure, OnlyFailedRequestsShowAKnownCode) {
  // Two checks decide the answer: a status other than "failed" gives no code, and for "failed" a
  // code that is missing or not on the public list becomes postgres_setup_failed, so internal text
  // never gets out.
  EXPECT_EQ(control::public_failure("failed", std::nullopt), "postgres_setup_failed");
  EXPECT_EQ(control::public_failure("failed", "postgres_connection_failed"),
            "postgres_connection_failed");
  EXPECT_EQ(control::public_failure("failed", "provision_failed"), "provision_failed");
  EXPECT_EQ(control::public_failure("failed", "something internal"), "postgres_setup_failed");
  // The comparison with the known codes is exact, so an upper-case spelling is treated like an
  // unknown code.
  EXPECT_EQ(control::public_failure("failed", "GRANT_EXPIRED"), "postgres_setup_failed");
  EXPECT_EQ(control::public_failure("expired", "grant_expired"), std::nullopt);
  EXPECT_EQ(control::public_failure("superseded", "postgres_connection_failed"), std::nullopt);
  EXPECT_EQ(control::public_failure("odd", std::nullopt), std::nullopt);
  EXPECT_EQ(control::pending_status(), "pending");
}

TEST(PostgresBinding, LabelPurposeAndIdsJoinedByZeroBytes) {
  const std::string data = control::binding(build::kPostgresAdminPurpose, "p", "n", "e", "g");
  // The explicit length 14 is needed because the literal starts with a zero byte and would
  // otherwise end there. It is 6 bytes for the zero and "admin", then 2 for each of the four
  // values.
  EXPECT_EQ(data,
            std::string(build::kPostgresBindingLabel) + std::string("\0admin\0p\0n\0e\0g", 14));
  EXPECT_EQ(build::kPostgresBindingLabel.size(), 18u);
  EXPECT_NE(build::kPostgresAdminPurpose, build::kPostgresResultPurpose);
  // Every value takes part: moving a separator changes the text.
  EXPECT_NE(control::binding("admin", "pn", "", "e", "g"),
            control::binding("admin", "p", "n", "e", "g"));
  EXPECT_NE(control::binding(build::kPostgresResultPurpose, "p", "n", "e", "g"), data);
}

// A record that passes every rule, used as the starting point for the cases below. The sixth
// value, the admin password, is empty, so an empty password is valid.
PgApprove approval() {
  return {"6f1c2a34-1b2c-4d5e-8f90-123456789abc",
          std::string(64, 'e'),
          "0e4b6a52-8d1f-4c3a-9b7e-5f2d1c0a9e84",
          std::nullopt,
          "postgres",
          "",
          "postgres",
          900,
          "compute_results"};
}

TEST(PostgresRecordChecks, ApprovalRules) {
  EXPECT_TRUE(control::approve_valid(approval()));
  struct Case {
    void (*change)(PgApprove&);
    bool valid;
  };
  // The numbers are the edges of the rules: a lifetime of 60 to 3600 seconds with both ends
  // allowed, and a password of up to 1024 bytes. Purpose must match exactly, ids must be
  // lower-case UUIDs, and the user may hold a space but no control byte such as 0x7f.
  const std::vector<Case> cases = {
      {[](PgApprove& a) { a.expires_in_seconds = 59; }, false},
      {[](PgApprove& a) { a.expires_in_seconds = 60; }, true},
      {[](PgApprove& a) { a.expires_in_seconds = 3600; }, true},
      {[](PgApprove& a) { a.expires_in_seconds = 3601; }, false},
      {[](PgApprove& a) { a.purpose = "compute_results "; }, false},
      {[](PgApprove& a) { a.purpose = "COMPUTE_RESULTS"; }, false},
      {[](PgApprove& a) { a.approval_id = "0E4B6A52-8D1F-4C3A-9B7E-5F2D1C0A9E84"; }, false},
      {[](PgApprove& a) { a.expected_grant_id = "x"; }, false},
      {[](PgApprove& a) { a.expected_grant_id = "0e4b6a52-8d1f-4c3a-9b7e-5f2d1c0a9e85"; }, true},
      {[](PgApprove& a) { a.admin_user = ""; }, false},
      {[](PgApprove& a) { a.admin_database = ""; }, false},
      {[](PgApprove& a) { a.admin_user = "with space"; }, true},
      {[](PgApprove& a) { a.admin_user = "del\x7f"; }, false},
      {[](PgApprove& a) { a.admin_password = std::string(1024, 'p'); }, true},
      {[](PgApprove& a) { a.admin_password = std::string(1025, 'p'); }, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Each case starts from a fresh record, so one changed field alone decides the outcome and
    // changes do not pile up.
    PgApprove changed = approval();
    cases[i].change(changed);
    EXPECT_EQ(control::approve_valid(changed), cases[i].valid) << "case " << i;
  }
}

TEST(PostgresRecordChecks, CompletionCarriesExactlyOneOfResultAndAnAllowedError) {
  PgComplete complete{"node-a",
                      "6f1c2a34-1b2c-4d5e-8f90-123456789abc",
                      std::string(64, 'e'),
                      "0e4b6a52-8d1f-4c3a-9b7e-5f2d1c0a9e84",
                      "b7c9d1e3-2a4f-4b6d-8e0a-c1f3e5a7b9d2",
                      std::nullopt,
                      std::nullopt};
  EXPECT_FALSE(control::complete_valid(complete));  // neither
  complete.error = "grant_expired";
  EXPECT_TRUE(control::complete_valid(complete));
  // An empty PgProvisioned is enough here: this check only asks whether a result is present, not
  // what is in it. The completion route compares the contents with the stored endpoint later.
  complete.result = PgProvisioned{};
  EXPECT_FALSE(control::complete_valid(complete));  // both
  complete.error.reset();
  EXPECT_TRUE(control::complete_valid(complete));
  complete.result.reset();
  complete.error = "unknown_code";
  EXPECT_FALSE(control::complete_valid(complete));
  complete.error = "endpoint_unavailable";
  // A claim id that is no UUID spoils the record even though exactly one of result and error is
  // set.
  complete.claim_id = "not-a-uuid";
  EXPECT_FALSE(control::complete_valid(complete));
}

}  // namespace
