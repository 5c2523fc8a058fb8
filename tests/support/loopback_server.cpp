#include "support/loopback_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace support {
namespace {

// Content-Length of a request head, 0 when absent.
std::size_t content_length(std::string_view head) {
  std::string lower(head);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::size_t at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  return std::strtoull(lower.c_str() + at + 17, nullptr, 10);
}

}  // namespace

struct LoopbackServer::State {
  Reply reply;
  ServerOptions options;
  int listener = -1;
  int stop = -1;  // eventfd, readable once the server stops
  std::uint16_t port = 0;
  SSL_CTX* tls = nullptr;
  std::atomic<int> connection{-1};
  std::atomic<std::size_t> accepted{0};
  std::atomic<std::size_t> idle_closes{0};
  mutable std::mutex mutex;
  std::vector<ReceivedRequest> requests;
  std::thread thread;

  bool stopping() const {
    pollfd fd{stop, POLLIN, 0};
    return ::poll(&fd, 1, 0) > 0;
  }

  // Waits up to `timeout` ms for `fd` to be readable; false when the server stops first.
  bool wait_readable(int fd, int timeout = -1) const {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
    while (true) {
      const int n = ::poll(fds, 2, timeout);
      if (n < 0 && errno == EINTR) continue;
      return n > 0 && (fds[1].revents & POLLIN) == 0;
    }
  }

