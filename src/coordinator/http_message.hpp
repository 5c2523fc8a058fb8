// The HTTP request and answer as the coordinator's route handlers see them.
//
// These are plain values with no tie to the HTTP library: the server (http_server.cpp) fills a
// Request from the wire and writes a Response back, so handlers are ordinary functions over them.
// A Request or Response is owned by one request at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/security.hpp"
#include "core/wiping.hpp"

namespace sqlite {
class Database;
}

namespace coordinator {

class BodySource;

struct Header {
  std::string name;
  std::string value;
};

// Header fields in arrival order; names compare case-insensitively, values are kept as sent.
class Headers {
 public:
  void add(std::string name, std::string value);
  // Replaces every field named `name` by one field with `value`.
  void set(std::string_view name, std::string value);
  // The first value of the field named `name`, or null.
  const std::string* find(std::string_view name) const;
  // How many fields are named `name`.
  std::size_t count(std::string_view name) const;
  const std::vector<Header>& fields() const { return fields_; }

 private:
  std::vector<Header> fields_;
};

// Why a raw-body route got no body: the handlers of those routes answer these themselves.
enum class BodyFailure : std::uint8_t {
  kTooLarge,    // declared or received length over the route's limit
  kUnreadable,  // the stream broke off or was malformed
};

struct Request {
  std::string method;
  // The path of the request target exactly as sent (not percent-decoded), without the query.
  std::string path;
  std::string query;
  Headers headers;
  // The texts of the pattern's {segments}, percent-decoded, in pattern order.
  std::vector<std::string> params;
  // The whole body of a JSON or raw-body route; empty for routes that read no body. On a route
  // whose body may carry a credential it wipes its memory when freed (the server chooses).
  wiping::String body;
  // Set instead of `body` when a raw-body route's body could not be read whole.
  std::optional<BodyFailure> body_failure;
  // The TCP peer's address ("127.0.0.1", "::1"), or empty when unknown.
  std::string peer_address;

  // Frees the body now, once it has been decoded: a large body is not kept twice, and a secret
  // one does not outlive its reading.
  void drop_body() noexcept;
};

// A file sent as the answer's body: `size` bytes from the start of the open file.
struct FileBody {
  security::File file;
  std::uint64_t size = 0;
};

struct Response {
  std::uint16_t status = 200;
  Headers headers;
  std::string body;
  // An answer that carries a credential: sent instead of `body` when not empty, and wiped when
  // freed.
  wiping::String secret_body;
  // When set, the answer's body is streamed from this file and `body` is ignored.
  std::shared_ptr<FileBody> file;
  // When set, the answer's body is produced while it is sent and `body` is ignored.
  std::shared_ptr<BodySource> stream;
  // Anything the answer must keep alive until it has been sent whole (a transfer permit).
  std::shared_ptr<void> hold;

  // `status` with a JSON body (Content-Type: application/json).
  static Response json(std::uint16_t status, std::string body);
  // `status` with a JSON body that carries a credential.
  static Response secret_json(std::uint16_t status, wiping::String body);
  // `status` with a plain-text body (Content-Type: text/plain; charset=utf-8).
  static Response text(std::uint16_t status, std::string body);
  // `status` with an empty body and no Content-Type.
  static Response empty(std::uint16_t status);
};

// The database work of a request that reaps and then writes, handed to the server so that the
// request waits for its write group without holding a thread (Coordinator::enqueue_write):
// `work` runs in the group after the group's upkeep pass and keeps what the answer needs; `answer`
// builds the reply once the group has committed. Both may throw as handlers do.
struct StagedWrite {
  std::function<void(sqlite::Database&)> work;
  std::function<Response()> answer;
};

// A handler's outcome: its answer, or a write to queue before answering.
using Staged = std::variant<Response, StagedWrite>;

// Stages `work`, a function of the connection returning the Response, as a StagedWrite answered
// with what it returned. `work` is copied; it must own what it uses.
template <class F>
StagedWrite stage(F work) {
  auto reply = std::make_shared<std::optional<Response>>();
  return StagedWrite{
      [reply, work = std::move(work)](sqlite::Database& db) mutable { reply->emplace(work(db)); },
      [reply] { return std::move(**reply); }};
}

// True when the Content-Type field names JSON: application/json or application/<x>+json, with any
// parameters, in any letter case.
bool has_json_content_type(const Headers& headers);

}  // namespace coordinator
