#include "core/mongo_client.hpp"

#include <arpa/inet.h>
#include <mongoc/mongoc.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cstdlib>
#include <mutex>

#include "core/runtime.hpp"
#include "core/async_permits.hpp"

namespace mongo_client {

namespace asio = boost::asio;

namespace {

// The library's default pool size, used when the options do not name one.
constexpr std::int32_t kDefaultPoolSize = 100;

void ignore_log(mongoc_log_level_t, const char*, const char*, void*) {}

// The library initialises itself from a constructor of its own, before main and before any log
// handler can be set, and by default keeps per-process counters in /dev/shm/mongoc-<pid>: a
// process killed by a signal leaves its file, and a later process given the same pid warns on
// standard error. Nothing here reads the counters, so they are turned off before that
// constructor runs: the library is linked into the executable, where this constructor's priority
// orders it first.
[[gnu::constructor(101)]] void turn_off_shared_counters() {
  ::setenv("MONGOC_DISABLE_SHM", "1", 1);
}

// Once per process: the library's global state, and its log silenced (only the entry prints).
void initialise_library() {
  static std::once_flag once;
  std::call_once(once, [] {
    mongoc_init();
    mongoc_log_set_handler(ignore_log, nullptr);
  });
}

std::exception_ptr library_message(const bson_error_t& error) {
  return std::make_exception_ptr(errors::Error(error.message));
}

// The error of a failed library call, by the kind the library reports. Clients run with the
// second error API, where every error the server answered has the server domain and its code.
std::exception_ptr classify(const bson_error_t& error) {
  std::exception_ptr cause = library_message(error);
  switch (error.domain) {
    case MONGOC_ERROR_CLIENT:
      if (error.code == MONGOC_ERROR_CLIENT_AUTHENTICATE) {
        return std::make_exception_ptr(
            AuthenticationError("MongoDB authentication failed", std::move(cause)));
      }
      break;
    case MONGOC_ERROR_SASL:
    case MONGOC_ERROR_SCRAM:
      return std::make_exception_ptr(
          AuthenticationError("MongoDB authentication failed", std::move(cause)));
    case MONGOC_ERROR_SERVER:
    case MONGOC_ERROR_QUERY:
    case MONGOC_ERROR_WRITE_CONCERN:
      return std::make_exception_ptr(
          ServerError(static_cast<std::int32_t>(error.code), std::move(cause)));
    case MONGOC_ERROR_STREAM:
      return std::make_exception_ptr(IoError("MongoDB connection failed", std::move(cause)));
    case MONGOC_ERROR_SERVER_SELECTION:
      return std::make_exception_ptr(
          SelectionError("no MongoDB server available", std::move(cause)));
    default:
      break;
  }
  return std::make_exception_ptr(ClientError("MongoDB client failed", std::move(cause)));
}

// The host names as the connection string spells them: the text between the scheme (or the last
// "@" of the user information) and the first "/" or "?", split at ",", each without its port and
// an IPv6 literal without its brackets.
std::vector<std::string> spelled_hosts(std::string_view uri) {
  const std::size_t scheme = uri.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = uri.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?"));
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
    rest = rest.substr(at + 1);
  }
  std::vector<std::string> out;
  while (true) {
    const std::size_t comma = rest.find(',');
    std::string_view host = rest.substr(0, comma);
    if (host.starts_with('[')) {
      host = host.substr(1, host.find(']') - 1);
    } else {
      host = host.substr(0, host.rfind(':'));
    }
    out.emplace_back(host);
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  return out;
}

std::vector<Host> hosts_of(const mongoc_uri_t* uri) {
  std::vector<Host> out;
  for (const mongoc_host_list_t* h = mongoc_uri_get_hosts(uri); h != nullptr; h = h->next) {
    out.push_back(Host{h->host, h->port, h->family == AF_UNIX, h->host});
  }
  // The library keeps the string it parsed; its host list is in the string's order.
  std::string text = mongoc_uri_get_string(uri);
  const std::vector<std::string> spelled = spelled_hosts(text);
  OPENSSL_cleanse(text.data(), text.size());
  if (spelled.size() == out.size()) {
    for (std::size_t i = 0; i < out.size(); ++i) {
      if (!out[i].unix_socket) out[i].spelled = spelled[i];
    }
  }
  return out;
}

mongo_bson::Document read_reply(const bson_t* reply) {
  return mongo_bson::decode(
      std::string_view(reinterpret_cast<const char*>(bson_get_data(reply)), reply->len));
}

}  // namespace

ServerError::ServerError(std::int32_t code, std::exception_ptr cause)
    : ClientError("MongoDB command failed", std::move(cause)), code_(code) {}

DeadlineError::DeadlineError() : ClientError("MongoDB call deadline passed") {}

bool loopback_host(const Host& host) {
  if (host.unix_socket) return false;
  if (host.spelled == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.spelled.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.spelled.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

// ---- Options ------------------------------------------------------------------------------------

Options Options::parse(std::string_view uri) {
  initialise_library();
  // The string usually holds a password: the copy made for the library is wiped.
  std::string text(uri);
  bson_error_t error;
  mongoc_uri_t* parsed = mongoc_uri_new_with_error(text.c_str(), &error);
  OPENSSL_cleanse(text.data(), text.size());
  OPENSSL_cleanse(&error, sizeof error);
  if (parsed == nullptr) throw errors::fixed_message("invalid MongoDB connection string");
  return Options(parsed);
}

Options::Options(const Options& other) : uri_(mongoc_uri_copy(other.uri_)) {}

Options& Options::operator=(const Options& other) {
  if (this != &other) {
    mongoc_uri_t* copy = mongoc_uri_copy(other.uri_);
    mongoc_uri_destroy(uri_);
    uri_ = copy;
  }
  return *this;
}

Options::Options(Options&& other) noexcept : uri_(std::exchange(other.uri_, nullptr)) {}

Options& Options::operator=(Options&& other) noexcept {
  if (this != &other) {
    mongoc_uri_destroy(uri_);
    uri_ = std::exchange(other.uri_, nullptr);
  }
  return *this;
}

Options::~Options() { mongoc_uri_destroy(uri_); }

std::vector<Host> Options::hosts() const { return hosts_of(uri_); }

std::optional<std::string> Options::srv_name() const {
  const char* name = mongoc_uri_get_srv_hostname(uri_);
  if (name == nullptr) return std::nullopt;
  return std::string(name);
}

std::vector<Host> Options::resolve_hosts() const {
  if (mongoc_uri_get_srv_hostname(uri_) == nullptr) return hosts();
  // The library resolves a mongodb+srv string when it builds a client; a single-threaded client
  // opens no connection until its first command.
  bson_error_t error;
  mongoc_client_t* client = mongoc_client_new_from_uri_with_error(uri_, &error);
  if (client == nullptr) {
    throw ClientError("MongoDB SRV look-up failed", library_message(error));
  }
  std::vector<Host> out = hosts_of(mongoc_client_get_uri(client));
  mongoc_client_destroy(client);
  return out;
}

bool Options::tls() const { return mongoc_uri_get_tls(uri_); }

std::optional<bool> Options::flag(std::string_view name) const {
  const std::string key(name);
  if (!mongoc_uri_has_option(uri_, key.c_str())) return std::nullopt;
  return mongoc_uri_get_option_as_bool(uri_, key.c_str(), false);
}

std::optional<std::int32_t> Options::int32(std::string_view name) const {
  const std::string key(name);
  if (!mongoc_uri_has_option(uri_, key.c_str())) return std::nullopt;
  return mongoc_uri_get_option_as_int32(uri_, key.c_str(), 0);
}

std::optional<std::string> Options::appname() const {
  const char* name = mongoc_uri_get_appname(uri_);
  if (name == nullptr) return std::nullopt;
  return std::string(name);
}

Options::WriteConcern Options::write_concern() const {
  const mongoc_write_concern_t* concern = mongoc_uri_get_write_concern(uri_);
  WriteConcern out;
  const std::int32_t w = mongoc_write_concern_get_w(concern);
  if (mongoc_write_concern_get_wmajority(concern)) {
    out.w = "majority";
  } else if (const char* tag = mongoc_write_concern_get_wtag(concern)) {
    out.w = tag;
  } else if (w != MONGOC_WRITE_CONCERN_W_DEFAULT) {
    out.w = std::to_string(w);
  }
  if (mongoc_write_concern_journal_is_set(concern)) {
    out.journal = mongoc_write_concern_get_journal(concern);
  }
  out.timeout_ms = mongoc_write_concern_get_wtimeout_int64(concern);
  return out;
}

std::optional<std::string> Options::username() const {
  const char* name = mongoc_uri_get_username(uri_);
  if (name == nullptr) return std::nullopt;
  return std::string(name);
}

bool Options::has_password() const {
  const char* password = mongoc_uri_get_password(uri_);
  return password != nullptr && *password != '\0';
}

std::optional<std::string> Options::auth_source() const {
  // The library files authSource with the credential, not with the other options.
  if (!bson_has_field(mongoc_uri_get_credentials(uri_), MONGOC_URI_AUTHSOURCE) &&
      mongoc_uri_get_database(uri_) == nullptr) {
    return std::nullopt;
  }
  return std::string(mongoc_uri_get_auth_source(uri_));
}

std::optional<std::string> Options::auth_mechanism() const {
  const char* mechanism = mongoc_uri_get_auth_mechanism(uri_);
  if (mechanism == nullptr) return std::nullopt;
  return std::string(mechanism);
}

void Options::set_int32(std::string_view name, std::int32_t value) {
  const std::string key(name);
  if (!mongoc_uri_set_option_as_int32(uri_, key.c_str(), value)) {
    throw errors::fixed_message("MongoDB option cannot be set");
  }
}

void Options::set_flag(std::string_view name, bool value) {
  const std::string key(name);
  if (!mongoc_uri_set_option_as_bool(uri_, key.c_str(), value)) {
    throw errors::fixed_message("MongoDB option cannot be set");
  }
}

void Options::set_appname(std::string_view name) {
  const std::string text(name);
  if (!mongoc_uri_set_appname(uri_, text.c_str())) {
    throw errors::fixed_message("MongoDB option cannot be set");
  }
}

void Options::set_credential(std::string_view username, std::string_view password,
                             std::string_view auth_source, std::string_view mechanism) {
  std::string user(username), secret(password), source(auth_source), name(mechanism);
  const bool ok = mongoc_uri_set_username(uri_, user.c_str()) &&
                  mongoc_uri_set_password(uri_, secret.c_str()) &&
                  mongoc_uri_set_auth_source(uri_, source.c_str()) &&
                  mongoc_uri_set_auth_mechanism(uri_, name.c_str());
  OPENSSL_cleanse(secret.data(), secret.size());
  if (!ok) throw errors::fixed_message("MongoDB option cannot be set");
}

void Options::set_majority_write_concern(bool journal, std::chrono::milliseconds timeout) {
  mongoc_write_concern_t* concern = mongoc_write_concern_new();
  mongoc_write_concern_set_wmajority(concern, static_cast<std::int32_t>(timeout.count()));
  mongoc_write_concern_set_journal(concern, journal);
  mongoc_uri_set_write_concern(uri_, concern);
  mongoc_write_concern_destroy(concern);
}

// ---- Client -------------------------------------------------------------------------------------

struct Client::Pool {
  Pool(mongoc_client_pool_t* p, std::size_t size) : pool(p), permits(size) {}
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool() { mongoc_client_pool_destroy(pool); }

  mongoc_client_pool_t* pool;
  // One per client the pool may hand out, so that a blocking call never waits inside the pool.
  async_permits::Permits permits;
};

namespace {

// What a finished command hands back to its caller, who may have left already.
using Done = asio::experimental::concurrent_channel<void(boost::system::error_code,
                                                         std::exception_ptr, mongo_bson::Document)>;

}  // namespace

// One command on a pooled client, run on the blocking pool. Member order matters: the permit is
// given back before the pool it belongs to can go.
struct CommandCall {
  std::shared_ptr<Client::Pool> pool;
  async_permits::Permit permit;
  std::string database;
  std::string command;  // BSON bytes

  mongo_bson::Document operator()() {
    mongoc_client_t* client = mongoc_client_pool_try_pop(pool->pool);
    if (client == nullptr) client = mongoc_client_pool_pop(pool->pool);
    if (client == nullptr) throw ClientError("MongoDB client unavailable");
    bson_t body;
    bson_init_static(&body, reinterpret_cast<const std::uint8_t*>(command.data()), command.size());
    bson_t reply;
    bson_error_t error;
    const bool ok =
        mongoc_client_command_simple(client, database.c_str(), &body, nullptr, &reply, &error);
    mongoc_client_pool_push(pool->pool, client);
    permit.release();
    std::optional<mongo_bson::Document> document;
    std::exception_ptr unreadable;
    try {
      document = read_reply(&reply);
    } catch (...) {
      unreadable = std::current_exception();
    }
    bson_destroy(&reply);
    if (!ok) std::rethrow_exception(classify(error));
    if (unreadable) std::rethrow_exception(unreadable);
    return std::move(*document);
  }
};

namespace {

asio::awaitable<void> run_and_report(std::shared_ptr<Done> done, CommandCall call) {
  try {
    mongo_bson::Document reply = co_await runtime::blocking(std::move(call));
    done->try_send(boost::system::error_code{}, nullptr, std::move(reply));
  } catch (...) {
    done->try_send(boost::system::error_code{}, std::current_exception(), mongo_bson::Document{});
  }
}

asio::awaitable<void> throw_if_cancelled() {
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

}  // namespace

std::shared_ptr<const Client> Client::create(const Options& options) {
  initialise_library();
  Options own = options;
  own.set_int32(MONGOC_URI_SOCKETTIMEOUTMS, static_cast<std::int32_t>(kSocketTimeout.count()));
  const std::int32_t size = own.int32(MONGOC_URI_MAXPOOLSIZE).value_or(kDefaultPoolSize);
  bson_error_t error;
  mongoc_client_pool_t* pool = mongoc_client_pool_new_with_error(own.uri_, &error);
  if (pool == nullptr) {
    throw ClientError("MongoDB client could not be built", library_message(error));
  }
  mongoc_client_pool_set_error_api(pool, MONGOC_ERROR_API_VERSION_2);
  auto shared = std::make_shared<Pool>(pool, static_cast<std::size_t>(size > 0 ? size : 1));
  return std::shared_ptr<const Client>(new Client(std::move(shared)));
}

Client::~Client() {
  // Closing a pool joins the library's monitor threads, which may be in the middle of a connect:
  // that wait belongs on the blocking pool, not on whichever thread let go of the client last.
  if (runtime::Runtime* runtime = runtime::Runtime::current()) {
    asio::post(runtime->blocking_executor(), [pool = std::move(pool_)] {});
  }
}

asio::awaitable<mongo_bson::Document> Client::command(std::string database,
                                                      mongo_bson::Document command,
                                                      Deadline deadline) const {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  std::string bytes = mongo_bson::encode(command);

  asio::steady_timer timer(executor, deadline);
  auto [admission_order, admission_error, admission_timer] =
      co_await asio::experimental::make_parallel_group(pool_->permits.async_acquire(asio::deferred),
                                                       timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (admission_error) {
    co_await throw_if_cancelled();
    throw DeadlineError();
  }
  CommandCall call{pool_, pool_->permits.adopt(), std::move(database), std::move(bytes)};

  auto done = std::make_shared<Done>(executor, 1);
  asio::co_spawn(executor, run_and_report(done, std::move(call)), asio::detached);

  // The call goes on after a passed deadline; its answer then lands in `done` and is dropped.
  timer.expires_at(deadline);
  auto [order, receive_error, failure, reply, timer_error] =
      co_await asio::experimental::make_parallel_group(done->async_receive(asio::deferred),
                                                       timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (!receive_error) {
    if (failure) std::rethrow_exception(failure);
    co_return std::move(reply);
  }
  co_await throw_if_cancelled();
  throw DeadlineError();
}

}  // namespace mongo_client
