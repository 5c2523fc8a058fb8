// A TLS front on 127.0.0.1:443 for tests that need a real https origin on the standard port (the
// producer's delivery host of the test build is "localhost", reached only there).
//
// The front terminates TLS with a certificate for localhost and 127.0.0.1 issued by a throwaway
// authority made with the openssl command when it starts (no key is ever kept), and relays the
// bytes of every connection to a plain backend port on 127.0.0.1: any loopback server of a test
// (the real coordinator, a scripted endpoint) can stand behind it. Processes trust the authority
// through SSL_CERT_FILE=ca_certificate(); the in-process client through its extra trust anchors.
//
// Port 443 is one per machine while test executables run side by side, so a front holds an
// exclusive flock on a fixed lock file from before it binds until after it has closed the port;
// a second front waits for it. Binding needs root, as the tests run.
//
// A TlsFront is built and destroyed by one thread; connections are served on threads of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace support {

class TlsFront {
 public:
  static constexpr std::uint16_t kPort = 443;
  // The lock every front holds while it is bound to kPort.
  static constexpr std::string_view kLockFile = "/tmp/velnor-compute-tests-tls-front-443.lock";

  // Binds 127.0.0.1:443 once the lock is free (waiting up to `wait`) and relays to `backend_port`.
  // Throws std::runtime_error when the lock, the certificates or the port cannot be had.
  explicit TlsFront(std::uint16_t backend_port,
                    std::chrono::seconds wait = std::chrono::seconds(120));
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;
  // Closes the port and every relayed connection, then releases the lock.
  ~TlsFront();

  // The PEM certificate of the throwaway authority.
  const std::filesystem::path& ca_certificate() const;
  // "https://localhost" followed by `path`.
  static std::string url(std::string_view path);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace support
