/*
 * Drives the HTTP client against scripted loopback servers and checks both sides: the answer or
 * error chain the caller gets, and the requests and connections the server recorded. A plain
 * request goes through send(), which runs one coroutine to its end on a fresh io_context;
 * kept::in_turn() runs a whole series on one io_context, since a kept connection does not outlive
 * it. Failures are caught by thrown_by(), then told apart by type with is() and by their full
 * text. The TLS tests share one set of certificates, made once for the suite.
 */
#include "core/http_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/url/parse.hpp>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/errors.hpp"
#include "core/runtime.hpp"
#include "core/security.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using support::LoopbackServer;
using support::ScriptedReply;

// Runs `task` to completion on an io_context served by two threads, as the worker's runtime does.
template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  std::optional<T> result;
  std::exception_ptr error;
  // On an exception asio passes a default-constructed value, so T must have a default constructor,
  // and `error` is what tells the two outcomes apart.
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    error = e;
    if (!e) result = std::move(value);
  });
  std::thread helper([&] { io.run(); });
  io.run();
  // Either thread may run the completion handler, so the outcome is read only after both have left
  // run() and the helper is joined.
  helper.join();
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

boost::urls::url url(const std::string& text) { return boost::urls::url(text); }

security::Request get(const std::string& text) {
  security::Request request;
  request.url = url(text);
  return request;
}

// Reads the whole body under a cap of `limit` bytes. The io_context ends with the call, so the
// next call needs a new connection even with the same client.
security::Response send(const security::Client& client, security::Request request,
                        std::size_t limit = 65536) {
  return run(client.send(std::move(request), limit));
}

