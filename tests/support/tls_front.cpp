#include "support/tls_front.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <optional>
#include <stdexcept>

#include "support/loopback_server.hpp"
#include "support/loopback_socket.hpp"
#include "support/machine_lock.hpp"
#include "support/temp_dir.hpp"

namespace support {
namespace {

bool ssl_write_all(SSL* ssl, const char* data, std::size_t size) {
  while (size > 0) {
    const int n = SSL_write(ssl, data, static_cast<int>(size));
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

struct TlsFront::State {
  std::uint16_t backend = 0;
  std::optional<MachineLock> lock;
  SSL_CTX* tls = nullptr;
  std::unique_ptr<TempDir> directory;
  std::unique_ptr<TestPki> pki;
  RelayThreads threads;

  // Moves bytes both ways until either side ends or the front stops.
  void relay(int client) {
    SSL* ssl = SSL_new(tls);
    SSL_set_fd(ssl, client);
    const int backend_fd = SSL_accept(ssl) == 1 ? connect_loopback(backend) : -1;
    if (backend_fd >= 0) {
      threads.track(backend_fd, true);
      char buffer[16384];
      bool client_open = true;
      bool closed = false;  // the close was sent with the backend's last bytes
      while (true) {
        // Bytes already decrypted wait in the TLS layer, not on the socket.
        if (client_open && SSL_pending(ssl) > 0) {
          const int n = SSL_read(ssl, buffer, sizeof buffer);
          if (n <= 0 || !send_all(backend_fd, buffer, static_cast<std::size_t>(n))) break;
          continue;
        }
        pollfd fds[3] = {{client_open ? client : -1, POLLIN, 0},
                         {backend_fd, POLLIN, 0},
                         {threads.stop_event(), POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0) {
          if (errno == EINTR) continue;
          break;
        }
        if ((fds[2].revents & POLLIN) != 0) break;
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
          const int n = SSL_read(ssl, buffer, sizeof buffer);
          if (n > 0) {
            if (!send_all(backend_fd, buffer, static_cast<std::size_t>(n))) break;
          } else {
            // The client is done sending: the backend may still answer.
            client_open = false;
            ::shutdown(backend_fd, SHUT_WR);
          }
        }
        if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
          const ssize_t n = ::recv(backend_fd, buffer, sizeof buffer, 0);
          if (n <= 0) break;
          // A backend that closed right after its answer: the close goes out corked with the
          // answer's last bytes, so that the client sees both at once, as from the backend.
          char next = 0;
          const bool ending = ::recv(backend_fd, &next, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
          const int on = 1;
          const int off = 0;
          if (ending) ::setsockopt(client, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
          if (!ssl_write_all(ssl, buffer, static_cast<std::size_t>(n))) break;
          if (ending) {
            SSL_shutdown(ssl);
            ::shutdown(client, SHUT_WR);
            ::setsockopt(client, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
            closed = true;
            break;
          }
        }
      }
      if (!closed) SSL_shutdown(ssl);
      threads.track(backend_fd, false);
      ::close(backend_fd);
    }
    // The socket stays open (SSL_set_fd does not take it): the relay's thread closes it.
    SSL_free(ssl);
  }
};

TlsFront::TlsFront(std::uint16_t backend_port, std::chrono::seconds wait)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  // A client that goes away while the front writes must not end the test process.
  std::signal(SIGPIPE, SIG_IGN);
  s.backend = backend_port;
  s.directory = std::make_unique<TempDir>();
  s.pki = std::make_unique<TestPki>(s.directory->path());
  // Nothing of the authority outlives the certificates the front has loaded.
  s.tls = SSL_CTX_new(TLS_server_method());
  if (s.tls == nullptr ||
      SSL_CTX_use_certificate_chain_file(s.tls, s.pki->server_certificate.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(s.tls, s.pki->server_key.c_str(), SSL_FILETYPE_PEM) != 1) {
    throw std::runtime_error("TLS front: cannot load certificate");
  }
  std::filesystem::remove(s.pki->server_key);
  std::filesystem::remove(s.directory->file("test-ca.key"));
  std::filesystem::remove(s.directory->file("unknown-ca.key"));

  s.lock.emplace(std::filesystem::path(kLockFile), "TLS front on port 443", wait);

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int reuse = 1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(kPort);
  if (listener < 0 || ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0 ||
      ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 16) != 0) {
    if (listener >= 0) ::close(listener);
    s.lock.reset();
    SSL_CTX_free(s.tls);
    throw std::runtime_error("TLS front: cannot listen on 127.0.0.1:443");
  }
  s.threads.start(listener, [&s](int client) { s.relay(client); });
}

TlsFront::~TlsFront() {
  State& s = *state_;
  s.threads.stop();
  SSL_CTX_free(s.tls);
  // The port is closed: the next front may take it.
  s.lock.reset();
}

const std::filesystem::path& TlsFront::ca_certificate() const {
  return state_->pki->ca_certificate;
}

std::string TlsFront::url(std::string_view path) { return "https://localhost" + std::string(path); }

}  // namespace support
