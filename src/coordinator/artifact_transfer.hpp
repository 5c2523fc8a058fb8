// Moving artifact files in and out of the coordinator's store over HTTP: the upload receiver
// through which every file enters the store, the download response that streams a stored file,
// the headers that describe an artifact on the wire, and the routes that use them (the producer's
// input upload and output download, the worker's input download and output upload, and the
// deletion of a job's artifacts).
//
// Transfers never hold the database lock while bytes move: an upload takes it to be admitted and
// again to be published, a download only while its row is chosen. Each transfer holds one of the
// store's transfer slots (producer transfers also a producer slot) for as long as it moves bytes;
// a transfer that finds no free slot is refused at once with 429. Every refusal is an ApiError
// with the message kRefused, except 401 "unauthorized" and 500 "database unavailable".
//
// Thread-safety: the functions are stateless. The coroutines run on the executor of their caller,
// which must be a strand (a connection's); the synchronous handlers block on the database and
// run on the blocking pool.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "coordinator/artifacts.hpp"
#include "coordinator/body_reader.hpp"
#include "coordinator/coordinator.hpp"
#include "coordinator/http_message.hpp"
#include "protocol/artifact_descriptor.hpp"

namespace coordinator::artifacts {

// The value of the header `name` (any letter case), which must occur exactly once and hold only
// visible ASCII and tab; throws ApiError 400 (kRefused) otherwise.
std::string header_text(const Headers& headers, std::string_view name);

// The descriptor an upload declares in its headers for the artifact `id`: Content-Length (1 to the
// direction's largest size), X-Velnor-SHA256 (64 lower-case hexadecimal digits), Content-Type (the
// direction's media types), an optional content-encoding that must be "identity", and an id that
// is a canonical UUID. Throws ApiError 400 (kRefused).
ArtifactDescriptor metadata(const Headers& headers, std::string_view id, bool output);

// True when a job of this status still runs or waits: present and neither "failed" nor
// "completed".
bool job_unfinished(const std::optional<std::string>& status);

// The bytes of an upload between the connection and the file are held in two blocks of this size:
// one is filled from the connection while the other is hashed and written. With at most
// kTransferSlots uploads at once, uploads hold at most 2 * kTransferSlots blocks.
inline constexpr std::size_t kUploadBuffer = 1024 * 1024;

// What one upload stores: the direction and artifact id of its row, whose job, node and claim it
// is (node and claim empty for an input), and the descriptor the caller established.
struct Upload {
  std::string direction;
  std::string id;
  std::string job_id;
  std::string node_id;
  std::string claim_id;
  ArtifactDescriptor declared;
};

// Receives `body` as the artifact `upload` declares: admits it against the slots, the rows and the
// store's room, streams it into a private temporary file while counting and hashing it (or only
// verifies it when the identical artifact is already stored), checks its size and digest, flushes
// it and publishes it under its final name as a 'ready' row. Answers 200 {"artifact": declared}.
// The whole transfer is bounded by the store's whole-transfer limit and every wait for the body by
// its step limit (408). Throws ApiError; whatever way it ends, it leaves no temporary file, no row
// or file of its own unless it succeeded, and gives its slots back.
boost::asio::awaitable<Response> receive_upload(const Coordinator& state, Upload upload,
                                                BodyReader& body);

// The 200 answer that streams the stored file of (direction, id) described by `descriptor`, with
// its transfer headers. The body goes by the kernel's copy from the file to the socket where both
// allow it, else in pieces read by a streaming task. The slot passes to the body, which gives it
// back when the file has been handed over whole, or when the copy stops on a time limit, a read
// failure or a client that stopped reading or went away. Throws ApiError 503 (and gives the slot
// back) when the file is not in place, not private or of another size.
Response download_response(const Coordinator& state, std::string_view direction,
                           std::string_view id, const ArtifactDescriptor& descriptor,
                           TransferSlot slot);

// PUT /v1/artifacts/inputs/{job}: the producer's upload of a job's input.
boost::asio::awaitable<Response> put_input(const Coordinator& state, const std::string& job,
                                           const Headers& headers, BodyReader& body);

// PUT /v1/nodes/{node}/jobs/{job}/claims/{claim}/output: a worker's upload of its claim's output.
boost::asio::awaitable<Response> put_claim_output(const Coordinator& state, const std::string& node,
                                                  const std::string& job, const std::string& claim,
                                                  const Headers& headers, BodyReader& body);

// GET /v1/artifacts/outputs/{job}: the producer's download of a completed job's committed output.
Response get_output(const Coordinator& state, const std::string& job, const Headers& headers);

// GET /v1/nodes/{node}/jobs/{job}/claims/{claim}/input: the claiming worker's download of its
// job's input.
Response get_claim_input(const Coordinator& state, const std::string& node, const std::string& job,
                         const std::string& claim, const Headers& headers);

// DELETE /v1/artifacts/jobs/{job}: removes every artifact of a job that no longer waits or runs,
// file first, then row. Answers 200 {"deleted": true}.
Response delete_artifacts(const Coordinator& state, const std::string& job, const Headers& headers);

}  // namespace coordinator::artifacts
