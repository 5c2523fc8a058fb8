// The coordinator's HTTP API: the table of its 34 routes and the steps every request passes
// through, independent of the HTTP library.
//
// The server (http_server.cpp) walks a request through these steps in order: match() finds the
// route; the route's concurrency permit is taken (by the server); admit() checks the bearer token
// of the role the path belongs to; check_body() refuses a JSON body of the wrong type or declared
// length before it is read; the body is read; dispatch() decodes it and runs the handler; finish()
// adds the cache headers. Handlers of later modules plug in with handle(), handle_json() or
// handle_stream(); a route without a handler answers 404 once its body rules have passed.
//
// Thread-safety: a Router is built on one thread, then only read; any number of requests may use
// it at once.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "coordinator/body_reader.hpp"
#include "coordinator/coordinator.hpp"
#include "coordinator/http_message.hpp"
#include "core/json.hpp"
#include "core/wiping.hpp"

namespace coordinator {

// Whose bearer token a path needs.
enum class Role : std::uint8_t { kObserver, kNode, kProducer };

// How a route takes its request body.
enum class BodyKind : std::uint8_t {
  kNone,    // reads no body
  kJson,    // a JSON record, decoded before the handler runs
  kRaw,     // the whole body as bytes under the route's limit; the handler decodes it
  kStream,  // read by the handler while it arrives
};

// Routes, in table order.
enum class RouteId : std::uint8_t {
  kStatus,
  kSubmitJob,
  kReadJob,
  kNodeControlStatus,
  kNodeControlRestart,
  kNodeControlPoll,
  kNodeControlClaim,
  kNodeControlArm,
  kNodeControlComplete,
  kReadNodeLabel,
  kSetNodeLabel,
  kMongoStatus,
  kMongoApprove,
  kNodeMongoClaim,
  kNodeMongoComplete,
  kNodeEvents,
  kWorkerObservations,
  kHeartbeat,
  kNodeHealth,
  kNodeCapacity,
  kClaim,
  kComplete,
  kPutInput,
  kInputFromOutput,
  kGetOutput,
  kDeleteJobArtifacts,
  kClaimInput,
  kPutClaimOutput,
  kPostgresDiscover,
  kPostgresGrant,
  kPostgresComplete,
  kPostgresRequests,
  kPostgresApprove,
  kPostgresCredentials,
};

struct RouteSpec {
  std::string_view method;
  // Literal segments and "{name}" segments, each of which matches one non-empty segment.
  std::string_view pattern;
  Role role;
  // Largest body in bytes; 0 means the router-wide default limit.
  std::uint64_t limit;
  BodyKind body;
};

inline constexpr std::size_t kRouteCount = 34;

inline constexpr std::array<RouteSpec, kRouteCount> kRoutes = {{
    {"GET", "/v1/status", Role::kObserver, 0, BodyKind::kNone},
    {"POST", "/v1/jobs", Role::kProducer, 0, BodyKind::kJson},
    {"GET", "/v1/jobs/{id}", Role::kProducer, 0, BodyKind::kNone},
    {"GET", "/v1/node-control/status", Role::kProducer, 0, BodyKind::kNone},
    {"POST", "/v1/node-control/restart", Role::kProducer, 4096, BodyKind::kJson},
    {"POST", "/v1/nodes/control/poll", Role::kNode, 4096, BodyKind::kJson},
    {"POST", "/v1/nodes/control/claim", Role::kNode, 4096, BodyKind::kJson},
    {"POST", "/v1/nodes/control/arm", Role::kNode, 4096, BodyKind::kJson},
    {"POST", "/v1/nodes/control/complete", Role::kNode, 4096, BodyKind::kJson},
    {"GET", "/v1/node-labels/{node}", Role::kProducer, 0, BodyKind::kNone},
    {"POST", "/v1/node-labels", Role::kProducer, 4096, BodyKind::kJson},
    {"GET", "/v1/mongo/status", Role::kProducer, 0, BodyKind::kNone},
    {"POST", "/v1/mongo/approve", Role::kProducer, 4096, BodyKind::kJson},
    {"POST", "/v1/nodes/mongo/claim", Role::kNode, 4096, BodyKind::kJson},
    {"POST", "/v1/nodes/mongo/complete", Role::kNode, 4096, BodyKind::kJson},
    {"POST", "/v1/nodes/events", Role::kNode, 32768, BodyKind::kJson},
    {"POST", "/v1/worker-observations", Role::kProducer, 4096, BodyKind::kJson},
    {"POST", "/v1/nodes/heartbeat", Role::kNode, 0, BodyKind::kJson},
    {"POST", "/v1/nodes/health", Role::kNode, 4096, BodyKind::kJson},
    {"POST", "/v1/nodes/capacity", Role::kNode, 8192, BodyKind::kJson},
    {"POST", "/v1/nodes/claim", Role::kNode, 0, BodyKind::kJson},
    {"POST", "/v1/nodes/complete", Role::kNode, 0, BodyKind::kJson},
    {"PUT", "/v1/artifacts/inputs/{job}", Role::kProducer, 100663296, BodyKind::kStream},
    {"POST", "/v1/artifacts/inputs/{job}/from-output", Role::kProducer, 16384, BodyKind::kJson},
    {"GET", "/v1/artifacts/outputs/{job}", Role::kProducer, 0, BodyKind::kNone},
    {"DELETE", "/v1/artifacts/jobs/{job}", Role::kProducer, 0, BodyKind::kNone},
    {"GET", "/v1/nodes/{node}/jobs/{job}/claims/{claim}/input", Role::kNode, 0, BodyKind::kNone},
    {"PUT", "/v1/nodes/{node}/jobs/{job}/claims/{claim}/output", Role::kNode, 67108864,
     BodyKind::kStream},
    {"POST", "/v1/nodes/postgres/discover", Role::kNode, 16384, BodyKind::kRaw},
    {"POST", "/v1/nodes/postgres/grant", Role::kNode, 16384, BodyKind::kRaw},
    {"POST", "/v1/nodes/postgres/complete", Role::kNode, 16384, BodyKind::kRaw},
    {"GET", "/v1/postgres/requests", Role::kProducer, 0, BodyKind::kNone},
    {"POST", "/v1/postgres/approve", Role::kProducer, 16384, BodyKind::kRaw},
    {"POST", "/v1/postgres/credentials", Role::kProducer, 16384, BodyKind::kRaw},
}};

constexpr const RouteSpec& route_spec(RouteId id) { return kRoutes[static_cast<std::size_t>(id)]; }

// The role whose token a request path needs: the observer on exactly "/v1/status", a node on
// every path under "/v1/nodes/", the producer everywhere else.
Role role_for_path(std::string_view path);

// True for the paths whose answers carry credentials or operator data and must not be cached.
bool cache_sensitive(std::string_view path);

// True for the routes whose bodies may carry a credential: the cache-sensitive ones. The server
// reads their requests into buffers that are wiped when freed; other routes pay nothing for it.
bool secret_route(RouteId id);

// The router-wide body limit: the larger of the payload and result bounds plus 64 KiB.
std::uint64_t default_body_limit(const config::CoordinatorConfig& config);

// Where a request path and method lead.
struct Match {
  enum class Kind : std::uint8_t {
    kRoute,        // `route` serves this method and path
    kWrongMethod,  // `route` has this path but another method
    kNoRoute,      // no route has this path
  };
  Kind kind = Kind::kNoRoute;
  RouteId route = RouteId::kStatus;
  // The path's texts at the pattern's {segments}, as sent (still percent-encoded).
  std::vector<std::string_view> params;
};

// Matches the path exactly as sent: the same text that decides the token role.
Match match(std::string_view method, std::string_view path);

// Requests of one route and method share a counter of requests in flight; so do the requests of
// one path's other methods, and all requests no route serves.
inline constexpr std::size_t kPermitGroups = 2 * kRouteCount + 1;
inline constexpr std::size_t kPermitsPerGroup = 8;
std::size_t permit_group(const Match& match);

// A handler of a route that reads no body or a raw body.
using Handler = std::function<Response(const Coordinator&, Request&)>;
// A handler that may hand its write to the server (see StagedWrite).
using StagingHandler = std::function<Staged(const Coordinator&, Request&)>;
// A handler of a streaming route; it runs on the connection's executor and must not block.
using StreamHandler =
    std::function<boost::asio::awaitable<Response>(const Coordinator&, Request&, BodyReader&)>;

// Runs a staged write on the calling thread, waiting for its group, and gives its answer;
// failures are thrown as the handler's own would be. An answer passes unchanged.
Response settle(const Coordinator& state, Staged staged);

class Router {
 public:
  explicit Router(Coordinator state);

