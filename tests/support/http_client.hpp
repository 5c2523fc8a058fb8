// A small HTTP/1.1 client for tests that talks to a server on 127.0.0.1 over a plain socket.
//
// It sends exactly the bytes a test gives it, so requests can be malformed, partial or slow on
// purpose, and reads answers one at a time. Only what the servers under test send is understood:
// answers with a Content-Length, or that end with the connection. An HttpConnection is used by one
// thread at a time; failures (refused connection, time-out, an answer cut short) throw
// std::runtime_error.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace support {

using HttpFields = std::vector<std::pair<std::string, std::string>>;

struct HttpAnswer {
  int status = 0;
  // The status line's reason phrase ("Not Found"), empty when the server sends none.
  std::string reason;
  HttpFields headers;
  std::string body;

  // The first value of the named field (any letter case), or nullopt.
  std::optional<std::string> header(std::string_view name) const;
};

class HttpConnection {
 public:
  explicit HttpConnection(std::uint16_t port);
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;
  ~HttpConnection();

  // Sends the bytes as they are.
  void send(std::string_view bytes);
  // Ends what this side sends (the server reads the end of the stream); answers still arrive.
  void finish_sending();
  // Reads the next answer, an interim 100 Continue included.
  HttpAnswer read_answer(std::chrono::milliseconds timeout = std::chrono::seconds(15));
  // True once the first bytes of an answer have arrived (they are kept for read_answer); false
  // when the stream ends first.
  bool started(std::chrono::milliseconds timeout = std::chrono::seconds(15));
  // True when the server closes the connection within `timeout` without sending anything more.
  bool closed_by_peer(std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  // Appends what arrives to buffer_; false at the end of the stream.
  bool fill(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string buffer_;
};

// The text of a request: the request line, Host, the given fields in order, Content-Length when
// there is a body or the method is POST or PUT, the blank line and the body.
std::string request_text(std::string_view method, std::string_view target,
                         const HttpFields& fields = {}, std::string_view body = {});

// The field "Authorization: Bearer <token>".
std::pair<std::string, std::string> bearer(std::string_view token);

// Sends one request on a new connection and reads its answer.
HttpAnswer http_exchange(std::uint16_t port, std::string_view request,
                         std::chrono::milliseconds timeout = std::chrono::seconds(15));

}  // namespace support
