#include "core/http_client.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <cerrno>
#include <exception>
#include <utility>

#include "core/file_batch.hpp"
#include "core/http_client_transport.hpp"
#include "core/runtime.hpp"

namespace security {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

// What copy_to gathers before each write on the blocking pool.
constexpr std::size_t kCopyBatch = 256 * 1024;

}  // namespace

namespace detail {

struct ClientState {
  ClientSettings settings;
  std::shared_ptr<TlsContext> tls;
};

// A request as it goes on the wire.
struct Outgoing {
  std::string method;
  std::string target;           // origin form: path and query
  std::vector<Header> headers;  // complete, Host first
  std::string body;
  std::optional<UploadFile> upload;
};

struct Deadlines {
  Deadline connect;  // resolve, connect and handshake
  Deadline request;  // everything, body reading included
};

// Ends the concurrent body write once the answer's head is in: a server may answer (and close)
// before it has read the whole body. A write that fails on the network leaves the head read
// running, since the answer may already be on its way; any other write failure ends both.
struct StopWritingOnHead {
  asio::cancellation_type_t operator()(std::exception_ptr write_error) const {
    if (!write_error) return asio::cancellation_type::none;
    try {
      std::rethrow_exception(write_error);
    } catch (const TransportError&) {
      return asio::cancellation_type::none;
    } catch (...) {
      return asio::cancellation_type::terminal;
    }
  }
  asio::cancellation_type_t operator()(std::exception_ptr, bool) const {
    return asio::cancellation_type::terminal;
  }
};

[[noreturn]] void fail_protocol(std::string_view step, const boost::system::error_code& error) {
  throw TransportError(std::string(step), std::make_exception_ptr(errors::Error(error.message())));
}

// One HTTP/1.1 exchange over a transport. Everything that touches the transport runs on the
// connection's strand: the transport's timers, the TLS engine and the concurrent body write and
// head read share its state.
class Connection {
 public:
  using Strand = asio::strand<asio::any_io_executor>;

  Connection(Strand strand, std::unique_ptr<Transport> transport)
      : strand_(std::move(strand)), transport_(std::move(transport)) {}

  // Connects, sends the request and reads the answer's head. Runs on the strand.
  asio::awaitable<Head> exchange(Endpoint endpoint, Outgoing outgoing, Deadlines deadlines) {
    co_await transport_->connect(endpoint, deadlines.connect);
    outgoing_ = std::move(outgoing);
    deadline_ = deadlines.request;
    const std::string head_text = serialize_head();
    co_await transport_->write(head_text, deadline_);
    if (!outgoing_.upload && outgoing_.body.empty()) {
      co_await read_head();
      co_return head();
    }
    auto [order, write_error, head_error, head_read] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(strand_, write_body(), asio::deferred),
            asio::co_spawn(strand_, read_head(), asio::deferred))
            .async_wait(StopWritingOnHead(), asio::use_awaitable);
    if (head_error) {
      if (write_error && order[0] == 0) std::rethrow_exception(write_error);
      std::rethrow_exception(head_error);
    }
    co_return head();
  }

  // Reads the next piece of the body; 0 at its end. Any executor.
  asio::awaitable<std::size_t> read_some(std::span<char> buffer, Deadline deadline) {
    co_return co_await runtime::run_on(strand_, read_piece(buffer, deadline));
  }

 private:
  std::string serialize_head() const {
    std::string text = outgoing_.method + " " + outgoing_.target + " HTTP/1.1\r\n";
    for (const Header& header : outgoing_.headers) {
      text += header.name + ": " + header.value + "\r\n";
    }
    text += "\r\n";
    return text;
  }

  asio::awaitable<void> write_body() {
    if (!outgoing_.upload) {
      co_await transport_->write(outgoing_.body, deadline_);
      co_return;
    }
    const UploadFile upload = *outgoing_.upload;
    std::array<char, 4096> piece;
    for (std::uint64_t offset = 0; offset < upload.size;) {
      const std::size_t want = std::min<std::uint64_t>(piece.size(), upload.size - offset);
      const ssize_t got = ::pread(upload.fd, piece.data(), want, static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        throw errors::Error("read upload file", std::make_exception_ptr(errors::last_os_error()));
      }
      if (got == 0) throw errors::Error("upload file shorter than its declared size");
      co_await transport_->write(std::span<const char>(piece.data(), static_cast<std::size_t>(got)),
                                 deadline_);
      offset += static_cast<std::uint64_t>(got);
    }
  }

  // Reads more input; false at the end of the stream.
  asio::awaitable<bool> fill(Deadline deadline) {
    std::array<char, 16384> chunk;
    const std::size_t got = co_await transport_->read_some(chunk, deadline);
    input_.append(chunk.data(), got);
    co_return got > 0;
  }