  // One connection's byte stream, plain or TLS.
  struct Stream {
    int fd;
    SSL* ssl = nullptr;
    ~Stream() {
      if (ssl != nullptr) SSL_free(ssl);
    }
    long read(char* data, std::size_t size) {
      return ssl != nullptr ? SSL_read(ssl, data, static_cast<int>(size))
                            : ::recv(fd, data, size, 0);
    }
    bool write(std::string_view bytes) {
      while (!bytes.empty()) {
        const long n = ssl != nullptr ? SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()))
                                      : ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
      }
      return true;
    }
  };

  // Sends the reply's pieces; when `closing`, the last one goes out corked together with the
  // TLS close and the FIN, so that the close arrives with the answer's last bytes.
  bool send_pieces(Stream& stream, int fd, const ScriptedReply& scripted, bool closing) {
    const int on = 1;
    const int off = 0;
    for (std::size_t i = 0; i < scripted.pieces.size(); ++i) {
      if (i > 0 && scripted.pause.count() > 0) {
        pollfd stop_fd{stop, POLLIN, 0};
        if (::poll(&stop_fd, 1, static_cast<int>(scripted.pause.count())) > 0) return false;
      }
      const bool last = i + 1 == scripted.pieces.size();
      if (last && closing) ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
      if (!stream.write(scripted.pieces[i])) return false;
    }
    if (closing) {
      ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
      if (stream.ssl != nullptr) SSL_shutdown(stream.ssl);
      ::shutdown(fd, SHUT_WR);
      ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
    }
    return true;
  }

  // Reads more of the request stream into `input`; false at its end, on a failure, when the
  // server stops, or after `idle` without a byte (counted as an idle close).
  bool receive(Stream& stream, int fd, std::string& input, std::optional<int> idle) {
    char buffer[16384];
    const bool buffered = stream.ssl != nullptr && SSL_pending(stream.ssl) > 0;
    if (!buffered && idle && !wait_readable(fd, *idle)) {
      if (!stopping()) ++idle_closes;
      return false;
    }
    const long n = stream.read(buffer, sizeof buffer);
    if (n <= 0) return false;
    input.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  // Serves one connection; true when it ended with the server's close, and what the client
  // still sends must be drained before the socket is closed.
  bool serve(int fd) {
    Stream stream{fd};
    if (tls != nullptr) {
      stream.ssl = SSL_new(tls);
      SSL_set_fd(stream.ssl, fd);
      if (SSL_accept(stream.ssl) != 1) return false;  // the client refused us, or went away
    }
    std::string input;
    std::optional<int> idle;
    for (bool first = true;; first = false) {
      if (!first && options.keep_alive && options.idle_close) {
        idle = static_cast<int>(options.idle_close->count());
      }
      ReceivedRequest request;
      std::size_t end;
      while ((end = input.find("\r\n\r\n")) == std::string::npos) {
        if (!receive(stream, fd, input, input.empty() ? idle : std::nullopt)) return false;
      }
      request.head = input.substr(0, end + 2);
      input.erase(0, end + 4);
      if (!options.answer_before_body) {
        const std::size_t length = content_length(request.head);
        while (input.size() < length) {
          if (!receive(stream, fd, input, std::nullopt)) break;
        }
        const std::size_t taken = std::min(length, input.size());
        request.body = options.keep_alive ? input.substr(0, taken) : std::move(input);
        input.erase(0, options.keep_alive ? taken : input.size());
      }
      {
        std::lock_guard lock(mutex);
        requests.push_back(request);
      }
      const ScriptedReply scripted = reply(request);
      if (scripted.silent) {
        wait_readable(stop);
        return false;
      }
      const bool closing = !scripted.hold_after && (!options.keep_alive || scripted.close);
      if (!send_pieces(stream, fd, scripted, closing)) return false;
      if (scripted.hold_after) {
        wait_readable(stop);
        return false;
      }
      if (closing) return true;
    }
  }

  // A connection the server has closed its side of. What the client still sends is read and
  // dropped until the client closes too, or sends nothing for kDrainIdle, so that closing the
  // socket does not reset the connection under an answer the client has not read yet. Draining
  // goes on beside the next connections: a client that keeps its connection for reuse holds up
  // no other.
  struct Draining {
    int fd;
    std::chrono::steady_clock::time_point idle_until;
  };
  static constexpr std::chrono::milliseconds kDrainIdle{2000};

  // Reads what has arrived on `drained`; false once the client has closed (or the read failed).
  static bool drain_arrived(const Draining& drained) {
    char buffer[16384];
    for (;;) {
      const long n = ::recv(drained.fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) continue;
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
    }
  }

  void run() {
    std::vector<Draining> draining;
    for (;;) {
      // The listener, the stop signal and every draining connection, until the first drain ends.
      std::vector<pollfd> fds = {{listener, POLLIN, 0}, {stop, POLLIN, 0}};
      auto now = std::chrono::steady_clock::now();
      int timeout = -1;
      for (const Draining& drained : draining) {
        fds.push_back({drained.fd, POLLIN, 0});
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(drained.idle_until - now).count();
        const int wait = static_cast<int>(std::max<long long>(left, 0));
        timeout = timeout < 0 ? wait : std::min(timeout, wait);
      }
      const int n = ::poll(fds.data(), fds.size(), timeout);
      if (n < 0 && errno != EINTR) break;
      if ((fds[1].revents & POLLIN) != 0) break;
      now = std::chrono::steady_clock::now();
      std::vector<Draining> still;
      for (std::size_t i = 0; i < draining.size(); ++i) {
        Draining drained = draining[i];
        bool open = true;
        if (n > 0 && fds[i + 2].revents != 0) {
          open = drain_arrived(drained);
          drained.idle_until = now + kDrainIdle;
        } else if (now >= drained.idle_until) {
          // Idle for kDrainIdle: what may have come meanwhile is read before the close.
          drain_arrived(drained);
          open = false;
        }
        if (open) {
          still.push_back(drained);
        } else {
          ::close(drained.fd);
        }
      }
      draining = std::move(still);
      if (n <= 0 || (fds[0].revents & POLLIN) == 0) continue;
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      connection = fd;
      ++accepted;
      const bool drain = !stopping() && serve(fd);
      connection = -1;
      if (drain) {
        draining.push_back({fd, std::chrono::steady_clock::now() + kDrainIdle});
      } else {
        ::close(fd);
      }
    }
    for (const Draining& drained : draining) ::close(drained.fd);
  }
};

