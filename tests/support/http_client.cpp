#include "support/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace support {
namespace {

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower() is defined only for unsigned char values and EOF, so a negative char must
           // be converted first.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::optional<std::string> HttpAnswer::header(std::string_view name) const {
  // When a field is repeated, the first one wins.
  for (const auto& [field, value] : headers) {
    if (same_name(field, name)) return value;
  }
  return std::nullopt;
}

HttpConnection::HttpConnection(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) fail(std::string("socket: ") + std::strerror(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // The destructor does not run when a constructor throws, so the socket is closed here, with
    // errno saved beforehand.
    const int error = errno;
    ::close(fd_);
    fd_ = -1;
    fail(std::string("connect: ") + std::strerror(error));
  }
}

HttpConnection::~HttpConnection() {
  if (fd_ >= 0) ::close(fd_);
}

void HttpConnection::send(std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // With MSG_NOSIGNAL a closed peer gives an EPIPE error instead of a SIGPIPE that could end the
    // test process.
    const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(std::string("send: ") + std::strerror(errno));
    }
    done += static_cast<std::size_t>(n);
  }
}

// Closes the sending half only; answers can still be read.
void HttpConnection::finish_sending() {
  if (::shutdown(fd_, SHUT_WR) != 0) fail(std::string("shutdown: ") + std::strerror(errno));
}

// Waits for bytes and appends one chunk to buffer_. Returns false when the peer has closed or
// reset the connection, and throws at the deadline. The deadline is a point in time, so repeated
// calls share one timeout.
bool HttpConnection::fill(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Less than a whole millisecond rounds down to 0 and counts as expired. This also keeps a
    // negative timeout, which means waiting forever, away from poll().
    if (left.count() <= 0) fail("timed out waiting for the server");
    pollfd ready{fd_, POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) continue;
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ECONNRESET) return false;
      fail(std::string("recv: ") + std::strerror(errno));
    }
    if (n == 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
}

bool HttpConnection::started(std::chrono::milliseconds timeout) {
  // Bytes already buffered answer at once, without a look at the socket.
  return !buffer_.empty() || fill(std::chrono::steady_clock::now() + timeout);
}

HttpAnswer HttpConnection::read_answer(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::size_t head_end;
  while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill(deadline)) fail("connection closed before an answer");
  }
  std::string head = buffer_.substr(0, head_end);
  buffer_.erase(0, head_end + 4);

  HttpAnswer answer;
  std::size_t line_end = head.find("\r\n");
  std::string status_line = head.substr(0, line_end);
  // "HTTP/1.1 200" is 12 characters: the status sits at 9 to 11, and a reason begins at 13, after
  // a space.
  if (status_line.size() < 12 || !status_line.starts_with("HTTP/1.")) fail("bad status line");
  answer.status = std::stoi(status_line.substr(9, 3));
  if (status_line.size() > 13) answer.reason = status_line.substr(13);
  // line_end marks the end of the line before. The head was cut ahead of its final blank line, so
  // the last field finds no further line end and the loop stops after it.
  while (line_end != std::string::npos) {
    std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    std::string line =
        head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    // " 5 \t" becomes "5". A value of blanks only is emptied here, and the next erase then starts
    // at 0, since npos + 1 wraps round.
    value.erase(0, value.find_first_not_of(" \t"));
    value.erase(value.find_last_not_of(" \t") + 1);
    answer.headers.emplace_back(line.substr(0, colon), value);
  }

  // These statuses carry no body, whatever their headers say. A 1xx is returned as an answer of
  // its own, so the final one takes another call.
  if (answer.status / 100 == 1 || answer.status == 204 || answer.status == 304) return answer;
  if (auto length = answer.header("content-length")) {
    const std::size_t size = std::stoull(*length);
    while (buffer_.size() < size) {
      if (!fill(deadline)) fail("connection closed inside an answer body");
    }
    // With a length of 5 and 12 bytes buffered, 7 stay for the next answer.
    answer.body = buffer_.substr(0, size);
    buffer_.erase(0, size);
    return answer;
  }
  // Without a length the body runs until the peer closes.
  while (fill(deadline)) {
  }
  answer.body = std::move(buffer_);
  // A moved-from string has unspecified content, so it is emptied explicitly.
  buffer_.clear();
  return answer;
}

// Buffered bytes give false without checking the socket, as an unread answer is still waiting.
bool HttpConnection::closed_by_peer(std::chrono::milliseconds timeout) {
  if (!buffer_.empty()) return false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd ready{fd_, POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) return false;
    char byte;
    const ssize_t n = ::recv(fd_, &byte, 1, 0);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    if (n > 0) {
      // The byte belongs to an answer; keeping it lets a later read_answer() see the answer whole.
      buffer_.push_back(byte);
      return false;
    }
  }
}

std::string request_text(std::string_view method, std::string_view target, const HttpFields& fields,
                         std::string_view body) {
  std::string text;
  text.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  for (const auto& [name, value] : fields)
    text.append(name).append(": ").append(value).append("\r\n");
  // POST and PUT state a length of 0 even without a body; other methods leave the field out then.
  if (!body.empty() || method == "POST" || method == "PUT") {
    text.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  }
  text.append("\r\n").append(body);
  return text;
}

std::pair<std::string, std::string> bearer(std::string_view token) {
  return {"Authorization", "Bearer " + std::string(token)};
}

HttpAnswer http_exchange(std::uint16_t port, std::string_view request,
                         std::chrono::milliseconds timeout) {
  HttpConnection connection(port);
  connection.send(request);
  return connection.read_answer(timeout);
}

}  // namespace support