  // Reads heads until a final one; interim 1xx heads (but a protocol switch) are skipped.
  asio::awaitable<bool> read_head() {
    while (true) {
      parser_.emplace();
      parser_->body_limit(boost::none);  // callers cap what they read
      parser_->skip(outgoing_.method == "HEAD");
      while (!parser_->is_header_done()) {
        boost::system::error_code error = http::error::need_more;
        std::size_t used = 0;
        if (!input_.empty()) {
          error = {};
          used = parser_->put(asio::buffer(input_), error);
          input_.erase(0, used);
        }
        if (error && error != http::error::need_more) fail_protocol("read response head", error);
        if (parser_->is_header_done() || (!error && used > 0)) continue;
        if (!co_await fill(deadline_)) {
          throw TransportError("read response head",
                               std::make_exception_ptr(errors::Error("connection closed")));
        }
      }
      const unsigned status = parser_->get().result_int();
      if (status >= 200 || status == 101 || status < 100) co_return true;
    }
  }

  Head head() const {
    const auto& message = parser_->get();
    Head head;
    head.status = message.result_int();
    for (const auto& field : message) {
      head.headers.push_back(Header{std::string(field.name_string()), std::string(field.value())});
    }
    if (const auto length = parser_->content_length()) head.content_length = *length;
    return head;
  }

  asio::awaitable<std::size_t> read_piece(std::span<char> buffer, Deadline deadline) {
    auto& body = parser_->get().body();
    while (!parser_->is_done()) {
      boost::system::error_code error = http::error::need_more;
      std::size_t used = 0;
      if (!input_.empty()) {
        error = {};
        body.data = buffer.data();
        body.size = buffer.size();
        used = parser_->put(asio::buffer(input_), error);
        input_.erase(0, used);
      }
      const std::size_t got = body.data == nullptr ? 0 : buffer.size() - body.size;
      body.data = nullptr;
      body.size = 0;
      if (error == http::error::need_buffer) error = {};  // the caller's buffer is full
      if (error && error != http::error::need_more) fail_protocol("read response body", error);
      if (got > 0) co_return got;
      if (parser_->is_done() || (!error && used > 0)) continue;
      if (!co_await fill(deadline)) {
        // The end of the stream ends a body without a length, and is an error for any other.
        parser_->put_eof(error);
        if (error) fail_protocol("read response body", error);
      }
    }
    co_return 0;
  }

  Strand strand_;
  std::unique_ptr<Transport> transport_;
  Outgoing outgoing_;
  Deadline deadline_{};
  std::string input_;  // received, not yet parsed
  std::optional<http::response_parser<http::buffer_body>> parser_;
};

}  // namespace detail

namespace {

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// A header value must not end the header line early (no request smuggling through a value).
bool is_field_value(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool is_host_name(std::string_view host) {
  return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
           c == '.' || c == '_';
  });
}

struct Target {
  detail::Endpoint endpoint;
  bool tls = false;
  std::string host_header;
  std::string path_and_query;
};

Target target_of(const boost::urls::url& url) {
  Target target;
  const std::string_view scheme = url.scheme();
  if (scheme != "http" && scheme != "https") throw errors::Error("unsupported URL scheme");
  target.tls = scheme == "https";
  const std::uint16_t default_port = target.tls ? 443 : 80;

  detail::Endpoint& endpoint = target.endpoint;
  switch (url.host_type()) {
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::ipv6:
      endpoint.host = url.host_address();
      endpoint.address_literal = true;
      break;
    case boost::urls::host_type::name:
      endpoint.host = url.host_name();
      if (!is_host_name(endpoint.host)) throw errors::Error("invalid URL host");
      break;
    default:
      throw errors::Error("URL has no host");
  }
  endpoint.port = default_port;
  if (url.has_port() && !url.port().empty()) {
    std::uint32_t port = 0;
    for (char c : url.port()) {
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
      if (port > 65535) throw errors::Error("invalid port number");
    }
    endpoint.port = static_cast<std::uint16_t>(port);
  }

  target.host_header = url.host_type() == boost::urls::host_type::ipv6
                           ? fmt::format("[{}]", endpoint.host)
                           : endpoint.host;
  if (endpoint.port != default_port) target.host_header += fmt::format(":{}", endpoint.port);
  target.path_and_query = url.encoded_path().empty() ? "/" : std::string(url.encoded_path());
  if (url.has_query()) {
    target.path_and_query += "?";
    target.path_and_query += url.encoded_query();
  }
  return target;
}

// The request as it goes on the wire: Host first, the caller's headers in their order, and the
// body's length where a body is sent (in the caller's place for it, else last).
detail::Outgoing outgoing_of(Request&& request, const std::string& host_header) {
  if (!is_token(request.method)) throw errors::Error("invalid request method");
  detail::Outgoing outgoing;
  outgoing.method = std::move(request.method);
  const bool has_body = request.upload || !request.body.empty() || outgoing.method == "POST" ||
                        outgoing.method == "PUT" || outgoing.method == "PATCH";
  const std::uint64_t length = request.upload ? request.upload->size : request.body.size();

  outgoing.headers.push_back(Header{"Host", host_header});
  bool length_sent = false;
  for (Header& header : request.headers) {
    if (!is_token(header.name) || !is_field_value(header.value) ||
        equal_ignoring_case(header.name, "host") ||
        equal_ignoring_case(header.name, "transfer-encoding")) {
      throw errors::Error("invalid request header");
    }
    if (equal_ignoring_case(header.name, "content-length")) {
      if (!has_body || length_sent) continue;
      header.value = std::to_string(length);
      length_sent = true;
    }
    outgoing.headers.push_back(std::move(header));
  }
  if (has_body && !length_sent)
    outgoing.headers.push_back(Header{"Content-Length", std::to_string(length)});
  if (request.upload) {
    outgoing.upload = request.upload;
  } else {
    outgoing.body = std::move(request.body);
  }
  return outgoing;
}

}  // namespace