  // Plugs in the handler of a route that reads no body or a raw body.
  void handle(RouteId id, Handler handler);
  // Plugs in the handler of a JSON route: fn(const Coordinator&, Request&, Record&&) -> Response
  // (or Staged) runs with the record decoded as `options` say. On a node route the record names
  // its node in `node_id`, and the request must carry that node's own token.
  template <class Record, class F>
  void handle_json(RouteId id, F fn, json::ParseOptions options = {});
  // As handle_json for a handler that never blocks: it decodes, checks and answers or stages a
  // write, without waiting for the database or a file. The server runs it on the connection's
  // thread when the body is small (see http_server.hpp).
  template <class Record, class F>
  void stage_json(RouteId id, F fn, json::ParseOptions options = {});
  // Plugs in the handler of a streaming route.
  void handle_stream(RouteId id, StreamHandler handler);

  const Coordinator& state() const { return state_; }
  // The route's body limit in bytes (its own, or the router-wide default).
  std::uint64_t body_limit(RouteId id) const;
  // True once a handler serves the route.
  bool has_handler(RouteId id) const;
  // True when the route's handler was plugged in by stage_json().
  bool never_blocks(RouteId id) const { return never_blocks_[static_cast<std::size_t>(id)]; }

  // The authentication step: nullopt when the request carries the token of its path's role,
  // otherwise the 401 answer (without cache headers).
  std::optional<Response> admit(const Request& request) const;

