// The TLS transport of the HTTP client: OpenSSL with the system trust store, TLS 1.2 or later, SNI
// and verification of the host name (or IP address) on every connection.
//
// Clients built with the same trust anchors share one TLS context while any of them lives: the
// parsed trust store is the larger part of an idle process's heap (about 1 MiB a copy), and a
// context is never changed once built, which lets streams on any thread be made from it.
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <map>
#include <mutex>
#include <string>

#include "core/http_client_socket.hpp"

namespace security::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;

class TlsContext {
 public:
  TlsContext() : context(asio::ssl::context::tls_client) {}
  asio::ssl::context context;
};

namespace {

[[noreturn]] void fail_setup(std::string_view what) {
  throw TransportError("TLS set-up", std::make_exception_ptr(errors::Error(std::string(what))));
}

// Names the server the certificate must be for, and the name sent as SNI (never an address).
void expect_server(SSL* ssl, const Endpoint& endpoint) {
  std::string host = endpoint.host;
  if (!endpoint.address_literal && host.ends_with('.')) host.pop_back();
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (endpoint.address_literal) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) fail_setup("server address");
    return;
  }
  if (X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1) {
    fail_setup("server name");
  }
  if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) fail_setup("server name indication");
}

class TlsTransport final : public Transport {
 public:
  TlsTransport(const asio::any_io_executor& strand, std::shared_ptr<TlsContext> context)
      : context_(std::move(context)), stream_(strand, context_->context) {}

  asio::awaitable<void> connect(const Endpoint& endpoint, Deadline deadline) override {
    co_await connect_tcp(beast::get_lowest_layer(stream_), endpoint, deadline);
    expect_server(stream_.native_handle(), endpoint);
    beast::get_lowest_layer(stream_).expires_at(deadline);
    auto [error] = co_await stream_.async_handshake(asio::ssl::stream_base::client, kNoThrow);
    if (!error) co_return;
    const long verdict = SSL_get_verify_result(stream_.native_handle());
    if (error != beast::error::timeout && verdict != X509_V_OK) {
      throw TransportError(
          "TLS handshake",
          std::make_exception_ptr(errors::Error(
              "server certificate rejected",
              std::make_exception_ptr(errors::Error(X509_verify_cert_error_string(verdict))))));
    }
    fail("TLS handshake", error);
  }

  asio::awaitable<std::size_t> read_some(std::span<char> buffer, Deadline deadline) override {
    co_return co_await read_piece(stream_, buffer, deadline);
  }

  asio::awaitable<void> write(std::span<const char> bytes, Deadline deadline) override {
    co_await write_all(stream_, bytes, deadline, written_);
  }

  std::uint64_t bytes_written() const override { return written_; }

  // Decrypted bytes nobody asked for count as much as raw ones on the socket.
  bool idle_and_open() override {
    return SSL_pending(stream_.native_handle()) == 0 &&
           quiet_socket(beast::get_lowest_layer(stream_));
  }

 private:
  std::shared_ptr<TlsContext> context_;  // outlives the stream that refers to it
  beast::ssl_stream<beast::tcp_stream> stream_;
  std::uint64_t written_ = 0;
};

std::shared_ptr<TlsContext> build_tls_context(const std::filesystem::path& extra_trust_anchors) {
  auto tls = std::make_shared<TlsContext>();
  if (SSL_CTX_set_min_proto_version(tls->context.native_handle(), TLS1_2_VERSION) != 1) {
    throw errors::Error("TLS protocol versions unavailable");
  }
  boost::system::error_code error;
  tls->context.set_default_verify_paths(error);
  if (error) {
    throw errors::Error("load system trust store",
                        std::make_exception_ptr(errors::Error(error.message())));
  }
  if (!extra_trust_anchors.empty()) {
    tls->context.load_verify_file(extra_trust_anchors.string(), error);
    if (error) {
      throw errors::Error("load trust anchors",
                          std::make_exception_ptr(errors::Error(error.message())));
    }
  }
  tls->context.set_verify_mode(asio::ssl::verify_peer);
  return tls;
}

// The contexts alive now, by their extra trust anchors; dead entries go at the next build.
struct BuiltContexts {
  std::mutex mutex;
  std::map<std::filesystem::path, std::weak_ptr<TlsContext>> by_anchors;  // guarded by mutex
};

BuiltContexts& built_contexts() {
  // Never destroyed: a client may be destroyed after main has returned.
  static BuiltContexts* built = new BuiltContexts();
  return *built;
}

}  // namespace

std::shared_ptr<TlsContext> make_tls_context(const std::filesystem::path& extra_trust_anchors) {
  BuiltContexts& built = built_contexts();
  std::lock_guard lock(built.mutex);
  std::erase_if(built.by_anchors, [](const auto& entry) { return entry.second.expired(); });
  std::weak_ptr<TlsContext>& slot = built.by_anchors[extra_trust_anchors];
  if (std::shared_ptr<TlsContext> live = slot.lock()) return live;
  std::shared_ptr<TlsContext> tls = build_tls_context(extra_trust_anchors);
  slot = tls;
  return tls;
}

std::unique_ptr<Transport> make_tls_transport(const asio::any_io_executor& strand,
                                              std::shared_ptr<TlsContext> context) {
  return std::make_unique<TlsTransport>(strand, std::move(context));
}

}  // namespace security::detail
