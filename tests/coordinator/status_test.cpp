// The whole status answer, byte for byte, for a network whose nodes carry every per-node block:
// heard and silent nodes, a heard node no longer enrolled, running work, PostgreSQL requests,
// metric samples, health and capacity reports (one no longer valid), labels and connection
// addresses. The view reads these for all nodes at once; the answer must not show it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "coordinator/coordinator_config.hpp"
#include "core/json.hpp"
#include "job_fixture.hpp"

namespace {

using job_fixture::Fixture;
using job_fixture::kNow;

// The digit fills the last of the twelve places in the final UUID group, so 3 gives an id ending
// in 000000000003. Keep n between 0 and 9, since 10 would make the id one character too long.
std::string status_job_id(int n) {
  return "6f1c1f5e-2f7d-4c39-9d0e-00000000000" + std::to_string(n);
}

// The five enrolled nodes are the ones the answer lists, in this order. Naming node-b as the
// metrics storage node makes it the node_id under metrics_storage in the answer, with configured
// set to true.
Fixture network() {
  return Fixture({{"node-a", {"sha256"}},
                  {"node-b", {"sha256", "metrics.store.v1"}},
                  {"node-c", {"sha256"}},
                  {"node-d", {"sha256", "media.image-preview.v1"}},
                  {"node-e", {"media.image-preview.v1"}}},
                 [](config::CoordinatorConfig& config) { config.metrics_storage_node = "node-b"; });
}

// The arguments are spliced in without escaping, so they must hold no quotes or backslashes. The
// figures are fixed text that comes back unchanged in node-a's worker_health block; 1699999990 is
// ten seconds before kNow and would not move with it.
std::string health(const std::string& node_id, const std::string& stage) {
  return R"({"node_id":")" + node_id + R"(","health":{"schema_version":1,"stage":")" + stage +
         R"(","uptime_seconds":120,"consecutive_contact_failures":0,)"
         R"("last_successful_contact":1699999990,"repair_count":2,"last_repair_at":1699990000,)"
         R"("repair_reason":"heartbeat_stalled"}})";
}