// --- Head ---

std::optional<std::string_view> Head::header(std::string_view name) const {
  for (const Header& header : headers) {
    if (equal_ignoring_case(header.name, name)) return header.value;
  }
  return std::nullopt;
}

std::size_t Head::count(std::string_view name) const {
  return static_cast<std::size_t>(
      std::count_if(headers.begin(), headers.end(),
                    [&](const Header& h) { return equal_ignoring_case(h.name, name); }));
}

// --- Answer ---

Answer::Answer() = default;
Answer::Answer(Head head, std::unique_ptr<detail::Connection> connection, Deadline deadline)
    : head_(std::move(head)), connection_(std::move(connection)), deadline_(deadline) {}
Answer::Answer(Answer&&) noexcept = default;
Answer& Answer::operator=(Answer&&) noexcept = default;
Answer::~Answer() = default;

asio::awaitable<std::size_t> Answer::read_some(std::span<char> buffer,
                                               std::optional<Deadline> piece_deadline) {
  if (!connection_) co_return 0;
  const Deadline deadline = piece_deadline ? std::min(*piece_deadline, deadline_) : deadline_;
  const std::size_t got = co_await connection_->read_some(buffer, deadline);
  if (got == 0) connection_.reset();  // the body is complete: nothing more to read
  co_return got;
}

asio::awaitable<std::string> Answer::read_all(std::size_t limit) {
  std::string body;
  std::array<char, 16384> piece;
  while (true) {
    const std::size_t got = co_await read_some(piece);
    if (got == 0) break;
    if (got > limit - body.size()) throw ResponseTooLarge();
    body.append(piece.data(), got);
  }
  co_return body;
}

asio::awaitable<std::uint64_t> Answer::copy_to(
    int fd, std::uint64_t limit, std::function<void(std::string_view)> each,
    std::optional<std::chrono::milliseconds> piece_limit) {
  file_batch::Batch batch(fd, kCopyBatch);
  std::uint64_t total = 0;
  std::exception_ptr failure;
  try {
    while (true) {
      const std::span<char> room = batch.room();
      std::optional<Deadline> piece;
      if (piece_limit) piece = std::chrono::steady_clock::now() + *piece_limit;
      const std::size_t got = co_await read_some(room, piece);
      if (got == 0) break;
      if (got > limit - total) throw ResponseTooLarge();
      total += got;
      if (each) each(std::string_view(room.data(), got));
      co_await batch.add(got);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // What arrived before a failure is written first, and a failure to write it comes first.
  co_await batch.flush();
  if (failure) std::rethrow_exception(failure);
  co_return total;
}

// --- Client ---

Client::Client(std::shared_ptr<const detail::ClientState> state) : state_(std::move(state)) {}

asio::awaitable<Answer> Client::start(Request request) const {
  const auto started = std::chrono::steady_clock::now();
  detail::Deadlines deadlines;
  deadlines.request = started + request.time_limit.value_or(state_->settings.request_limit);
  deadlines.connect = std::min(started + state_->settings.connect_limit, deadlines.request);

  Target target = target_of(request.url);
  detail::Outgoing outgoing = outgoing_of(std::move(request), target.host_header);
  outgoing.target = std::move(target.path_and_query);

  const auto strand = asio::make_strand(co_await asio::this_coro::executor);
  std::unique_ptr<detail::Transport> transport =
      target.tls ? detail::make_tls_transport(strand, state_->tls)
                 : detail::make_tcp_transport(strand);
  auto connection = std::make_unique<detail::Connection>(strand, std::move(transport));
  Head head = co_await runtime::run_on(
      strand, connection->exchange(std::move(target.endpoint), std::move(outgoing), deadlines));
  co_return Answer(std::move(head), std::move(connection), deadlines.request);
}

asio::awaitable<Response> Client::send(Request request, std::size_t limit) const {
  Answer answer = co_await start(std::move(request));
  Response response;
  response.body = co_await answer.read_all(limit);
  response.head = answer.head();
  co_return response;
}

Client client() { return client(ClientSettings()); }

Client client(const ClientSettings& settings) {
  auto state = std::make_shared<detail::ClientState>();
  state->settings = settings;
  errors::with_context("build HTTP client", [&] {
    state->tls = detail::make_tls_context(settings.extra_trust_anchors);
  });
  return Client(std::move(state));
}

Request json_request(std::string method, boost::urls::url url, std::string body,
                     std::vector<Header> headers) {
  Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers = std::move(headers);
  request.headers.push_back(Header{"Content-Type", "application/json"});
  request.body = std::move(body);
  return request;
}

}  // namespace security
