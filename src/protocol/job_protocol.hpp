// Namespace `worker`: the job records keep the worker's names; they live in protocol because the
// coordinator reads and writes them too.
//
// Records of the job routes that both the coordinator and the worker read and write.
//
// Plain described records: the record codec (core/json.hpp) reads and writes them
// (json::from_text, json::to_text, json::to_value). Compact text keeps the declared key order and
// writes absent optional members as null. Records are values; any thread may use its own copy.
#pragma once

#include <boost/json/value.hpp>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

// A producer's submission (POST /v1/jobs). The payload keeps the producer's compact text, numbers
// and key order exactly as sent: that text is what is stored and hashed as the job's identity.
struct JobRequest {
  std::string id;
  std::string kind;
  json::RawValue payload;
  bool require_available = false;
};
BOOST_DESCRIBE_STRUCT(JobRequest, (), (id, kind, payload, require_available))
constexpr json::Options json_options(const JobRequest*) {
  return {.defaulted = "require_available"};
}

// A worker's request for a job (POST /v1/nodes/claim).
struct ClaimRequest {
  std::string node_id;
};
BOOST_DESCRIBE_STRUCT(ClaimRequest, (), (node_id))

// A job leased to a worker. Keys that the record does not declare are ignored when it is read.
// The payload travels as the producer wrote it: its text is the job's identity.
struct Claim {
  std::string job_id;
  std::string claim_id;
  std::string kind;
  json::RawValue payload;
  std::int64_t lease_expires_at = 0;
};
BOOST_DESCRIBE_STRUCT(Claim, (), (job_id, claim_id, kind, payload, lease_expires_at))
constexpr json::Options json_options(const Claim*) { return {.lenient = true}; }

// A worker's report of a finished claim: a result or an error (the completion route requires
// exactly one of them; the record itself does not). The worker builds its result as a value
// (Completion); the coordinator reads it as the text that value is written as (CompletionText),
// which costs what the text costs, however many members or elements it holds.
template <class Result>
struct CompletionOf {
  std::string node_id;
  std::string job_id;
  std::string claim_id;
  std::optional<Result> result;
  std::optional<std::string> error;
  BOOST_DESCRIBE_CLASS(CompletionOf, (), (node_id, job_id, claim_id, result, error), (), ())
};
template <class Result>
constexpr json::Options json_options(const CompletionOf<Result>*) {
  return {.name = "Completion"};
}
using Completion = CompletionOf<boost::json::value>;
using CompletionText = CompletionOf<json::ValueText>;

// A worker's current load as its heartbeat reports it, in percent.
struct Telemetry {
  std::optional<double> cpu_percent;
  std::optional<double> memory_percent;

  // True when every present reading is finite and between 0 and 100 inclusive; no telemetry at
  // all passes.
  static bool valid(const std::optional<Telemetry>& telemetry) {
    if (!telemetry) return true;
    auto in_range = [](const std::optional<double>& value) {
      return !value || (std::isfinite(*value) && *value >= 0 && *value <= 100);
    };
    return in_range(telemetry->cpu_percent) && in_range(telemetry->memory_percent);
  }
};
BOOST_DESCRIBE_STRUCT(Telemetry, (), (cpu_percent, memory_percent))

// A worker's heartbeat (POST /v1/nodes/heartbeat). The decoder checks types and widths only; the
// coordinator applies the bounds. Read from text, each list keeps one element more than the
// coordinator accepts (the rest are checked and let go), so a longer list is refused at the cost
// of its bytes.
struct Heartbeat {
  // The most capabilities, and the most active jobs, a heartbeat may list.
  static constexpr std::size_t kMaxListed = 32;

  std::string node_id;
  std::string label;
  std::vector<std::string> capabilities;
  std::string version;
  std::uint32_t slots = 0;
  // Claim ids of the claims the worker holds; their leases are renewed.
  std::vector<std::string> active_jobs;
  std::uint64_t sync_cursor = 0;
  std::optional<Telemetry> telemetry;
};
BOOST_DESCRIBE_STRUCT(Heartbeat, (),
                      (node_id, label, capabilities, version, slots, active_jobs, sync_cursor,
                       telemetry))
constexpr json::Options json_options(const Heartbeat*) {
  return {.kept_elements = Heartbeat::kMaxListed + 1};
}

// The coordinator's answer to a heartbeat: the lease length and the switches that allow the
// worker's optional reports (all on in every successful answer).
struct HeartbeatReply {
  bool ok = true;
  std::uint64_t lease_seconds = 0;
  bool worker_health_reporting = true;
  bool worker_capacity_reporting = true;
  bool node_control_reporting = true;
  bool mongo_provisioning_reporting = true;
  bool worker_event_reporting = true;
};
BOOST_DESCRIBE_STRUCT(HeartbeatReply, (),
                      (ok, lease_seconds, worker_health_reporting, worker_capacity_reporting,
                       node_control_reporting, mongo_provisioning_reporting,
                       worker_event_reporting))

namespace worker {

// The coordinator's acknowledgement of a completion. `cursor` is the acknowledged job's sequence
// number, the same every time that completion is acknowledged. Keys that the record does not
// declare are ignored when it is read.
struct Ack {
  bool acknowledged = false;
  std::uint64_t cursor = 0;
};
BOOST_DESCRIBE_STRUCT(Ack, (), (acknowledged, cursor))
constexpr json::Options json_options(const Ack*) { return {.lenient = true}; }

}  // namespace worker
