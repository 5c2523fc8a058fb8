#include "storage/postgres_connect.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "core/errors.hpp"
#include "core/runtime.hpp"
#include "core/security.hpp"
#include "core/wiping.hpp"
#include "platform/socket_peer.hpp"
#include "storage/postgres_failure.hpp"

namespace postgres {
namespace {

namespace asio = boost::asio;

// A path that can never name a file (/dev/null is no directory): libpq treats the client
// certificate, its key, the revocation list and the password file as absent when they are not
// there, and would otherwise look for them in the home directory or the environment.
constexpr const char* kNoFile = "/dev/null/absent";

[[noreturn]] void fail(ProvisionFailure failure) { throw ProvisionError(failure); }

struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct StoreDeleter {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
struct CertificateDeleter {
  void operator()(X509* certificate) const { X509_free(certificate); }
};

// The sections of one PEM read, freed together.
struct PemSection {
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  ~PemSection() {
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
};

// The certificates of `text`, as DER.
std::vector<std::string> parse_trust_roots(const std::string& text) {
  ERR_clear_error();
  std::unique_ptr<BIO, BioDeleter> input(
      BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  // The roots are also put in a store of their own, so that a certificate OpenSSL would not
  // take as a trust anchor is refused here rather than at the first handshake.
  std::unique_ptr<X509_STORE, StoreDeleter> store(X509_STORE_new());
  if (!input || !store) fail(ProvisionFailure::tls_configuration_required);
  std::vector<std::string> roots;
  for (;;) {
    PemSection section;
    if (PEM_read_bio(input.get(), &section.name, &section.header, &section.data, &section.length) !=
        1) {
      const unsigned long error = ERR_peek_last_error();
      ERR_clear_error();
      // "No start line" is the end of the text; anything else is a section that did not read.
      if (ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE) break;
      fail(ProvisionFailure::tls_configuration_required);
    }
    if (std::strcmp(section.name, PEM_STRING_X509) != 0) continue;
    const unsigned char* cursor = section.data;
    std::unique_ptr<X509, CertificateDeleter> certificate(
        d2i_X509(nullptr, &cursor, section.length));
    if (!certificate || cursor != section.data + section.length ||
        X509_STORE_add_cert(store.get(), certificate.get()) != 1) {
      ERR_clear_error();
      fail(ProvisionFailure::tls_configuration_required);
    }
    roots.emplace_back(reinterpret_cast<const char*>(section.data),
                       static_cast<std::size_t>(section.length));
  }
  if (roots.empty()) fail(ProvisionFailure::tls_configuration_required);
  return roots;
}

// A sealed in-memory file that holds exactly `roots` as PEM certificates: libpq reads its root
// file by name, and this one nobody can change or swap once it is written.
security::File roots_file(const std::vector<std::string>& roots) {
  std::unique_ptr<BIO, BioDeleter> output(BIO_new(BIO_s_mem()));
  if (!output) fail(ProvisionFailure::tls_configuration_required);
  for (const std::string& root : roots) {
    if (PEM_write_bio(output.get(), PEM_STRING_X509, "",
                      reinterpret_cast<const unsigned char*>(root.data()),
                      static_cast<long>(root.size())) <= 0) {
      ERR_clear_error();
      fail(ProvisionFailure::tls_configuration_required);
    }
  }
  char* pem = nullptr;
  const long length = BIO_get_mem_data(output.get(), &pem);
  security::File file(::memfd_create("velnor-postgres-roots", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!file) fail(ProvisionFailure::tls_configuration_required);
  try {
    security::write_all(file, std::string_view(pem, static_cast<std::size_t>(length)));
  } catch (const errors::Error&) {
    fail(ProvisionFailure::tls_configuration_required);
  }
  if (::fcntl(file.fd(), F_ADD_SEALS, F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE) !=
      0) {
    fail(ProvisionFailure::tls_configuration_required);
  }
  return file;
}

bool ip_literal(const std::string& text, in6_addr* v6, in_addr* v4) {
  if (text.find('\0') != std::string::npos) return false;
  return ::inet_pton(AF_INET, text.c_str(), v4) == 1 ||
         ::inet_pton(AF_INET6, text.c_str(), v6) == 1;
}

// The settings every connection pins, whatever the transport.
Settings common_settings(const std::string& database, const std::string& user,
                         const std::string& password, std::uint16_t port) {
  Settings settings = {
      {"dbname", database},
      {"user", user},
      {"port", std::to_string(port)},
      {"application_name", std::string(kApplicationName)},
      {"options", std::string(kServerOptions)},
      {"connect_timeout", "3"},
      {"client_encoding", "UTF8"},
      {"gssencmode", "disable"},
      {"target_session_attrs", "any"},
      {"passfile", kNoFile},
      {"sslcert", kNoFile},
      {"sslkey", kNoFile},
      {"sslcrl", kNoFile},
      // Checked by libpq whatever the transport, so pinned on both.
      {"sslsni", "1"},
      {"sslcompression", "0"},
      {"ssl_min_protocol_version", "TLSv1.2"},
      {"ssl_max_protocol_version", "TLSv1.3"},
      {"channel_binding", "prefer"},
  };
  // Room for the transport's settings too: a reallocation would leave copies of the password
  // behind in freed memory.
  settings.reserve(32);
  // libpq takes an empty value for none; an empty password simply is not sent.
  if (!password.empty()) settings.emplace_back("password", password);
  return settings;
}

bool cancelled(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& failure) {
    return failure.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

// What the unix path knows before it connects.
struct SocketFile {
  std::optional<struct stat> status;  // none: the path could not be read
  PeerAccounts accounts;
};

asio::awaitable<Client> connect_unix(Settings settings, const LocalEndpoint& endpoint,
                                     std::optional<std::uint32_t> unix_peer_uid) {
  // The settings carry the password: a refusal before they are handed over wipes them too.
  const wiping::Wipes settings_wiped(settings);
  // libpq reads a host list: a relative name would be a TCP host, a comma a second host.
  if (!endpoint.host.starts_with('/') || endpoint.host.find(',') != std::string::npos) {
    fail(ProvisionFailure::endpoint_untrusted);
  }
  const std::string path = endpoint.host + "/.s.PGSQL." + std::to_string(endpoint.port);
  const SocketFile file = co_await runtime::blocking([&path] {
    SocketFile found;
    struct stat status {};
    if (::lstat(path.c_str(), &status) == 0) found.status = status;
    found.accounts = local_peer_accounts();
    return found;
  });
  if (!file.status) fail(ProvisionFailure::connection_failed);
  if (!S_ISSOCK(file.status->st_mode)) fail(ProvisionFailure::endpoint_untrusted);

  settings.emplace_back("host", endpoint.host);
  settings.emplace_back("sslmode", "disable");
  OpenSteps steps;
  const wiping::Wipes steps_wiped(steps.settings);
  steps.settings = std::move(settings);
  steps.connect_limit = kSocketConnectLimit;
  steps.check_connected = [&file, unix_peer_uid](int socket) {
    // A host address from the environment would have made this a TCP connection.
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
        peer.ss_family != AF_UNIX) {
      fail(ProvisionFailure::endpoint_untrusted);
    }
    const std::optional<std::uint32_t> uid = socket_peer::peer_uid(socket);
    if (!uid || !trusted_unix_peer(unix_peer_uid, file.status->st_uid, *uid, file.accounts)) {
      fail(ProvisionFailure::endpoint_untrusted);
    }
  };
  std::exception_ptr failure;
  try {
    co_return co_await Client::open(std::move(steps));
  } catch (...) {
    failure = std::current_exception();
  }
  if (cancelled(failure)) std::rethrow_exception(failure);
  throw errors::postgres_connection_failure(failure);
}

asio::awaitable<Client> connect_tcp(Settings settings, const LocalEndpoint& endpoint,
                                    const LocalPostgresConfig& config) {
  const wiping::Wipes settings_wiped(settings);
  if (!config.tls_ca_file) fail(ProvisionFailure::tls_configuration_required);
  const std::filesystem::path ca_file = *config.tls_ca_file;
  const security::File roots =
      co_await runtime::blocking([&ca_file] { return roots_file(read_trust_roots(ca_file)); });
  const std::string server_name = config.tls_server_name.value_or(endpoint.host);
  in6_addr v6{};
  in_addr v4{};
  if (!ip_literal(endpoint.host, &v6, &v4)) fail(ProvisionFailure::endpoint_untrusted);

  settings.emplace_back("host", server_name);
  settings.emplace_back("hostaddr", endpoint.host);
  settings.emplace_back("sslmode", "verify-full");
  settings.emplace_back("sslrootcert", "/proc/self/fd/" + std::to_string(roots.fd()));
  OpenSteps steps;
  const wiping::Wipes steps_wiped(steps.settings);
  steps.settings = std::move(settings);
  steps.connect_limit = kSocketConnectLimit;
  steps.check_connected = [&endpoint](int socket) {
    // The address connected must be the one given: nothing may have replaced it.
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) != 0) {
      fail(ProvisionFailure::endpoint_untrusted);
    }
    char text[INET6_ADDRSTRLEN] = {};
    std::uint16_t port = 0;
    if (peer.ss_family == AF_INET) {
      const auto* address = reinterpret_cast<const sockaddr_in*>(&peer);
      ::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text);
      port = ntohs(address->sin_port);
    } else if (peer.ss_family == AF_INET6) {
      const auto* address = reinterpret_cast<const sockaddr_in6*>(&peer);
      ::inet_ntop(AF_INET6, &address->sin6_addr, text, sizeof text);
      port = ntohs(address->sin6_port);
    }
    in6_addr want6{};
    in_addr want4{};
    in6_addr got6{};
    in_addr got4{};
    ip_literal(endpoint.host, &want6, &want4);
    const bool same = port == endpoint.port && ip_literal(text, &got6, &got4) &&
                      std::memcmp(&want6, &got6, sizeof want6) == 0 &&
                      std::memcmp(&want4, &got4, sizeof want4) == 0;
    if (!same) fail(ProvisionFailure::endpoint_untrusted);
  };
  std::exception_ptr failure;
  try {
    co_return co_await Client::open(std::move(steps));
  } catch (...) {
    failure = std::current_exception();
  }
  if (cancelled(failure)) std::rethrow_exception(failure);
  throw errors::postgres_tls_failure(failure);
}

}  // namespace

std::vector<std::string> read_trust_roots(const std::filesystem::path& path) {
  // Non-blocking, so that a FIFO put in the file's place cannot hold the open.
  security::File file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!file) fail(ProvisionFailure::tls_configuration_required);
  if (file.size() > kMaxCaFileBytes) fail(ProvisionFailure::tls_configuration_required);
  std::string text;
  try {
    text = security::read_at_most(file, kMaxCaFileBytes + 1);
  } catch (const errors::Error&) {
    fail(ProvisionFailure::tls_configuration_required);
  }
  // The file may have grown since its size was read.
  if (text.size() > kMaxCaFileBytes) fail(ProvisionFailure::tls_configuration_required);
  return parse_trust_roots(text);
}

asio::awaitable<Client> connect(std::string database, std::string user, std::string password,
                                LocalEndpoint endpoint, LocalPostgresConfig config) {
  const wiping::Wipes wiped(password);
  Settings settings = common_settings(database, user, password, endpoint.port);
  wiping::scrub(password);
  // The transport text is compared byte for byte: only "unix" is a socket directory.
  if (endpoint.transport == "unix") {
    co_return co_await connect_unix(std::move(settings), endpoint, config.unix_peer_uid);
  }
  co_return co_await connect_tcp(std::move(settings), endpoint, config);
}

}  // namespace postgres