  // The answer for a request that passed admission but matches no route (404) or not its method
  // (405), or nullopt when a route serves it. A route whose handler is not plugged in yet still
  // applies its body rules and then answers 404 from dispatch().
  std::optional<Response> unrouted(const Match& match) const;

  // The refusal of a body before it is read, or nullopt: a JSON route refuses a Content-Type that
  // is not JSON (415) and a declared length over its limit (413).
  std::optional<Response> check_body(RouteId id, const Request& request,
                                     std::optional<std::uint64_t> declared_length) const;

  // Decodes the path parameters and, for a JSON route, the body; runs the handler; turns its
  // failure into the answer. Never throws. Runs blocking work: call it on the blocking pool.
  // A staged write is queued and waited for on the calling thread.
  Response dispatch(RouteId id, Request& request, const Match& match) const;
  // The same, handing a staged write back to the caller, which queues it (with the upkeep) and
  // then calls answer_staged().
  Staged dispatch_staged(RouteId id, Request& request, const Match& match) const;
  // The answer of a staged write whose group has ended with `failure` (null on success). Never
  // throws.
  Response answer_staged(StagedWrite& write, const std::exception_ptr& failure) const;
  // The same for a streaming route; runs on the caller's executor.
  boost::asio::awaitable<Response> dispatch_stream(RouteId id, Request& request, const Match& match,
                                                   BodyReader& body) const;

  // Adds the no-store cache headers to every answer on a cache-sensitive path.
  static void finish(std::string_view path, Response& response);

  // The plain-text answers of a body that could not be buffered.
  static Response body_too_large();
  static Response body_unreadable(std::string_view cause);
  // The plain-text answers of a JSON body that does not decode: 400 for text that is not JSON
  // (a json::SyntaxError), 422 for JSON that does not fit the record.
  static Response json_rejection(const json::DecodeError& error);

 private:
  // Fills request.params from the match; false when a parameter is not UTF-8 once decoded.
  static bool decode_params(const Match& match, Request& request);
  // The answer of a handler's failure.
  Response failure_answer() const;

  Coordinator state_;
  std::uint64_t default_limit_;
  std::array<StagingHandler, kRouteCount> handlers_;
  std::array<StreamHandler, kRouteCount> stream_handlers_;
  std::array<bool, kRouteCount> never_blocks_{};
};

template <class Record, class F>
void Router::handle_json(RouteId id, F fn, json::ParseOptions options) {
  const RouteSpec& spec = route_spec(id);
  if (spec.body != BodyKind::kJson) throw std::logic_error("route does not take a JSON body");
  constexpr bool kNamesNode = requires(const Record& record) {
    { record.node_id } -> std::convertible_to<std::string_view>;
  };
  const bool node_route = spec.role == Role::kNode;
  if (node_route && !kNamesNode) throw std::logic_error("node route record must name its node");
  const bool secret = secret_route(id);
  handlers_[static_cast<std::size_t>(id)] = [fn = std::move(fn), node_route, secret, options](
                                                const Coordinator& state,
                                                Request& request) -> Staged {
    // Decoded where it stays: a record moved into place would leave the bytes of its short texts
    // (a credential's among them) behind in the one it left. The body is read once: a refusal
    // knows whether the text was JSON at all.
    Record record{};
    try {
      // A record with a reader of its own (one that names the member that failed) uses it.
      // A route that may carry a credential overwrites what the reading lets go of.
      if constexpr (requires { Record::read_json(std::string_view()); }) {
        record = Record::read_json(request.body);
      } else if (secret) {
        wiping::decode_into(request.body, record, options);
      } else {
        json::decode_text(request.body, record, options);
      }
    } catch (const json::DecodeError& error) {
      return Staged(json_rejection(error));
    }
    // The record holds what the handler needs; a large submission is not kept twice while it is
    // stored.
    request.drop_body();
    if constexpr (kNamesNode) {
      if (node_route) state.auth_node(request.headers, record.node_id);
    }
    return Staged(fn(state, request, std::move(record)));
  };
}

template <class Record, class F>
void Router::stage_json(RouteId id, F fn, json::ParseOptions options) {
  handle_json<Record>(id, std::move(fn), options);
  never_blocks_[static_cast<std::size_t>(id)] = true;
}

}  // namespace coordinator
