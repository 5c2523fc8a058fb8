// The query plans of the statements the coordinator runs on its request paths and in its upkeep:
// none may read a whole table that grows with the jobs.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <set>
#include <string>
#include <vector>

#include "coordinator/coordinator.hpp"
#include "core/sqlite.hpp"
#include "job_fixture.hpp"

namespace {

using job_fixture::Fixture;

constexpr const char* kPreview = "media.image-preview.v1";

std::string job_id(int n) {
  char text[40];
  std::snprintf(text, sizeof(text), "6f1c1f5e-2f7d-4c39-9d0e-%012d", n);
  return text;
}

// Runs the job routes through the router: heartbeats, submissions, claims, completions with
// results and errors, reads, the status summary, and upkeep that expires leases, fails late
// previews and deletes jobs past retention.
void run_job_routes(Fixture& f) {
  const std::string beat =
      R"({"node_id":"node-a","label":"a","capabilities":["sha256","media.image-preview.v1"],)"
      R"("version":"1","slots":8,"active_jobs":[],"sync_cursor":0})";
  ASSERT_EQ(f.request("POST", "/v1/nodes/heartbeat", f.node("node-a"), beat).status, 200);
  for (int n = 0; n < 6; ++n) {
    const std::string kind = n == 0 ? kPreview : "sha256";
    const std::string body =
        R"({"id":")" + job_id(n) + R"(","kind":")" + kind + R"(","payload":{"text":"abc"}})";
    ASSERT_EQ(f.request("POST", "/v1/jobs", f.producer(), body).status, 202) << n;
  }
  for (int n = 0; n < 3; ++n) {
    const coordinator::Response claim =
        f.request("POST", "/v1/nodes/claim", f.node("node-a"), R"({"node_id":"node-a"})");
    ASSERT_EQ(claim.status, 200);
    const boost::json::value job = boost::json::parse(claim.body).at("job");
    ASSERT_TRUE(job.is_object());
    const std::string report = R"({"node_id":"node-a","job_id":")" +
                               std::string(job.at("job_id").as_string()) + R"(","claim_id":")" +
                               std::string(job.at("claim_id").as_string()) +
                               (n == 1 ? R"(","error":"broken"})" : R"(","result":{"ok":1}})");
    EXPECT_EQ(f.request("POST", "/v1/nodes/complete", f.node("node-a"), report).status, 200);
  }
  ASSERT_EQ(
      f.request("POST", "/v1/nodes/claim", f.node("node-a"), R"({"node_id":"node-a"})").status,
      200);
  EXPECT_EQ(f.request("GET", "/v1/jobs/" + job_id(5), f.producer()).status, 200);
  EXPECT_EQ(f.request("GET", "/v1/status", f.bearer(f.setup.observer_token)).status, 200);
  // Leases end, previews miss their deadline, finished jobs pass their retention.
  f.set_now(f.now() + 7200);
  EXPECT_EQ(f.request("GET", "/v1/jobs/" + job_id(5), f.producer()).status, 200);
  ASSERT_EQ(f.request("POST", "/v1/nodes/heartbeat", f.node("node-a"), beat).status, 200);
}

TEST(QueryPlans, NoStatementReadsAWholeTableThatGrowsWithTheJobs) {
  Fixture f({{"node-a", {"sha256", kPreview}}}, [](config::CoordinatorConfig& config) {
    config.retention_seconds = 3600;
    config.max_retained_jobs = 1;
  });
  std::set<std::string> seen;
  f.db([&](sqlite::Database& db) {
    db.observe_statements([&](std::string_view sql) { seen.emplace(sql); });
  });
  run_job_routes(f);
  f.db([](sqlite::Database& db) { db.observe_statements({}); });
  ASSERT_GT(seen.size(), 30u);

  // A full pass over one of these tables, or over an index of it.
  const auto full_pass = [](const std::string& detail) {
    for (const char* table : {"jobs", "artifact_files", "metric_samples"}) {
      const std::string scan = std::string("SCAN ") + table;
      if (detail == scan || detail.starts_with(scan + " ")) return true;
    }
    return false;
  };
  std::size_t planned = 0;
  f.db([&](sqlite::Database& db) {
    for (const std::string& sql : seen) {
      if (!sql.starts_with("SELECT") && !sql.starts_with("INSERT") && !sql.starts_with("UPDATE") &&
          !sql.starts_with("DELETE")) {
        continue;
      }
      ++planned;
      // Parameters left unbound are NULL, which does not change the plan.
      sqlite::Statement plan = db.prepare("EXPLAIN QUERY PLAN " + sql);
      while (plan.step()) {
        const std::string detail = plan.column<std::string>(3);
        EXPECT_FALSE(full_pass(detail)) << detail << "\n  in: " << sql;
      }
    }
  });
  EXPECT_GT(planned, 20u);
}

}  // namespace
