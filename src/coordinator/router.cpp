/*
 * Turns a method and path into a route, decides who may use it, and runs its handler so that
 * failures come back as responses. Matching works on the raw path; parameters are percent-decoded
 * only at dispatch, just before the check of the node they name. Plain handlers are wrapped to fit
 * the table of staged ones, while streaming handlers have their own. A staged result is either a
 * finished response or a write that must be carried out before its answer is built. Exceptions
 * from all dispatch paths meet in one translation to a response.
 */
#include "coordinator/router.hpp"

#include <limits>

#include "coordinator/api_error.hpp"
#include "core/text.hpp"

namespace coordinator {
namespace {

constexpr std::string_view kStatusPath = "/v1/status";
constexpr std::string_view kNodesPrefix = "/v1/nodes/";

// Compared as plain text: an entry ending in a slash covers only what lies below it, while the
// last one also covers its own bare path and any longer text that starts the same.
constexpr std::array<std::string_view, 7> kSensitivePrefixes = {
    "/v1/postgres/", "/v1/nodes/postgres/", "/v1/node-control/", "/v1/nodes/control/",
    "/v1/mongo/",    "/v1/nodes/mongo/",    "/v1/node-labels"};
constexpr std::array<std::string_view, 2> kSensitivePaths = {"/v1/nodes/events",
                                                             "/v1/worker-observations"};

// Splits "/a/b/c" into "a", "b", "c"; empty segments are kept so that they never match.
std::vector<std::string_view> segments(std::string_view path) {
  // "/a//b" gives "a", "" and "b", and "/" gives one empty segment. A path without a leading slash
  // gives none, which match() takes as no route. The views point into the caller's text.
  std::vector<std::string_view> out;
  if (path.empty() || path.front() != '/') return out;
  path.remove_prefix(1);
  while (true) {
    std::size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// The size test keeps a bare "{}" a literal segment.
bool is_parameter(std::string_view segment) {
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

// Matches a path against a pattern; on success appends the texts at the {segments}.
bool matches(std::string_view pattern, const std::vector<std::string_view>& path,
             std::vector<std::string_view>& params) {
  std::vector<std::string_view> parts = segments(pattern);
  if (parts.size() != path.size()) return false;
  // Collected aside so that a failed match leaves the caller's list untouched; a success replaces
  // that list. The views still point into the request's path, which must outlive them.
  std::vector<std::string_view> found;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (is_parameter(parts[i])) {
      if (path[i].empty()) return false;
      found.push_back(path[i]);
    } else if (parts[i] != path[i]) {
      return false;
    }
  }
  params = std::move(found);
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes a path segment; a "%" not followed by two hexadecimal digits stays as it is.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text, so a trailing "%4" is copied as it stands. "%41"
    // becomes 4 * 16 + 1 = 65, the letter A. Decoded output is not scanned again: "%2541" yields
    // "%41".
    if (text[i] == '%' && i + 2 < text.size()) {
      int high = hex_value(text[i + 1]);
      int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// The index of the {node} segment among a node route's parameters, or -1.
int node_parameter(const RouteSpec& spec) {
  // The index counts parameters, not segments, because it is used on the decoded parameter list:
  // in "/x/{id}/{node}" the answer is 1, though the segment stands third.
  if (spec.role != Role::kNode) return -1;
  int index = 0;
  for (std::string_view part : segments(spec.pattern)) {
    if (!is_parameter(part)) continue;
    if (part == "{node}") return index;
    ++index;
  }
  return -1;
}

}  // namespace

// Works on the path alone, so paths that match no route have a role too. The node prefix includes
// its slash: "/v1/nodes" by itself falls to the producer.
Role role_for_path(std::string_view path) {
  if (path == kStatusPath) return Role::kObserver;
  if (path.starts_with(kNodesPrefix)) return Role::kNode;
  return Role::kProducer;
}

bool cache_sensitive(std::string_view path) {
  for (std::string_view prefix : kSensitivePrefixes) {
    if (path.starts_with(prefix)) return true;
  }
  for (std::string_view exact : kSensitivePaths) {
    if (path == exact) return true;
  }
  return false;
}

// Judges the route's pattern, so the answer is the same for every request to that route.
bool secret_route(RouteId id) { return cache_sensitive(route_spec(id).pattern); }

std::uint64_t default_body_limit(const config::CoordinatorConfig& config) {
  const std::uint64_t larger =
      std::max<std::uint64_t>(config.max_payload_bytes, config.max_result_bytes);
  constexpr std::uint64_t kRoom = 65536;
  const std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
  // Compared by subtraction because the sum could wrap round to a tiny limit. A larger size of
  // 1000000 gives 1065536; one within 65536 of the maximum gives the maximum.
  return larger > most - kRoom ? most : larger + kRoom;
}

Match match(std::string_view method, std::string_view path) {
  Match result;
  std::vector<std::string_view> parts = segments(path);
  if (parts.empty()) return result;
  bool path_known = false;
  for (std::size_t i = 0; i < kRoutes.size(); ++i) {
    std::vector<std::string_view> params;
    if (!matches(kRoutes[i].pattern, parts, params)) continue;
    // A path match with another method does not end the search, since a later row may hold the
    // same path with the right one. Only the first such row is remembered.
    if (kRoutes[i].method == method) {
      result.kind = Match::Kind::kRoute;
      result.route = static_cast<RouteId>(i);
      result.params = std::move(params);
      return result;
    }
    if (!path_known) {
      path_known = true;
      result.kind = Match::Kind::kWrongMethod;
      result.route = static_cast<RouteId>(i);
    }
  }
  return result;
}

// Groups are laid out as routes, then wrong methods, then one shared by all unknown paths. With 10
// routes, route 3 uses group 3, its wrong method 13, and no route 20, so callers need 2 *
// kRouteCount + 1 groups.
std::size_t permit_group(const Match& match) {
  const auto route = static_cast<std::size_t>(match.route);
  switch (match.kind) {
    case Match::Kind::kRoute:
      return route;
    case Match::Kind::kWrongMethod:
      return kRouteCount + route;
    case Match::Kind::kNoRoute:
      break;
  }
  return 2 * kRouteCount;
}

Response settle(const Coordinator& state, Staged staged) {
  if (Response* answer = std::get_if<Response>(&staged)) return std::move(*answer);
  StagedWrite& write = std::get<StagedWrite>(staged);
  // The write comes before its answer, so a write that throws never yields a success response; the
  // exception goes to the caller.
  state.write_after_upkeep(write.work);
  return write.answer();
}

Router::Router(Coordinator state)
    : state_(std::move(state)), default_limit_(default_body_limit(state_.config())) {}

void Router::handle(RouteId id, Handler handler) {
  const BodyKind body = route_spec(id).body;
  // Checked at registration, so a handler of the wrong kind fails when it is added and not on a
  // request.
  if (body != BodyKind::kNone && body != BodyKind::kRaw) {
    throw std::logic_error("route needs a JSON or streaming handler");
  }
  handlers_[static_cast<std::size_t>(id)] = [handler = std::move(handler)](const Coordinator& state,
                                                                           Request& request) {
    return Staged(handler(state, request));
  };
}

void Router::handle_stream(RouteId id, StreamHandler handler) {
  if (route_spec(id).body != BodyKind::kStream) {
    throw std::logic_error("route does not stream its body");
  }
  stream_handlers_[static_cast<std::size_t>(id)] = std::move(handler);
}

std::uint64_t Router::body_limit(RouteId id) const {
  // A limit of zero in the route table means the route has none of its own.
  const std::uint64_t own = route_spec(id).limit;
  return own != 0 ? own : default_limit_;
}

bool Router::has_handler(RouteId id) const {
  const auto index = static_cast<std::size_t>(id);
  return static_cast<bool>(handlers_[index]) || static_cast<bool>(stream_handlers_[index]);
}

std::optional<Response> Router::admit(const Request& request) const {
  bool admitted = false;
  switch (role_for_path(request.path)) {
    case Role::kObserver:
      admitted = Coordinator::authorized(request.headers, state_.observer_token());
      break;
    case Role::kProducer:
      admitted = Coordinator::authorized(request.headers, state_.producer_token());
      break;
    case Role::kNode:
      // Any node's credentials pass here, as the path's parameters are not decoded yet. Dispatch
      // then checks them against the node the path names.
      admitted = state_.any_node_authorized(request.headers);
      break;
  }
  if (admitted) return std::nullopt;
  return unauthorized().into_response();
}

std::optional<Response> Router::unrouted(const Match& match) const {
  switch (match.kind) {
    case Match::Kind::kNoRoute:
      return Response::empty(404);
    case Match::Kind::kWrongMethod: {
      Response response = Response::empty(405);
      response.headers.add("Allow", std::string(route_spec(match.route).method));
      return response;
    }
    case Match::Kind::kRoute:
      break;
  }
  return std::nullopt;
}

std::optional<Response> Router::check_body(RouteId id, const Request& request,
                                           std::optional<std::uint64_t> declared_length) const {
  if (route_spec(id).body != BodyKind::kJson) return std::nullopt;
  if (!has_json_content_type(request.headers)) {
    return Response::text(415, "Expected request with `Content-Type: application/json`");
  }
  // A length equal to the limit passes. A body without a declared length passes too, leaving the
  // limit to whoever reads it.
  if (declared_length && *declared_length > body_limit(id)) return body_too_large();
  return std::nullopt;
}

bool Router::decode_params(const Match& match, Request& request) {
  request.params.clear();
  for (std::string_view raw : match.params) {
    std::string decoded = percent_decode(raw);
    // Checked after decoding, because escapes such as "%FF" can produce bytes that are not UTF-8.
    // On failure the request keeps the parameters decoded so far, so callers must not go on to use
    // them.
    if (!text::valid_utf8(decoded)) return false;
    request.params.push_back(std::move(decoded));
  }
  return true;
}

Response Router::failure_answer() const {
  try {
    // Rethrows the exception being handled to sort it by type. This may only be called from within
    // a catch block; with no exception in flight, the bare throw ends the process.
    throw;
  } catch (const ApiError& error) {
    return error.into_response();
  } catch (...) {
    // Details of an unexpected failure never reach the client.
    if (!state_.database_usable()) return database_unavailable().into_response();
    return ApiError(500, "internal error").into_response();
  }
}

Staged Router::dispatch_staged(RouteId id, Request& request, const Match& match) const {
  try {
    if (!decode_params(match, request)) {
      return Response::text(400, "Invalid URL: path parameter is not valid UTF-8");
    }
    const RouteSpec& spec = route_spec(id);
    if (int node = node_parameter(spec); node >= 0) {
      // Needs the decoded name, so it follows decode_params. No result is looked at: a refusal
      // keeps the handler from running only by throwing, which the catch below turns into an
      // answer.
      state_.auth_node(request.headers, request.params[static_cast<std::size_t>(node)]);
    }
    const StagingHandler& handler = handlers_[static_cast<std::size_t>(id)];
    if (!handler) return Response::empty(404);
    return handler(state_, request);
  } catch (...) {
    return failure_answer();
  }
}

Response Router::answer_staged(StagedWrite& write, const std::exception_ptr& failure) const {
  try {
    // Rethrowing makes the failure of a write done elsewhere the current exception, as
    // failure_answer() requires. A null pointer means no failure was reported, and the answer is
    // built.
    if (failure) std::rethrow_exception(failure);
    return write.answer();
  } catch (...) {
    return failure_answer();
  }
}

Response Router::dispatch(RouteId id, Request& request, const Match& match) const {
  try {
    // dispatch_staged() catches its own failures; the outer try is for the write and the building
    // of its answer in settle().
    return settle(state_, dispatch_staged(id, request, match));
  } catch (...) {
    return failure_answer();
  }
}

boost::asio::awaitable<Response> Router::dispatch_stream(RouteId id, Request& request,
                                                         const Match& match,
                                                         BodyReader& body) const {
  // Once set, the answer keeps later steps from running, so a refused request never reaches the
  // handler or its body.
  std::optional<Response> answer;
  try {
    if (!decode_params(match, request)) {
      answer = Response::text(400, "Invalid URL: path parameter is not valid UTF-8");
    } else if (int node = node_parameter(route_spec(id)); node >= 0) {
      state_.auth_node(request.headers, request.params[static_cast<std::size_t>(node)]);
    }
    const StreamHandler& handler = stream_handlers_[static_cast<std::size_t>(id)];
    if (!answer && !handler) answer = Response::empty(404);
    if (!answer) answer = co_await handler(state_, request, body);
  } catch (...) {
    answer = failure_answer();
  }
  co_return std::move(*answer);
}

void Router::finish(std::string_view path, Response& response) {
  // Goes by the request's path and not by a matched route, so refusals and unknown paths under a
  // sensitive prefix are marked as well.
  if (!cache_sensitive(path)) return;
  response.headers.set("Cache-Control", "no-store");
  response.headers.set("Pragma", "no-cache");
}

Response Router::body_too_large() {
  return Response::text(413, "Failed to buffer the request body: length limit exceeded");
}

Response Router::body_unreadable(std::string_view cause) {
  // The cause is sent to the client word for word.
  std::string text = "Failed to buffer the request body: ";
  text += cause;
  return Response::text(400, std::move(text));
}

Response Router::json_rejection(const json::DecodeError& error) {
  // The narrower type is tested first: malformed JSON is answered 400, and other decoding errors
  // 422.
  if (dynamic_cast<const json::SyntaxError*>(&error) != nullptr) {
    return Response::text(400, "Failed to parse the request body as JSON: " + error.message());
  }
  return Response::text(
      422, "Failed to deserialize the JSON body into the target type: " + error.message());
}

}  // namespace coordinator