// Returns void because the ASSERT macros need it. A failed ASSERT leaves this function but not the
// test that called it, so a mismatch in the final comparison may just follow from an earlier
// failure here.
void populate(const Fixture& f) {
  // Five seconds of silence still counts as online, while node-b's hour does not. Nodes d and e
  // get no heartbeat row, which yields a null last_seen, zero slots and the capabilities they were
  // enrolled with.
  f.heartbeat_row("node-a", {"sha256"}, 4, kNow - 5);
  f.heartbeat_row("node-b", {"sha256", "metrics.store.v1"}, 2, kNow - 3600);
  f.heartbeat_row("node-c", {"sha256"}, 1, kNow);
  // Nobody enrolled node-x, so this fresh heartbeat must add no entry to the answer.
  f.heartbeat_row("node-x", {"sha256"}, 1, kNow);
  // Must follow node-c's heartbeat, as an update without a row changes nothing. The unreadable
  // capabilities come out as an empty list, not as the enrolled sha256, and the label serves as
  // both label and default_label because no name was set through the route.
  f.execute(
      "UPDATE nodes SET capabilities='not json',label='Cee',version='0.7.1' WHERE id='node-c'");

  // Stores a job as already claimed: node, claim id and a lease ending 600 seconds after kNow, so
  // the lease has not run out when the status is asked for.
  const auto running = [&](const std::string& id, const std::string& node, std::string kind) {
    Fixture::Job job{.id = id, .kind = std::move(kind), .status = "running"};
    job.node_id = node;
    job.claim_id = "claim-" + id;
    job.lease_until = kNow + 600;
    f.job(job);
  };
  // Two jobs on one node and one on another show that active_jobs is counted per node: 2 for
  // node-a, 1 for node-b.
  running(status_job_id(1), "node-a", "sha256");
  running(status_job_id(2), "node-a", "sha256");
  running(status_job_id(3), "node-b", "sha256");
  // A running storage job is left out of the ordinary counts: node-c still shows active_jobs 0,
  // and the total of running jobs is 3 although four rows are running.
  running(status_job_id(4), "node-c", "metrics.store.v1");
  // With no status given the job counts as queued, which makes the totals queued 1, completed 1
  // and failed 1 with the two below.
  f.job({.id = status_job_id(5)});
  f.job({.id = status_job_id(6), .status = "completed"});
  f.job({.id = status_job_id(7), .status = "failed"});

  // Going through the route lets the coordinator stamp the report itself, hence received_at equal
  // to kNow and an age of 0.
  ASSERT_EQ(
      f.request("POST", "/v1/nodes/health", f.node("node-a"), health("node-a", "ready")).status,
      200);
  // This report has to be stored before it is spoiled below. Without the row, node-c's null
  // worker_health would merely show a report that never came.
  ASSERT_EQ(
      f.request("POST", "/v1/nodes/health", f.node("node-c"), health("node-c", "ready")).status,
      200);
  // A stored report that no longer decodes is hidden.
  f.execute("UPDATE node_health SET health_json='{}' WHERE node_id='node-c'");
  // An age of 40 seconds is past the limit: the report is still shown, but with fresh false.
  f.capacity("node-a", json::to_text(job_fixture::server_report(2, {job_fixture::gpu(0)})),
             kNow - 40);
  // A report stamped ten seconds ahead of the clock gets age_seconds 0 rather than -10, and is not
  // fresh either. Having no GPU, it also covers the empty gpus list.
  f.capacity("node-d", json::to_text(job_fixture::server_report(1)), kNow + 10);

  // Expected revision 0 means no name has been set yet; the answer then shows revision 1. The
  // given name replaces label and leaves default_label as it was, empty for node-a.
  ASSERT_EQ(f.request("POST", "/v1/node-labels", f.producer(),
                      R"({"node_id":"node-a","name":"Render","expected_revision":0})")
                .status,
            200);
  // The same for a node without a heartbeat, whose default_label falls back to its id.
  ASSERT_EQ(f.request("POST", "/v1/node-labels", f.producer(),
                      R"({"node_id":"node-e","name":"Quiet","expected_revision":0})")
                .status,
            200);
  f.execute("INSERT INTO node_connection_addresses VALUES('node-a','192.0.2.7',?1)", kNow - 9);
  // Text that does not parse as an address turns the address, its time and its source to null
  // together.
  f.execute("INSERT INTO node_connection_addresses VALUES('node-d','not an address',?1)", kNow);

  // Rounding kNow down to the minute gives 22:13:00, so the samples fall at 22:11, 22:12 and
  // 22:13. The last has 2 active jobs, 4 completed and 25.0 percent CPU, and is repeated as
  // latest. The first has a CPU of 0.0, which must stay distinct from the null memory.
  for (int minute = 0; minute < 3; ++minute) {
    f.execute(
        "INSERT INTO metric_samples(node_id,minute,observed,active_jobs,completed_jobs,"
        "failed_jobs,cpu,memory)VALUES('node-a',?1,?1,?2,?3,1,?4,NULL)",
        kNow / 60 * 60 - 120 + minute * 60, minute, 2 * minute, 12.5 * minute);
  }
  // The omitted job counters read as 0, and the whole number 50 must be written as 50.0.
  f.execute(
      "INSERT INTO metric_samples(node_id,minute,observed,cpu,memory)"
      "VALUES('node-d',?1,?1,99.25,50)",
      kNow / 60 * 60);
  // Outside the hour: never shown.
  f.execute("INSERT INTO metric_samples(node_id,minute,observed)VALUES('node-d',?1,?1)",
            kNow / 60 * 60 - 7200);

  int request = 0;
  // Pending and provisioning both count as pending, completed counts as ready, and detected is the
  // sum, 2 for node-a. Spelling out the first pair fixes the element type for the braced ones
  // after it.
  for (const auto& [node, status] : {std::pair{"node-a", "pending"},
                                     {"node-a", "completed"},
                                     {"node-b", "failed"},
                                     {"node-d", "provisioning"}}) {
    f.execute(
        "INSERT INTO postgres_requests(id,node_id,endpoint_id,candidate_json,status,created,"
        "updated)VALUES(?1,?2,?3,'{}',?4,?5,?5)",
        "request-" + std::to_string(request), node, "endpoint-" + std::to_string(request), status,
        kNow);
    ++request;
  }
}

