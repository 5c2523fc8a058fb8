// Job submission (POST /v1/jobs) and job reads (GET /v1/jobs/{id}) for producers.
//
// Submission is idempotent: the producer chooses the job id, and a repeat of the same kind and
// payload text is answered with the job's current status instead of a new job. The job id is any
// textual UUID form and is stored and matched exactly as sent. Everything that can be decided
// without the database (the id, kind and capability rules, the payload size and digest) is
// decided before the database lock is taken.
//
// Both handlers may run on any number of threads at once; their database work is serialised by
// the coordinator's database lock. They throw ApiError for every refusal.
#pragma once

#include <string_view>

#include "coordinator/http_message.hpp"

struct JobRequest;

namespace coordinator {

class Coordinator;

namespace jobs {

// True when `id` is a job id: a UUID in any of the textual forms (32 digits, hyphenated, braced,
// URN; either case).
bool valid_job_id(std::string_view id);

// Queues a new job (202 {id, status "queued"}) or answers a repeat (200 {id, status}).
// The request is taken by value: its write runs after the handler has returned.
Staged submit(const Coordinator& state, const Headers& headers, JobRequest request);

// The job's status, result and error (200); while a video job runs, also its kind and lease.
Response read(const Coordinator& state, const Headers& headers, std::string_view id);

}  // namespace jobs
}  // namespace coordinator
