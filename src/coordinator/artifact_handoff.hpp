// Handing a finished transcode's committed output on as the input of a new job, without the
// producer downloading and uploading it again: the stored output is checked against the source
// job and its result, opened, and fed through the ordinary upload receiver as the new job's input,
// so that it is verified, stored and answered exactly like an uploaded one.
//
// Thread-safety: stateless. input_from_output blocks (the database, then the copy) and runs on the
// blocking pool, as the router's JSON handlers do; the copy itself runs on the runtime.
#pragma once

#include <optional>
#include <string>

#include "coordinator/coordinator.hpp"
#include "coordinator/http_message.hpp"
#include "protocol/artifact_descriptor.hpp"
#include "core/json.hpp"

namespace coordinator::artifact_handoff {

// The body of a hand-off: the finished job and its output as the producer knows it.
struct FromOutput {
  std::string source_job_id;
  ArtifactDescriptor output_artifact;
};
BOOST_DESCRIBE_STRUCT(FromOutput, (), (source_job_id, output_artifact))

// The member "output_artifact" of a stored result; null when the result is not an object or has
// no such member, or has it twice.
const json::Node* output_artifact_value(const json::Node& result);

// That member read as a descriptor; nullopt when it does not read.
std::optional<ArtifactDescriptor> output_artifact_descriptor(const json::Node& value);

// POST /v1/artifacts/inputs/{job}/from-output: stores the committed output of the completed
// transcode `request.source_job_id` as the input of `job`. Answers as the upload receiver does
// (200 {"artifact": the new input}); refuses with ApiError 400, 401, 408, 409, 410, 503 or 500.
Response input_from_output(const Coordinator& state, const std::string& job, const Headers& headers,
                           const FromOutput& request);

}  // namespace coordinator::artifact_handoff