// Gives back whatever `fn` throws, or null when it returns normally. is() says false for null, so
// a call that wrongly succeeds fails an EXPECT_TRUE(is<...>) check.
template <class F>
std::exception_ptr thrown_by(F&& fn) {
  try {
    fn();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

// Matches by rethrowing, so an error of a class derived from E counts as well.
template <class E>
bool is(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const E&) {
    return true;
  } catch (...) {
  }
  return false;
}

// The header lines of a recorded request head, after the request line.
std::vector<std::string> header_lines(const std::string& head) {
  std::vector<std::string> lines;
  // Skips the request line and its CRLF. The loop counts on each header line ending in CRLF, the
  // last included; a closing blank line in `head` would come out as an empty last entry.
  std::size_t start = head.find("\r\n") + 2;
  while (start < head.size()) {
    const std::size_t end = head.find("\r\n", start);
    lines.push_back(head.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

TEST(HttpClient, SendsJsonAndReadsTheAnswer) {
  LoopbackServer server([](const support::ReceivedRequest&) {
    return LoopbackServer::answer(200, R"({"ok":true})", {"Content-Type: application/json"});
  });
  const security::Client client = security::client();
  security::Request request =
      security::json_request("POST", url(server.url("/api/v1/nodes/heartbeat?x=1")),
                             R"({"node_id":"n1"})", {{"Authorization", "Bearer secret-token"}});
  const security::Response response = send(client, std::move(request));

  EXPECT_EQ(response.head.status, 200u);
  EXPECT_EQ(response.body, R"({"ok":true})");
  // Header names are matched without regard to case: asked for here in lower case and below in
  // upper case.
  EXPECT_EQ(response.head.header("content-type"), "application/json");
  EXPECT_EQ(response.head.content_length, 11u);
  EXPECT_EQ(response.head.count("CONTENT-LENGTH"), 1u);
  EXPECT_FALSE(response.head.header("location"));

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].head.substr(0, requests[0].head.find("\r\n")),
            "POST /api/v1/nodes/heartbeat?x=1 HTTP/1.1");
  // The whole list is compared, so order and extra headers count: Host first, then the caller's
  // header, then the two that describe the body. {"node_id":"n1"} is 16 bytes.
  EXPECT_EQ(header_lines(requests[0].head),
            (std::vector<std::string>{"Host: 127.0.0.1:" + std::to_string(server.port()),
                                      "Authorization: Bearer secret-token",
                                      "Content-Type: application/json", "Content-Length: 16"}));
  EXPECT_EQ(requests[0].body, R"({"node_id":"n1"})");
}

TEST(HttpClient, ReadsChunkedAndUnframedBodies) {
  // Chunks of 5 and 6 bytes join to "hello world"; the sizes and the closing 0 chunk must not show
  // up in the body.
  const ScriptedReply chunked{
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"}};
  // With neither a length nor chunking, the body ends where the server closes the connection.
  const ScriptedReply unframed{{"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", "until eof"}};
  // The 100 is an interim answer: the client has to pass over it and report the 201 behind it.
  const ScriptedReply interim{
      {"HTTP/1.1 100 Continue\r\n\r\n", "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok"}};
  // A 204 has no body by definition, so the client must not wait for one although no length is
  // given.
  const ScriptedReply empty{{"HTTP/1.1 204 No Content\r\n\r\n"}};
  const struct {
    ScriptedReply reply;
    unsigned status;
    std::string body;
  } cases[] = {
      {chunked, 200, "hello world"},
      {unframed, 200, "until eof"},
      {interim, 201, "ok"},
      {empty, 204, ""},
  };
  const security::Client client = security::client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.pieces[0]);
    LoopbackServer server([&](const support::ReceivedRequest&) { return c.reply; });
    const security::Response response = send(client, get(server.url("/")));
    EXPECT_EQ(response.head.status, c.status);
    EXPECT_EQ(response.body, c.body);
  }
}

TEST(HttpClient, ReturnsRedirectsWithoutFollowingThem) {
  // Stands at the Location address, so a client that followed the redirect would show up in its
  // request list.
  LoopbackServer target(
      [](const support::ReceivedRequest&) { return LoopbackServer::answer(200, "moved here"); });
  for (int status : {301, 302, 307, 308}) {
    SCOPED_TRACE(status);
    LoopbackServer server([&](const support::ReceivedRequest&) {
      return LoopbackServer::answer(status, "", {"Location: " + target.url("/elsewhere")});
    });
    const security::Response response = send(security::client(), get(server.url("/v1/x")));
    EXPECT_EQ(response.head.status, static_cast<unsigned>(status));
    EXPECT_EQ(response.head.header("Location"), target.url("/elsewhere"));
    EXPECT_EQ(server.requests().size(), 1u);
  }
  EXPECT_TRUE(target.requests().empty());
}

TEST(HttpClient, CapsTheAnswerSize) {
  const std::string body(5000, 'b');
  LoopbackServer server(
      [&](const support::ReceivedRequest&) { return LoopbackServer::answer(200, body); });
  const security::Client client = security::client();
  // The cap is inclusive: 5000 bytes pass a limit of 5000 and fail at 4999.
  EXPECT_EQ(send(client, get(server.url("/")), 5000).body, body);
  const auto error = thrown_by([&] { send(client, get(server.url("/")), 4999); });
  EXPECT_TRUE(is<security::ResponseTooLarge>(error));
  EXPECT_EQ(errors::full_chain(error), "response too large");

  // A chunked body without a declared length is capped the same way.
  LoopbackServer chunked([](const support::ReceivedRequest&) {
    ScriptedReply reply;
    reply.pieces.push_back("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    // Each chunk holds 0x400 = 1024 bytes. 64 of them make exactly 65536, still within the limit
    // used below, so the 65th is the one that passes it.
    for (int i = 0; i < 100; ++i)
      reply.pieces.push_back("400\r\n" + std::string(1024, 'c') + "\r\n");
    reply.pieces.push_back("0\r\n\r\n");
    return reply;
  });
  EXPECT_TRUE(is<security::ResponseTooLarge>(
      thrown_by([&] { send(client, get(chunked.url("/")), 65536); })));
}

TEST(HttpClient, TimesOutASilentServer) {
  LoopbackServer server([](const support::ReceivedRequest&) {
    ScriptedReply reply;
    // The server takes the request and sends nothing, so it is the read that runs into the 200 ms,
    // not the connect.
    reply.silent = true;
    return reply;
  });
  security::Request request = get(server.url("/"));
  request.time_limit = 200ms;
  const auto error = thrown_by([&] { send(security::client(), std::move(request)); });
  EXPECT_TRUE(is<security::Timeout>(error));
  EXPECT_EQ(errors::full_chain(error), "read response timed out");
}

TEST(HttpClient, BoundsConnectionSetUp) {
  // A listening socket that never accepts: TCP connects, the TLS handshake never answers.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // sin_port is still 0, so bind() picks a free port; getsockname() then reads it back into
  // `address`, in network byte order.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), size), 0);
  // The kernel completes TCP connections into the backlog without accept(), which gets the client
  // as far as the TLS handshake.
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
  const std::string base = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";

  security::ClientSettings settings;
  // Set on the client, not on the request, and it covers the TLS handshake as well as the TCP
  // connect.
  settings.connect_limit = 200ms;
  const auto error = thrown_by([&] { send(security::client(settings), get(base)); });
  EXPECT_TRUE(is<security::Timeout>(error));
  EXPECT_EQ(errors::full_chain(error), "TLS handshake timed out");
  ::close(listener);
}

TEST(HttpClient, ReportsARefusedConnection) {
  std::string base;
  {
    // Destroyed at the end of this block, which frees the port: `base` then names a port where
    // nothing listens.
    LoopbackServer closed([](const support::ReceivedRequest&) { return ScriptedReply{}; });
    base = closed.url("/");
  }
  const auto error = thrown_by([&] { send(security::client(), get(base)); });
  EXPECT_TRUE(is<security::TransportError>(error));
  EXPECT_FALSE(is<security::Timeout>(error));
  EXPECT_EQ(errors::full_chain(error), "connect: Connection refused");
}

TEST(HttpClient, RefusesUnsafeRequests) {
  const security::Client client = security::client();
  security::Request injected = get("http://127.0.0.1:1/");
  // Sent as it stands, the CRLF in the value would end the header line and make X-Evil a header of
  // its own.
  injected.headers.push_back({"X-Velnor-Node-ID", "n1\r\nX-Evil: 1"});
  EXPECT_EQ(errors::full_chain(thrown_by([&] { send(client, std::move(injected)); })),
            "invalid request header");
  EXPECT_EQ(errors::full_chain(thrown_by([&] { send(client, get("ftp://127.0.0.1/")); })),
            "unsupported URL scheme");
  security::Request bad_method = get("http://127.0.0.1:1/");
  // The space would end the method early and turn "/x" into the request target.
  bad_method.method = "GET /x";
  EXPECT_EQ(errors::full_chain(thrown_by([&] { send(client, std::move(bad_method)); })),
            "invalid request method");
}

// --- Streaming ---

std::filesystem::path write_file(const support::TempDir& dir, const std::string& name,
                                 const std::string& content) {
  const std::filesystem::path path = dir.file(name);
  // The temporary stream closes at the end of the statement, so the content is written out before
  // the caller opens the path.
  std::ofstream(path, std::ios::binary) << content;
  // Leaves access to the owner alone (0600) whatever the umask gave; callers open the file through
  // security::private_file().
  std::filesystem::permissions(
      path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  return path;
}

TEST(HttpClient, UploadsAFileWithTheCallersHeaderOrder) {
  support::TempDir dir;
  std::string content(100000, '\0');
  // 7 is odd, so i * 7 runs through all 256 byte values, NUL, CR and LF included, before it
  // repeats. A body changed as text or cut at a NUL would not compare equal.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  const auto path = write_file(dir, "output.mp4", content);
  const security::File file = security::private_file(path);

  LoopbackServer server([](const support::ReceivedRequest&) {
    return LoopbackServer::answer(200, R"({"artifact":{}})");
  });
  security::Request request;
  request.method = "PUT";
  request.url = url(server.url("/v1/output"));
  // The caller gives Content-Length itself; the comparison below shows that it is sent once, in
  // the caller's order, and not added again by the client.
  request.headers = {{"Authorization", "Bearer t"},
                     {"Content-Type", "video/mp4"},
                     {"Content-Length", "100000"},
                     {"X-Velnor-SHA256", "abc"}};
  request.upload = security::UploadFile{file.fd(), file.size()};
  EXPECT_EQ(send(security::client(), std::move(request)).head.status, 200u);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(header_lines(requests[0].head),
            (std::vector<std::string>{"Host: 127.0.0.1:" + std::to_string(server.port()),
                                      "Authorization: Bearer t", "Content-Type: video/mp4",
                                      "Content-Length: 100000", "X-Velnor-SHA256: abc"}));
  EXPECT_EQ(requests[0].body, content);
}

TEST(HttpClient, TakesAnAnswerGivenBeforeTheBodyWasRead) {
  // The server answers 409 after the head and then neither reads nor closes: the client must
  // stop sending the 8 MiB body and give back the answer rather than wait for its time limit.
  support::TempDir dir;
  const auto path = write_file(dir, "big", std::string(8 << 20, 'x'));
  const security::File file = security::private_file(path);
  support::ServerOptions options;
  options.answer_before_body = true;
  LoopbackServer server(
      [](const support::ReceivedRequest&) {
        ScriptedReply reply = LoopbackServer::answer(409, R"({"error":"fenced"})");
        // Keeps the connection open after the answer, so no close by the server tells the client
        // to stop sending.
        reply.hold_after = true;
        return reply;
      },
      options);
  security::Request request;
  request.method = "PUT";
  request.url = url(server.url("/v1/output"));
  request.upload = security::UploadFile{file.fd(), file.size()};
  // A bound for failure only: a client that kept on sending or waiting would end in a timeout
  // instead of the 409.
  request.time_limit = 60s;
  const security::Response response = send(security::client(), std::move(request));
  EXPECT_EQ(response.head.status, 409u);
  EXPECT_EQ(response.body, R"({"error":"fenced"})");
}

TEST(HttpClient, RefusesAnUploadFileShorterThanDeclared) {
  support::TempDir dir;
  const security::File file = security::private_file(write_file(dir, "short", "abc"));
  LoopbackServer server(
      [](const support::ReceivedRequest&) { return LoopbackServer::answer(200, ""); });
  security::Request request;
  request.method = "PUT";
  request.url = url(server.url("/"));
  // Declares 10 bytes where the file holds 3. A server told to expect 10 would wait for the rest,
  // so the shortfall has to end as an error.
  request.upload = security::UploadFile{file.fd(), 10};
  EXPECT_EQ(errors::full_chain(thrown_by([&] { send(security::client(), std::move(request)); })),
            "upload file shorter than its declared size");
}

TEST(HttpClient, StreamsTheBodyPieceByPiece) {
  LoopbackServer server([](const support::ReceivedRequest&) {
    ScriptedReply reply;
    // The pause falls inside the 10-byte body: the head and "first" arrive together, "-last" 1500
    // ms later.
    reply.pieces = {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nfirst", "-last"};
    reply.pause = 1500ms;
    return reply;
  });
  const security::Client client = security::client();

  // Each piece within its own deadline: the whole body arrives.
  const std::string whole = run([&]() -> asio::awaitable<std::string> {
    security::Request request = get(server.url("/"));
    security::Answer answer = co_await client.start(std::move(request));
    std::string body;
    // Smaller than the first piece, so "first" takes at least two reads. read_some() gives 0 at
    // the end of the body, which ends the loop.
    std::array<char, 4> piece;
    while (const std::size_t got = co_await answer.read_some(piece)) body.append(piece.data(), got);
    co_return body;
  }());
  EXPECT_EQ(whole, "first-last");

  // A piece that does not arrive within its deadline ends the read.
  const auto error = thrown_by([&] {
    run([&]() -> asio::awaitable<std::string> {
      security::Request request = get(server.url("/"));
      security::Answer answer = co_await client.start(std::move(request));
      std::array<char, 64> piece;
      std::string body;
      while (true) {
        // A point in time, so it is set anew before each read. The read that waits for "-last",
        // 1500 ms away, passes its 300 ms and times out.
        const auto deadline = std::chrono::steady_clock::now() + 300ms;
        const std::size_t got = co_await answer.read_some(piece, deadline);
        if (got == 0) break;
        body.append(piece.data(), got);
      }
      co_return body;
    }());
  });
  EXPECT_TRUE(is<security::Timeout>(error));
}

TEST(HttpClient, CopiesTheBodyToAFileUnderACap) {
  support::TempDir dir;
  const std::string body(300000, 'd');
  LoopbackServer server(
      [&](const support::ReceivedRequest&) { return LoopbackServer::answer(200, body); });
  const security::Client client = security::client();
  // The file is written on the runtime's blocking pool.
  runtime::Runtime runtime;
  for (std::uint64_t limit : {std::uint64_t{300000}, std::uint64_t{299999}}) {
    SCOPED_TRACE(limit);
    security::TemporaryFile download = security::create_temporary(dir.path(), ".download-");
    const auto copy = [&]() -> asio::awaitable<std::uint64_t> {
      security::Request request = get(server.url("/release"));
      security::Answer answer = co_await client.start(std::move(request));
      co_return co_await answer.copy_to(download.file.fd(), limit);
    };
    if (limit == body.size()) {
      EXPECT_EQ(runtime.block_on(copy()), body.size());
      EXPECT_EQ(download.file.size(), body.size());
      // One byte more than expected, so a file that is too long reads as 300001 bytes and fails
      // the check instead of being cut to fit.
      std::string written(body.size() + 1, '\0');
      const ssize_t read = ::pread(download.file.fd(), written.data(), written.size(), 0);
      ASSERT_EQ(read, static_cast<ssize_t>(body.size()));
      written.resize(body.size());
      EXPECT_EQ(written, body);
    } else {
      EXPECT_TRUE(is<security::ResponseTooLarge>(thrown_by([&] { runtime.block_on(copy()); })));
      // What arrived before the piece that passed the cap is in the file.
      const std::uint64_t kept = download.file.size();
      // How much is kept depends on how the body arrives, so the checks are bounds and a matching
      // prefix, not an exact size.
      EXPECT_GT(kept, 0u);
      EXPECT_LE(kept, limit);
      std::string written(kept, '\0');
      ASSERT_EQ(::pread(download.file.fd(), written.data(), written.size(), 0),
                static_cast<ssize_t>(kept));
      EXPECT_EQ(written, body.substr(0, kept));
    }
  }
}

// --- TLS ---

class HttpClientTls : public ::testing::Test {
 protected:
  // Runs once before the suite's first test, so the certificates are made a single time. Each test
  // gets its own fixture object, which is why the shared pointers are static.
  static void SetUpTestSuite() {
    dir_ = new support::TempDir();
    pki_ = new support::TestPki(dir_->path());
  }
  static void TearDownTestSuite() {
    // Reverse order of creation, as pki_ was built on the path of dir_.
    delete pki_;
    delete dir_;
  }

  static support::ServerOptions serving(const std::filesystem::path& certificate) {
    support::ServerOptions options;
    options.certificate = certificate;
    // The same key goes with whichever certificate is passed in, so each of them must have been
    // issued for this key.
    options.key = pki_->server_key;
    return options;
  }

  // Accepts servers signed by the test CA. A client built without these settings refuses them,
  // which the tests below rely on.
  static security::Client trusting_test_ca() {
    security::ClientSettings settings;
    settings.extra_trust_anchors = pki_->ca_certificate;
    return security::client(settings);
  }

  static ScriptedReply hello(const support::ReceivedRequest&) {
    return LoopbackServer::answer(200, "hello over TLS");
  }

  static support::TempDir* dir_;
  static support::TestPki* pki_;
};

support::TempDir* HttpClientTls::dir_ = nullptr;
support::TestPki* HttpClientTls::pki_ = nullptr;

// Reaches the server by name where server.url() uses its address, so that a certificate can be
// checked once for a DNS name and once for an IP address.
std::string localhost_url(const LoopbackServer& server, const std::string& path) {
  return "https://localhost:" + std::to_string(server.port()) + path;
}

TEST_F(HttpClientTls, TalksToATrustedServerByNameAndByAddress) {
  LoopbackServer server(hello, serving(pki_->server_certificate));
  const security::Client client = trusting_test_ca();
  for (const std::string& base : {localhost_url(server, "/v1/"), server.url("/v1/")}) {
    SCOPED_TRACE(base);
    const security::Response response = send(client, get(base));
    EXPECT_EQ(response.head.status, 200u);
    EXPECT_EQ(response.body, "hello over TLS");
  }
}

TEST_F(HttpClientTls, RefusesACertificateForAnotherHost) {
  LoopbackServer server(hello, serving(pki_->other_host_certificate));
  const security::Client client = trusting_test_ca();
  // The reason tells which check failed: a name in the URL is compared with the names in the
  // certificate, an address with its IP addresses.
  const struct {
    std::string url;
    std::string reason;
  } cases[] = {
      {localhost_url(server, "/"), "hostname mismatch"},
      {server.url("/"), "IP address mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto error = thrown_by([&] { send(client, get(c.url)); });
    EXPECT_TRUE(is<security::TransportError>(error));
    EXPECT_EQ(errors::full_chain(error), "TLS handshake: server certificate rejected: " + c.reason);
  }
  // The refusal comes during the handshake, before the request and any credentials in it have gone
  // out.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpClientTls, RefusesAnUnknownCertificateAuthority) {
  const struct {
    std::filesystem::path certificate;
    bool trust_test_ca;
  } cases[] = {
      {pki_->unknown_ca_certificate, true},  // signed by a CA nobody trusts
      {pki_->server_certificate, false},     // the test CA is not in the system store
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.certificate);
    LoopbackServer server(hello, serving(c.certificate));
    // The cases fail from opposite sides: first the client has the test CA but the server's issuer
    // is another one, then the issuer is the test CA but the client lacks it.
    const security::Client client = c.trust_test_ca ? trusting_test_ca() : security::client();
    const auto error = thrown_by([&] { send(client, get(localhost_url(server, "/"))); });
    EXPECT_TRUE(is<security::TransportError>(error));
    EXPECT_EQ(errors::full_chain(error),
              "TLS handshake: server certificate rejected: unable to get local issuer certificate");
    EXPECT_TRUE(server.requests().empty());
  }
}

// Clients alive at once share what they can, but never trust: in either order of building, the
// client given the test CA talks to its server and the one with the system store alone is refused.
TEST_F(HttpClientTls, ClientsAliveTogetherKeepTheirOwnTrustAnchors) {
  LoopbackServer server(hello, serving(pki_->server_certificate));
  for (const bool trusting_first : {true, false}) {
    SCOPED_TRACE(trusting_first ? "trusting client built first" : "system client built first");
    // std::optional lets the order of building vary while both clients live to the end of the
    // round. They are gone before the next round, so the second order starts afresh.
    std::optional<security::Client> trusting;
    std::optional<security::Client> system;
    if (trusting_first) trusting.emplace(trusting_test_ca());
    system.emplace(security::client());
    if (!trusting_first) trusting.emplace(trusting_test_ca());
    EXPECT_EQ(send(*trusting, get(localhost_url(server, "/"))).head.status, 200u);
    // Sent while the trusting client is alive and has just connected to the same server: neither
    // its trust anchors nor anything left from its handshake may help this one.
    const auto error = thrown_by([&] { send(*system, get(localhost_url(server, "/"))); });
    EXPECT_EQ(errors::full_chain(error),
              "TLS handshake: server certificate rejected: unable to get local issuer certificate");
  }
}

TEST_F(HttpClientTls, RefusesToBuildWithUnreadableTrustAnchors) {
  security::ClientSettings settings;
  settings.extra_trust_anchors = dir_->file("missing.pem");
  const auto error = thrown_by([&] { security::client(settings); });
  // Ends the test when nothing was thrown, before full_chain() is given a null pointer.
  ASSERT_TRUE(error);
  // rfind() from position 0 can match at the start alone, so this is a prefix test; the cause that
  // follows is left unchecked.
  EXPECT_EQ(errors::full_chain(error).rfind("build HTTP client: load trust anchors: ", 0), 0u);
}

// --- Kept connections ---

namespace kept {

// One request of a series sent in turn on one io_context.
struct Step {
  security::Request request;
  // Waited for (polled) before the request is sent; at most 10 s.
  std::function<bool()> wait_until = {};
  // Read the answer's body, or drop the answer after its head.
  bool read_body = true;
};

// The status of each answer, or the error's chain where a request failed.
std::vector<std::string> in_turn(const security::Client& client, std::vector<Step> steps) {
  // The steps share the io_context of this one run(), without which no connection could be kept
  // between them. `steps` is captured by reference and stays valid because run() blocks.
  return run([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> outcomes;
    for (Step& step : steps) {
      if (step.wait_until) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        // After 10 s the request is sent all the same, so a condition that never comes true cannot
        // hang the test.
        while (!step.wait_until() && std::chrono::steady_clock::now() < deadline) {
          co_await runtime::wait_for(10ms);
        }
      }
      try {
        // Destroyed at the end of this block, so a dropped answer is out of the way before the
        // next step starts.
        security::Answer answer = co_await client.start(std::move(step.request));
        // Read before the status is noted, so a body that breaks off is reported by its error and
        // not as "200".
        if (step.read_body) co_await answer.read_all(1 << 20);
        outcomes.push_back(std::to_string(answer.status()));
      } catch (const std::exception& error) {
        // A failed step is noted and the series goes on, which gives one outcome per step.
        outcomes.push_back(errors::full_chain(error));
      }
    }
    co_return outcomes;
  }());
}

security::Request post(const std::string& target, std::string body) {
  return security::json_request("POST", url(target), std::move(body));
}

// Adds keep-alive to whatever options are given, so it can be combined with TLS from serving().
support::ServerOptions keep_alive(support::ServerOptions options = {}) {
  options.keep_alive = true;
  return options;
}

}  // namespace kept

TEST_F(HttpClientTls, KeepsOneConnectionForConsecutiveRequests) {
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    LoopbackServer server(
        [](const support::ReceivedRequest& request) {
          // Sends the request body back, which gives answers of 4, 7, 100000 and 4 bytes. Each has
          // to be read to its exact end before the connection can carry the next.
          return LoopbackServer::answer(200, request.body.empty() ? "none" : request.body);
        },
        kept::keep_alive(tls ? serving(pki_->server_certificate) : support::ServerOptions{}));
    const security::Client client = trusting_test_ca();
    const std::string base = tls ? localhost_url(server, "/") : server.url("/");
    std::vector<kept::Step> steps;
    steps.push_back({get(base + "a")});
    steps.push_back({kept::post(base + "b", R"({"n":1})")});
    security::Request put;
    put.method = "PUT";
    put.url = url(base + "c");
    put.body = std::string(100000, 'p');
    steps.push_back({std::move(put)});
    steps.push_back({get(base + "d")});
    EXPECT_EQ(kept::in_turn(client, std::move(steps)),
              (std::vector<std::string>{"200", "200", "200", "200"}));
    EXPECT_EQ(server.connections(), 1u);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[1].body, R"({"n":1})");
    EXPECT_EQ(requests[2].body, std::string(100000, 'p'));
  }
}

TEST(HttpClient, OpensAnotherConnectionWhereTheLastCannotBeKept) {
  const auto closing = [](std::vector<std::string> headers) {
    // Holds its own copy of `headers`, as this inner closure outlives the call that makes it.
    return [headers](const support::ReceivedRequest&) {
      ScriptedReply reply = LoopbackServer::answer(200, "closing", headers);
      // Closes after the answer whether or not `headers` announce it; the table below has a case
      // for each.
      reply.close = true;
      return reply;
    };
  };
  const auto plain = [](const support::ReceivedRequest&) {
    return LoopbackServer::answer(200, "kept");
  };
  const auto large = [](const support::ReceivedRequest& request) {
    // The first answer is 4 MiB, too much to arrive along with its head, so dropping it leaves
    // unread bytes on the connection. The second is one byte, since its body is read.
    const bool first = request.head.starts_with("GET /first ");
    return LoopbackServer::answer(200, std::string(first ? 4 << 20 : 1, 'l'));
  };
  const auto http10 = [](const support::ReceivedRequest&) {
    // HTTP/1.0 closes after each answer unless told otherwise, so the client must not keep the
    // connection even though the length marks a clear end of the body.
    return ScriptedReply{{"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok"}};
  };
  support::ServerOptions idle_close = kept::keep_alive();
  idle_close.idle_close = 100ms;
  const struct {
    const char* name;
    LoopbackServer::Reply reply;
    support::ServerOptions options;
    bool wait_for_idle_close;
    bool read_first_body;
    // What the two requests take together: 2 where the first connection could not be kept, 1 where
    // it was.
    std::size_t connections;
  } cases[] = {
      {"answered with Connection: close", closing({"Connection: close"}), kept::keep_alive(), false,
       true, 2},
      {"closed with its answer, unannounced", closing({}), kept::keep_alive(), false, true, 2},
      {"closed by the server while idle", plain, idle_close, true, true, 2},
      {"HTTP/1.0 answer", http10, kept::keep_alive(), false, true, 2},
      {"body left unread", large, kept::keep_alive(), false, false, 2},
      {"short body left unread but received", plain, kept::keep_alive(), false, false, 1},
      {"kept", plain, kept::keep_alive(), false, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server(c.reply, c.options);
    std::vector<kept::Step> steps;
    steps.push_back({get(server.url("/first")), {}, c.read_first_body});
    std::function<bool()> wait;
    // Without this wait the second request could go out just as the server closes, and the outcome
    // would depend on timing.
    if (c.wait_for_idle_close) wait = [&server] { return server.closed_idle() == 1; };
    steps.push_back({kept::post(server.url("/second"), "{}"), wait});
    EXPECT_EQ(kept::in_turn(security::client(), std::move(steps)),
              (std::vector<std::string>{"200", "200"}));
    EXPECT_EQ(server.connections(), c.connections);
    // Each request reached the server exactly once.
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(requests[0].head.starts_with("GET /first "));
    EXPECT_TRUE(requests[1].head.starts_with("POST /second "));
  }
}

TEST(HttpClient, NeverSendsARequestAgainOnceItWentOutOnAKeptConnection) {
  // The server takes the second request and goes away without answering (or half way through
  // the answer): the request may have been acted on, so it fails rather than being sent again.
  const struct {
    const char* name;
    // What the server sends of the second answer before it closes; an empty list closes without a
    // byte.
    std::vector<std::string> pieces;
    std::string error;
  } cases[] = {
      {"no answer", {}, "read response head: connection closed"},
      {"half a head", {"HTTP/1.1 200 OK\r\nContent-"}, "read response head: connection closed"},
      {"half a body",
       {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf"},
       "read response body: partial message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Shared, so that copies of the handler raise the same count.
    auto served = std::make_shared<int>(0);
    LoopbackServer server(
        [&c, served](const support::ReceivedRequest&) {
          // The first request has to succeed, or there would be no kept connection for the second
          // to go out on.
          if ((*served)++ == 0) return LoopbackServer::answer(200, "first");
          ScriptedReply reply{c.pieces};
          reply.close = true;
          return reply;
        },
        kept::keep_alive());
    std::vector<kept::Step> steps;
    steps.push_back({get(server.url("/first"))});
    steps.push_back({kept::post(server.url("/claim"), R"({"node_id":"n1"})")});
    const std::vector<std::string> outcomes = kept::in_turn(security::client(), std::move(steps));
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_EQ(outcomes[0], "200");
    // In the last case a 200 head did arrive, but only 4 of the 10 promised bytes, so the error
    // stands in place of the status.
    EXPECT_EQ(outcomes[1], c.error);
    // First request plus one claim. A repeated claim would make this 3 and need another
    // connection, which the next check rules out too.
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(server.connections(), 1u);
  }
}

TEST(HttpClient, KeepsTheTimeLimitOnAKeptConnection) {
  auto served = std::make_shared<int>(0);
  LoopbackServer server(
      [served](const support::ReceivedRequest&) {
        if ((*served)++ == 0) return LoopbackServer::answer(200, "first");
        ScriptedReply reply;
        reply.silent = true;
        return reply;
      },
      kept::keep_alive());
  std::vector<kept::Step> steps;
  steps.push_back({get(server.url("/first"))});
  security::Request second = kept::post(server.url("/second"), "{}");
  // Set on the second request alone: the limit has to hold although no connection is set up for
  // it.
  second.time_limit = 300ms;
  steps.push_back({std::move(second)});
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(kept::in_turn(security::client(), std::move(steps)),
            (std::vector<std::string>{"200", "read response timed out"}));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // Shows that the silent request did go out on the kept connection; on a new one the timeout
  // would prove nothing about it.
  EXPECT_EQ(server.connections(), 1u);
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST(HttpClient, KeptConnectionsEndWithTheirIoContext) {
  // The server waits on a kept connection until the client closes it: a connection left open
  // when its io_context ended would hold up the next one until the time limit.
  LoopbackServer server(
      [](const support::ReceivedRequest&) { return LoopbackServer::answer(200, "kept"); },
      kept::keep_alive());
  const security::Client client = security::client();
  for (int round = 0; round < 3; ++round) {
    security::Request request = get(server.url("/"));
    request.time_limit = 5s;
    // Each send() makes and ends its own io_context, so the connection kept in this round has to
    // be closed before the next begins. That makes three connections for three rounds, though the
    // client stays the same.
    EXPECT_EQ(send(client, std::move(request)).head.status, 200u);
  }
  EXPECT_EQ(server.connections(), 3u);
}

}  // namespace
