/*
 * Stores a finished transcode's output again under a new job's id by playing its file to the
 * upload receiver. The request's form is checked first, then open_source matches it against the
 * database and opens the file, and FileBody stands in for the network body. The refusals made here
 * share one text, so only the status tells their causes apart. The calling thread waits until the
 * copy has ended, which keeps the body and the referenced arguments on its stack alive for the
 * coroutine.
 */
#include "coordinator/artifact_handoff.hpp"

#include <unistd.h>

#include <boost/asio/strand.hpp>
#include <cerrno>
#include <cstddef>
#include <utility>

#include "coordinator/api_error.hpp"
#include "coordinator/artifact_transfer.hpp"
#include "coordinator/artifacts.hpp"
#include "coordinator/body_reader.hpp"
#include "coordinator/store.hpp"
#include "core/errors.hpp"
#include "protocol/job_kinds.hpp"
#include "core/runtime.hpp"
#include "core/security.hpp"
#include "core/sqlite.hpp"

namespace coordinator::artifact_handoff {
namespace {

namespace asio = boost::asio;
using artifacts::canonical_uuid;

// Pieces in which the stored output is fed to the receiver.
constexpr std::size_t kPiece = 4096;

ApiError refused(std::uint16_t status) {
  return ApiError(status, std::string(artifacts::kRefused));
}

// A stored file read as if it were a request body.
class FileBody final : public BodyReader {
 public:
  FileBody(security::File file, std::uint64_t size) : file_(std::move(file)), size_(size) {}

  std::optional<std::uint64_t> declared_length() const override { return size_; }
  std::uint64_t limit() const override { return size_; }

  // Each call continues at the descriptor's own file position, and 0 at the end of the file is
  // what the receiver takes as the end of the body. Given large enough buffers, 10000 bytes arrive
  // as 4096, 4096, 1808 and then 0.
  asio::awaitable<std::size_t> read_some(std::span<std::byte> buffer) override {
    const int fd = file_.fd();
    const std::size_t want = std::min(buffer.size(), kPiece);
    std::byte* out = buffer.data();
    auto read = [fd, out, want]() -> std::size_t {
      for (;;) {
        const ssize_t got = ::read(fd, out, want);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) throw BodyError(BodyFailure::kUnreadable, "stored output unreadable");
      }
    };
    co_return co_await runtime::blocking(read);
  }

 private:
  security::File file_;
  std::uint64_t size_;
};

// The source's stored output, checked against the source job, its result and the request, and
// opened; the database lock is held throughout.
security::File open_source(const Coordinator& state, const FromOutput& request) {
  return state.db([&](sqlite::Database& db) {
    const std::optional<store::JobOutcome> source = store::job_outcome(db, request.source_job_id);
    if (!source || !source->node_id || !source->claim_id || !source->result) throw refused(409);
    // Stays empty when the result does not parse, lacks the member or holds an unreadable one;
    // each of these ends in the 409 below.
    std::optional<ArtifactDescriptor> recorded;
    try {
      const json::Node result = json::parse(*source->result);
      if (const json::Node* value = output_artifact_value(result)) {
        recorded = output_artifact_descriptor(*value);
      }
    } catch (const json::DecodeError&) {
      // A result that does not parse names no output.
    }

    const std::optional<artifacts::Row> stored =
        artifacts::row(db, "output", *source->claim_id, state.clock().now_unix());
    if (!stored) throw refused(410);
    const ArtifactDescriptor& wanted = request.output_artifact;
    // The request must agree with both the job's result and the stored row, and the output's id
    // must be the claim's. A row that is only 'ready', as the receiver leaves it after an upload,
    // is not enough.
    const bool handed_off =
        source->kind == job_kinds::kVideoTranscode && source->status == "completed" &&
        wanted.id == *source->claim_id && recorded && *recorded == wanted &&
        stored->descriptor == wanted && stored->state == "committed" &&
        stored->job_id == request.source_job_id && stored->claim_id == *source->claim_id &&
        stored->node_id == *source->node_id;
    if (!handed_off) throw refused(409);

    try {
      security::File file = security::private_file(state.files().path("output", wanted.id));
      if (file.size() != wanted.size) throw refused(503);
      return file;
    } catch (const ApiError&) {
      // ApiError is itself an errors::Error, so without this handler the next one would wrap the
      // 503 above a second time.
      throw;
    } catch (const errors::Error&) {
      throw ApiError(503, std::string(artifacts::kRefused), std::current_exception());
    }
  });
}

}  // namespace

const json::Node* output_artifact_value(const json::Node& result) {
  if (result.kind != json::Kind::object) return nullptr;
  const json::Node* found = nullptr;
  for (const json::Member& member : result.members) {
    if (member.key != "output_artifact") continue;
    if (found != nullptr) return nullptr;
    found = member.value.get();
  }
  // The pointer borrows from `result` and is valid only as long as that tree lives.
  return found;
}

std::optional<ArtifactDescriptor> output_artifact_descriptor(const json::Node& value) {
  try {
    return json::from_node<ArtifactDescriptor>(value);
  } catch (const json::DecodeError&) {
    return std::nullopt;
  }
}

Response input_from_output(const Coordinator& state, const std::string& job, const Headers& headers,
                           const FromOutput& request) {
  // The token is checked before the request, so a caller without it learns nothing about the
  // fields.
  Coordinator::auth(headers, state.producer_token());
  const ArtifactDescriptor& output = request.output_artifact;
  if (!canonical_uuid(job) || !canonical_uuid(request.source_job_id) ||
      job == request.source_job_id || !canonical_uuid(output.id) || output.size < 1 ||
      output.size > artifacts::kMaxOutputBytes || output.mime != "video/mp4") {
    throw refused(400);
  }

  // The file stays open with this request even if the source is swept or deleted meanwhile.
  security::File file = open_source(state, request);
  FileBody body(std::move(file), output.size);
  // An input is keyed by its job and has no node or claim, as in put_input. With the output's
  // digest declared, the receiver hashes the copy against it; repeating a finished hand-off only
  // verifies the input already stored.
  artifacts::Upload upload{"input", job, job,
                           "",      "",  {job, output.size, output.sha256, output.mime}};
  runtime::Runtime* runtime = runtime::Runtime::current();
  if (runtime == nullptr) throw ApiError(503, std::string(artifacts::kRefused));
  asio::awaitable<Response> receipt = artifacts::receive_upload(state, std::move(upload), body);
  // The receiver spawns its reading and hashing coroutines on the executor it runs on, so the
  // strand keeps them from resuming at the same time.
  return runtime->block_on(
      runtime::run_on(asio::make_strand(runtime->executor()), std::move(receipt)));
}

}  // namespace coordinator::artifact_handoff