// The answer as the view wrote it when it still read every node's blocks node by node.
constexpr std::string_view kExpected =
    R"({"version":1,"observed_at":"2023-11-14T22:13:20+00:00","runtime_version":"0.7.13","nodes)"
    R"(":[{"id":"node-a","label":"Render","default_label":"","name_revision":1,"last_seen":"202)"
    R"(3-11-14T22:13:15+00:00","online":true,"capabilities":["sha256"],"version":"","slots":4,")"
    R"(active_jobs":2,"sync_cursor":0,"postgres":{"detected":2,"pending":1,"ready":1,"failed":0)"
    R"(},"metrics":{"latest":{"at":"2023-11-14T22:13:00+00:00","active_jobs":2,"completed_jobs")"
    R"(:4,"failed_jobs":1,"cpu_percent":25.0,"memory_percent":null},"samples":[{"at":"2023-11-1)"
    R"(4T22:11:00+00:00","active_jobs":0,"completed_jobs":0,"failed_jobs":1,"cpu_percent":0.0,")"
    R"(memory_percent":null},{"at":"2023-11-14T22:12:00+00:00","active_jobs":1,"completed_jobs")"
    R"(:2,"failed_jobs":1,"cpu_percent":12.5,"memory_percent":null},{"at":"2023-11-14T22:13:00+)"
    R"(00:00","active_jobs":2,"completed_jobs":4,"failed_jobs":1,"cpu_percent":25.0,"memory_per)"
    R"(cent":null}]},"worker_health":{"schema_version":1,"stage":"ready","uptime_seconds":120,")"
    R"(consecutive_contact_failures":0,"last_successful_contact":1699999990,"repair_count":2,"l)"
    R"(ast_repair_at":1699990000,"repair_reason":"heartbeat_stalled","received_at":"2023-11-14T)"
    R"(22:13:20+00:00","age_seconds":0,"fresh":true},"worker_capacity":{"desktop":{"enabled":fa)"
    R"(lse,"accepting_jobs":true,"reason":"server","priority":"not_requested","max_jobs":2,"max)"
    R"(_cpu_threads":2,"cpu_pause_percent":null,"memory_pause_percent":null,"gpu_pause_percent")"
    R"(:null,"gpu_memory_pause_percent":null,"pause_on_battery":false,"cpu_percent":null,"memor)"
    R"(y_percent":null,"on_battery":null},"gpus":[{"id":"nvidia-0","backend":"nvidia-nvenc","in)"
    R"(dex":0,"model":"Test GPU","available":true,"active":false,"utilization_percent":null,"me)"
    R"(mory_percent":null}],"received_at":"2023-11-14T22:12:40+00:00","age_seconds":40,"fresh":)"
    R"(false},"connection_ip":"192.0.2.7","connection_ip_observed_at":"2023-11-14T22:13:11+00:0)"
    R"(0","connection_ip_source":"proxy"},{"id":"node-b","label":"","default_label":"","name_re)"
    R"(vision":0,"last_seen":"2023-11-14T21:13:20+00:00","online":false,"capabilities":["sha256)"
    R"(","metrics.store.v1"],"version":"","slots":2,"active_jobs":1,"sync_cursor":0,"postgres":)"
    R"({"detected":1,"pending":0,"ready":0,"failed":1},"metrics":{"latest":null,"samples":[]},")"
    R"(worker_health":null,"worker_capacity":null,"connection_ip":null,"connection_ip_observed_)"
    R"(at":null,"connection_ip_source":null},{"id":"node-c","label":"Cee","default_label":"Cee")"
    R"(,"name_revision":0,"last_seen":"2023-11-14T22:13:20+00:00","online":true,"capabilities":)"
    R"([],"version":"0.7.1","slots":1,"active_jobs":0,"sync_cursor":0,"postgres":{"detected":0,)"
    R"("pending":0,"ready":0,"failed":0},"metrics":{"latest":null,"samples":[]},"worker_health")"
    R"(:null,"worker_capacity":null,"connection_ip":null,"connection_ip_observed_at":null,"conn)"
    R"(ection_ip_source":null},{"id":"node-d","label":"node-d","default_label":"node-d","name_r)"
    R"(evision":0,"last_seen":null,"online":false,"capabilities":["sha256","media.image-preview)"
    R"(.v1"],"version":"","slots":0,"active_jobs":0,"sync_cursor":0,"postgres":{"detected":1,"p)"
    R"(ending":1,"ready":0,"failed":0},"metrics":{"latest":{"at":"2023-11-14T22:13:00+00:00","a)"
    R"(ctive_jobs":0,"completed_jobs":0,"failed_jobs":0,"cpu_percent":99.25,"memory_percent":50)"
    R"(.0},"samples":[{"at":"2023-11-14T22:13:00+00:00","active_jobs":0,"completed_jobs":0,"fai)"
    R"(led_jobs":0,"cpu_percent":99.25,"memory_percent":50.0}]},"worker_health":null,"worker_ca)"
    R"(pacity":{"desktop":{"enabled":false,"accepting_jobs":true,"reason":"server","priority":")"
    R"(not_requested","max_jobs":1,"max_cpu_threads":2,"cpu_pause_percent":null,"memory_pause_p)"
    R"(ercent":null,"gpu_pause_percent":null,"gpu_memory_pause_percent":null,"pause_on_battery")"
    R"(:false,"cpu_percent":null,"memory_percent":null,"on_battery":null},"gpus":[],"received_a)"
    R"(t":"2023-11-14T22:13:30+00:00","age_seconds":0,"fresh":false},"connection_ip":null,"conn)"
    R"(ection_ip_observed_at":null,"connection_ip_source":null},{"id":"node-e","label":"Quiet",)"
    R"("default_label":"node-e","name_revision":1,"last_seen":null,"online":false,"capabilities)"
    R"(":["media.image-preview.v1"],"version":"","slots":0,"active_jobs":0,"sync_cursor":0,"pos)"
    R"(tgres":{"detected":0,"pending":0,"ready":0,"failed":0},"metrics":{"latest":null,"samples)"
    R"(":[]},"worker_health":null,"worker_capacity":null,"connection_ip":null,"connection_ip_ob)"
    R"(served_at":null,"connection_ip_source":null}],"jobs":{"queued":1,"running":3,"completed")"
    R"(:1,"failed":1},"metrics_storage":{"node_id":"node-b","configured":true,"status":"awaitin)"
    R"(g_worker","last_ack_at":null,"stored_samples":0,"queued_batches":1,"last_error":null}})";

// Compares raw text, not parsed JSON, so key order, number format and null fields are all part of
// the check. The runtime version is in the expected text too and has to be changed there along
// with the program's.
TEST(StatusView, TheWholeAnswerStaysByteForByte) {
  Fixture f = network();
  populate(f);
  const coordinator::Response answer =
      f.request("GET", "/v1/status", Fixture::bearer(f.setup.observer_token));
  // Stops here on an error status and prints the body, which says more than a long text mismatch
  // would.
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body, kExpected);
}

}  // namespace