LoopbackServer::LoopbackServer(Reply reply, ServerOptions options)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  // A client that goes away while the server writes must not end the test process.
  std::signal(SIGPIPE, SIG_IGN);
  s.reply = std::move(reply);
  s.options = std::move(options);
  if (s.options.certificate) {
    s.tls = SSL_CTX_new(TLS_server_method());
    if (s.tls == nullptr ||
        SSL_CTX_use_certificate_chain_file(s.tls, s.options.certificate->c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(s.tls, s.options.key->c_str(), SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error("loopback server: cannot load certificate");
    }
  }
  s.listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(s.options.port);
  socklen_t size = sizeof address;
  // A fixed port may still have connections of its last owner in TIME_WAIT.
  const int reuse = 1;
  if (s.listener >= 0) ::setsockopt(s.listener, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  if (s.listener < 0 || ::bind(s.listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(s.listener, 8) != 0 ||
      ::getsockname(s.listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    throw std::runtime_error("loopback server: cannot listen");
  }
  s.port = ntohs(address.sin_port);
  s.stop = ::eventfd(0, EFD_CLOEXEC);
  s.thread = std::thread([&s] { s.run(); });
}

LoopbackServer::~LoopbackServer() {
  State& s = *state_;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(s.stop, &one, sizeof one);
  // Unblocks a read or TLS handshake in progress.
  if (const int fd = s.connection.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
  s.thread.join();
  ::close(s.listener);
  ::close(s.stop);
  if (s.tls != nullptr) SSL_CTX_free(s.tls);
}

std::uint16_t LoopbackServer::port() const { return state_->port; }

std::string LoopbackServer::url(std::string_view path) const {
  return std::string(state_->tls != nullptr ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(state_->port) + std::string(path);
}

std::vector<ReceivedRequest> LoopbackServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

std::size_t LoopbackServer::connections() const { return state_->accepted; }

std::size_t LoopbackServer::closed_idle() const { return state_->idle_closes; }

ScriptedReply LoopbackServer::answer(int status, std::string_view body,
                                     std::vector<std::string> extra_headers) {
  std::string text = "HTTP/1.1 " + std::to_string(status) + " Scripted\r\n";
  for (const std::string& header : extra_headers) text += header + "\r\n";
  text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  text += body;
  ScriptedReply reply;
  reply.pieces.push_back(std::move(text));
  return reply;
}

// --- TestPki ---

namespace {

void openssl(const std::string& arguments) {
  const std::string command = "openssl " + arguments + " >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) {
    throw std::runtime_error("test PKI: openssl failed: " + arguments);
  }
}

void make_ca(const std::filesystem::path& dir, const std::string& name) {
  openssl(
      "req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj '/CN=" + name +
      "' -addext 'basicConstraints=critical,CA:TRUE' -addext "
      "'keyUsage=critical,keyCertSign,cRLSign' -keyout " +
      (dir / (name + ".key")).string() + " -out " + (dir / (name + ".pem")).string());
}

std::filesystem::path sign(const std::filesystem::path& dir, const std::string& ca,
                           const std::string& name, const std::string& alt_names) {
  const std::filesystem::path extensions = dir / (name + ".ext");
  std::ofstream(extensions) << "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n"
                            << "subjectAltName=" << alt_names << "\n";
  const std::filesystem::path certificate = dir / (name + ".pem");
  openssl("x509 -req -days 2 -set_serial 0x" + std::to_string(std::hash<std::string>()(name)) +
          " -in " + (dir / "server.csr").string() + " -CA " + (dir / (ca + ".pem")).string() +
          " -CAkey " + (dir / (ca + ".key")).string() + " -extfile " + extensions.string() +
          " -out " + certificate.string());
  return certificate;
}

}  // namespace

TestPki::TestPki(const std::filesystem::path& directory) {
  make_ca(directory, "test-ca");
  make_ca(directory, "unknown-ca");
  server_key = directory / "server.key";
  openssl("req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj '/CN=localhost' -keyout " +
          server_key.string() + " -out " + (directory / "server.csr").string());
  ca_certificate = directory / "test-ca.pem";
  server_certificate = sign(directory, "test-ca", "server", "DNS:localhost,IP:127.0.0.1");
  other_host_certificate = sign(directory, "test-ca", "other-host", "DNS:other.example");
  unknown_ca_certificate =
      sign(directory, "unknown-ca", "unknown-issuer", "DNS:localhost,IP:127.0.0.1");
}

}  // namespace support
