// The byte streams under the HTTP client: plain TCP and TLS, behind a Beast-free interface so that
// the HTTP protocol is compiled once and each stream type in a source file of its own. Internal to
// the http_client module.
//
// A transport is used from coroutines running on the strand it was made with, one read and one
// write at a time at most. A transport may carry several exchanges one after another (keep-alive);
// between them nothing of it runs, and idle_and_open may be called from any thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "core/http_client.hpp"

namespace security::detail {

// Where to connect. `host` is a DNS name or an address literal (IPv6 without brackets).
struct Endpoint {
  std::string host;
  std::uint16_t port = 0;
  bool address_literal = false;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Resolves the host, connects and, for TLS, completes the handshake, all before `deadline`.
  virtual boost::asio::awaitable<void> connect(const Endpoint& endpoint, Deadline deadline) = 0;
  // Reads some bytes into `buffer`; 0 at the end of the stream.
  virtual boost::asio::awaitable<std::size_t> read_some(std::span<char> buffer,
                                                        Deadline deadline) = 0;
  // Writes all of `bytes`.
  virtual boost::asio::awaitable<void> write(std::span<const char> bytes, Deadline deadline) = 0;
  // The bytes that writes have handed on so far, those of failed writes included: for TLS the
  // plaintext the TLS layer took.
  virtual std::uint64_t bytes_written() const = 0;
  // True when an idle connection can carry another request: still open, nothing received that
  // nobody asked for (the peer's close, an alert, stray bytes) and nothing left unread. Only
  // between exchanges, never while an operation runs.
  virtual bool idle_and_open() = 0;
};

// Trust anchors and TLS settings shared by all connections of one client, and by every client
// built with the same extra trust anchors while one of them is alive.
class TlsContext;
std::shared_ptr<TlsContext> make_tls_context(const std::filesystem::path& extra_trust_anchors);

// `strand` is a strand executor; every handler of the transport runs on it.
std::unique_ptr<Transport> make_tcp_transport(const boost::asio::any_io_executor& strand);
std::unique_ptr<Transport> make_tls_transport(const boost::asio::any_io_executor& strand,
                                              std::shared_ptr<TlsContext> context);

}  // namespace security::detail
