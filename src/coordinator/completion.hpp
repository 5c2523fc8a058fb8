// The completion (POST /v1/nodes/complete): a worker reports the result or the error of a job it
// holds under a live claim.
//
// As a staged write, in one transaction after lease reaping: the report is matched against the
// job's node and claim, a failed media job with attempts left goes back to the queue away from that
// node, a media output the result names is committed, the outcome is counted in the node's metrics
// (or handed to the storage upkeep for telemetry jobs), the job becomes "completed" or "failed",
// and retained results are trimmed. The answer is {"acknowledged": true, "cursor": the job's seq}.
// A report for a job that already ended under the same node and claim is acknowledged again,
// changing nothing, so a worker may resend it after a restart.
//
// May run on any number of threads at once; database work is serialised by the coordinator's
// database lock. Throws ApiError for every refusal; a refused report changes nothing.
#pragma once

#include <cstddef>

#include "coordinator/http_message.hpp"
#include "protocol/job_protocol.hpp"

namespace coordinator {

class Coordinator;

// The longest error text a report may carry, in bytes.
inline constexpr std::size_t kMaxCompletionErrorBytes = 256;

// How the route reads a report: its result is written no further than max_result_bytes (one over
// it is only read and checked, at a few times what reading it costs), and is then refused as too
// large.
json::ParseOptions report_reading(const Coordinator& state);

// Handles one report of the node the body names, whose own token the request must carry.
// The record is taken by value: its write runs after the handler has returned. Its result is
// stored as the text it was read as; it is read as a value only for the kinds whose owners look
// into it (media outputs, the storage receipts, event history pages).
Staged complete(const Coordinator& state, const Headers& headers, CompletionText report);

}  // namespace coordinator
