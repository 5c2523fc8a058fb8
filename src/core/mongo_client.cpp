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

#include "core/async_permits.hpp"
#include "core/bson_library.hpp"
#include "core/runtime.hpp"
#include "core/shared_library.hpp"

namespace mongo_client {

namespace asio = boost::asio;

namespace {

// The library's default pool size, used when the options do not name one.
constexpr std::int32_t kDefaultPoolSize = 100;

void ignore_log(mongoc_log_level_t, const char*, const char*, void*) {}

// The library initialises itself from a constructor of its own, which runs when the library is
// loaded and reads the environment: by default it keeps per-process counters in
// /dev/shm/mongoc-<pid>, and a process killed by a signal leaves its file, so that a later process
// given the same pid warns on standard error. Nothing here reads the counters, so they are turned
// off before the library can be loaded, in the single-threaded start of the process where setenv
// cannot race another thread's getenv.
[[gnu::constructor(101)]] void turn_off_shared_counters() {
  ::setenv("MONGOC_DISABLE_SHM", "1", 1);
}

}  // namespace

// clang-format off
#define VELNOR_LIBMONGOC_FUNCTIONS(X)                                                              \
  X(mongoc_client_command_simple) X(mongoc_client_destroy) X(mongoc_client_get_uri)                \
  X(mongoc_client_new_from_uri_with_error) X(mongoc_client_pool_destroy)                           \
  X(mongoc_client_pool_new_with_error) X(mongoc_client_pool_pop) X(mongoc_client_pool_push)        \
  X(mongoc_client_pool_set_error_api) X(mongoc_client_pool_try_pop) X(mongoc_init)                 \
  X(mongoc_log_set_handler) X(mongoc_uri_copy) X(mongoc_uri_destroy) X(mongoc_uri_get_appname)     \
  X(mongoc_uri_get_auth_mechanism) X(mongoc_uri_get_auth_source) X(mongoc_uri_get_credentials)     \
  X(mongoc_uri_get_database) X(mongoc_uri_get_hosts) X(mongoc_uri_get_option_as_bool)              \
  X(mongoc_uri_get_option_as_int32) X(mongoc_uri_get_password) X(mongoc_uri_get_srv_hostname)      \
  X(mongoc_uri_get_string) X(mongoc_uri_get_tls) X(mongoc_uri_get_username)                        \
  X(mongoc_uri_get_write_concern) X(mongoc_uri_has_option) X(mongoc_uri_new_with_error)            \
  X(mongoc_uri_set_appname) X(mongoc_uri_set_auth_mechanism) X(mongoc_uri_set_auth_source)         \
  X(mongoc_uri_set_option_as_bool) X(mongoc_uri_set_option_as_int32) X(mongoc_uri_set_password)    \
  X(mongoc_uri_set_username) X(mongoc_uri_set_write_concern) X(mongoc_write_concern_destroy)       \
  X(mongoc_write_concern_get_journal) X(mongoc_write_concern_get_w)                                \
  X(mongoc_write_concern_get_wmajority) X(mongoc_write_concern_get_wtag)                           \
  X(mongoc_write_concern_get_wtimeout_int64) X(mongoc_write_concern_journal_is_set)                \
  X(mongoc_write_concern_new) X(mongoc_write_concern_set_journal)                                  \
  X(mongoc_write_concern_set_wmajority)
// clang-format on

// The libmongoc functions the client calls, with libbson's beside them.
struct Libmongoc {
  // Resolves every function, then sets up the library's global state and silences its log (only
  // the entry prints): once per process, as the table is built once.
  explicit Libmongoc(const shared_library::Library& library) : bson(bson_library::functions()) {
    VELNOR_LIBMONGOC_FUNCTIONS(VELNOR_SHARED_LIBRARY_RESOLVE);
    mongoc_init();
    mongoc_log_set_handler(ignore_log, nullptr);
  }
  VELNOR_LIBMONGOC_FUNCTIONS(VELNOR_SHARED_LIBRARY_MEMBER);
  const bson_library::Libbson& bson;
};

namespace {

// The process's libmongoc, loaded by the first call that needs it. A library that cannot be
// loaded is a failed connection, naming the library.
const Libmongoc& load_libmongoc() {
  static auto& functions = *new shared_library::Functions<Libmongoc>("libmongoc-1.0.so.0");
  try {
    return functions.get();
  } catch (const shared_library::LoadError&) {
    throw IoError("MongoDB connection failed", std::current_exception());
  }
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

std::vector<Host> hosts_of(const Libmongoc& lib, const mongoc_uri_t* uri) {
  std::vector<Host> out;
  for (const mongoc_host_list_t* h = lib.mongoc_uri_get_hosts(uri); h != nullptr; h = h->next) {
    out.push_back(Host{h->host, h->port, h->family == AF_UNIX, h->host});
  }
  // The library keeps the string it parsed; its host list is in the string's order.
  std::string text = lib.mongoc_uri_get_string(uri);
  const std::vector<std::string> spelled = spelled_hosts(text);
  OPENSSL_cleanse(text.data(), text.size());
  if (spelled.size() == out.size()) {
    for (std::size_t i = 0; i < out.size(); ++i) {
      if (!out[i].unix_socket) out[i].spelled = spelled[i];
    }
  }
  return out;
}

mongo_bson::Document read_reply(const Libmongoc& lib, const bson_t* reply) {
  return mongo_bson::decode(
      std::string_view(reinterpret_cast<const char*>(lib.bson.bson_get_data(reply)), reply->len));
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
  const Libmongoc& lib = load_libmongoc();
  // The string usually holds a password: the copy made for the library is wiped.
  std::string text(uri);
  bson_error_t error;
  mongoc_uri_t* parsed = lib.mongoc_uri_new_with_error(text.c_str(), &error);
  OPENSSL_cleanse(text.data(), text.size());
  OPENSSL_cleanse(&error, sizeof error);
  if (parsed == nullptr) throw errors::fixed_message("invalid MongoDB connection string");
  return Options(lib, parsed);
}

Options::Options(const Options& other)
    : lib_(other.lib_), uri_(lib_->mongoc_uri_copy(other.uri_)) {}

Options& Options::operator=(const Options& other) {
  if (this != &other) {
    mongoc_uri_t* copy = other.lib_->mongoc_uri_copy(other.uri_);
    release();
    lib_ = other.lib_;
    uri_ = copy;
  }
  return *this;
}

Options::Options(Options&& other) noexcept
    : lib_(other.lib_), uri_(std::exchange(other.uri_, nullptr)) {}

Options& Options::operator=(Options&& other) noexcept {
  if (this != &other) {
    release();
    lib_ = other.lib_;
    uri_ = std::exchange(other.uri_, nullptr);
  }
  return *this;
}

Options::~Options() { release(); }

void Options::release() noexcept {
  // A moved-from Options holds no string, and may never have seen the library.
  if (uri_ != nullptr) lib_->mongoc_uri_destroy(uri_);
  uri_ = nullptr;
}

std::vector<Host> Options::hosts() const { return hosts_of(*lib_, uri_); }

std::optional<std::string> Options::srv_name() const {
  const char* name = lib_->mongoc_uri_get_srv_hostname(uri_);
  if (name == nullptr) return std::nullopt;
  return std::string(name);
}

std::vector<Host> Options::resolve_hosts() const {
  if (lib_->mongoc_uri_get_srv_hostname(uri_) == nullptr) return hosts();
  // The library resolves a mongodb+srv string when it builds a client; a single-threaded client
  // opens no connection until its first command.
  bson_error_t error;
  mongoc_client_t* client = lib_->mongoc_client_new_from_uri_with_error(uri_, &error);
  if (client == nullptr) {
    throw ClientError("MongoDB SRV look-up failed", library_message(error));
  }
  std::vector<Host> out = hosts_of(*lib_, lib_->mongoc_client_get_uri(client));
  lib_->mongoc_client_destroy(client);
  return out;
}

bool Options::tls() const { return lib_->mongoc_uri_get_tls(uri_); }

std::optional<bool> Options::flag(std::string_view name) const {
  const std::string key(name);
  if (!lib_->mongoc_uri_has_option(uri_, key.c_str())) return std::nullopt;
  return lib_->mongoc_uri_get_option_as_bool(uri_, key.c_str(), false);
}

std::optional<std::int32_t> Options::int32(std::string_view name) const {
  const std::string key(name);
  if (!lib_->mongoc_uri_has_option(uri_, key.c_str())) return std::nullopt;
  return lib_->mongoc_uri_get_option_as_int32(uri_, key.c_str(), 0);
}

std::optional<std::string> Options::appname() const {
  const char* name = lib_->mongoc_uri_get_appname(uri_);
  if (name == nullptr) return std::nullopt;
  return std::string(name);
}

Options::WriteConcern Options::write_concern() const {
  const mongoc_write_concern_t* concern = lib_->mongoc_uri_get_write_concern(uri_);
  WriteConcern out;
  const std::int32_t w = lib_->mongoc_write_concern_get_w(concern);
  if (lib_->mongoc_write_concern_get_wmajority(concern)) {
    out.w = "majority";
  } else if (const char* tag = lib_->mongoc_write_concern_get_wtag(concern)) {
    out.w = tag;
  } else if (w != MONGOC_WRITE_CONCERN_W_DEFAULT) {
    out.w = std::to_string(w);
  }
  if (lib_->mongoc_write_concern_journal_is_set(concern)) {
    out.journal = lib_->mongoc_write_concern_get_journal(concern);
  }
  out.timeout_ms = lib_->mongoc_write_concern_get_wtimeout_int64(concern);
  return out;
}

std::optional<std::string> Options::username() const {
  const char* name = lib_->mongoc_uri_get_username(uri_);
  if (name == nullptr) return std::nullopt;
  return std::string(name);
}

bool Options::has_password() const {
  const char* password = lib_->mongoc_uri_get_password(uri_);
  return password != nullptr && *password != '\0';
}

std::optional<std::string> Options::auth_source() const {
  // The library files authSource with the credential, not with the other options.
  if (!lib_->bson.bson_has_field(lib_->mongoc_uri_get_credentials(uri_), MONGOC_URI_AUTHSOURCE) &&
      lib_->mongoc_uri_get_database(uri_) == nullptr) {
    return std::nullopt;
  }
  return std::string(lib_->mongoc_uri_get_auth_source(uri_));
}

std::optional<std::string> Options::auth_mechanism() const {
  const char* mechanism = lib_->mongoc_uri_get_auth_mechanism(uri_);
  if (mechanism == nullptr) return std::nullopt;
  return std::string(mechanism);
}

void Options::set_int32(std::string_view name, std::int32_t value) {
  const std::string key(name);
  if (!lib_->mongoc_uri_set_option_as_int32(uri_, key.c_str(), value)) {
    throw errors::fixed_message("MongoDB option cannot be set");
  }
}

void Options::set_flag(std::string_view name, bool value) {
  const std::string key(name);
  if (!lib_->mongoc_uri_set_option_as_bool(uri_, key.c_str(), value)) {
    throw errors::fixed_message("MongoDB option cannot be set");
  }
}

void Options::set_appname(std::string_view name) {
  const std::string text(name);
  if (!lib_->mongoc_uri_set_appname(uri_, text.c_str())) {
    throw errors::fixed_message("MongoDB option cannot be set");
  }
}

void Options::set_credential(std::string_view username, std::string_view password,
                             std::string_view auth_source, std::string_view mechanism) {
  std::string user(username), secret(password), source(auth_source), name(mechanism);
  const bool ok = lib_->mongoc_uri_set_username(uri_, user.c_str()) &&
                  lib_->mongoc_uri_set_password(uri_, secret.c_str()) &&
                  lib_->mongoc_uri_set_auth_source(uri_, source.c_str()) &&
                  lib_->mongoc_uri_set_auth_mechanism(uri_, name.c_str());
  OPENSSL_cleanse(secret.data(), secret.size());
  if (!ok) throw errors::fixed_message("MongoDB option cannot be set");
}

void Options::set_majority_write_concern(bool journal, std::chrono::milliseconds timeout) {
  mongoc_write_concern_t* concern = lib_->mongoc_write_concern_new();
  lib_->mongoc_write_concern_set_wmajority(concern, static_cast<std::int32_t>(timeout.count()));
  lib_->mongoc_write_concern_set_journal(concern, journal);
  lib_->mongoc_uri_set_write_concern(uri_, concern);
  lib_->mongoc_write_concern_destroy(concern);
}

// ---- Client -------------------------------------------------------------------------------------

struct Client::Pool {
  Pool(const Libmongoc& functions, mongoc_client_pool_t* p, std::size_t size)
      : lib(functions), pool(p), permits(size) {}
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool() { lib.mongoc_client_pool_destroy(pool); }

  const Libmongoc& lib;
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
    const Libmongoc& lib = pool->lib;
    mongoc_client_t* client = lib.mongoc_client_pool_try_pop(pool->pool);
    if (client == nullptr) client = lib.mongoc_client_pool_pop(pool->pool);
    if (client == nullptr) throw ClientError("MongoDB client unavailable");
    bson_t body;
    lib.bson.bson_init_static(&body, reinterpret_cast<const std::uint8_t*>(command.data()),
                              command.size());
    bson_t reply;
    bson_error_t error;
    const bool ok =
        lib.mongoc_client_command_simple(client, database.c_str(), &body, nullptr, &reply, &error);
    lib.mongoc_client_pool_push(pool->pool, client);
    permit.release();
    std::optional<mongo_bson::Document> document;
    std::exception_ptr unreadable;
    try {
      document = read_reply(lib, &reply);
    } catch (...) {
      unreadable = std::current_exception();
    }
    lib.bson.bson_destroy(&reply);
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
  // Options come from parse(), which loaded the library.
  const Libmongoc& lib = *options.lib_;
  Options own = options;
  own.set_int32(MONGOC_URI_SOCKETTIMEOUTMS, static_cast<std::int32_t>(kSocketTimeout.count()));
  const std::int32_t size = own.int32(MONGOC_URI_MAXPOOLSIZE).value_or(kDefaultPoolSize);
  bson_error_t error;
  mongoc_client_pool_t* pool = lib.mongoc_client_pool_new_with_error(own.uri_, &error);
  if (pool == nullptr) {
    throw ClientError("MongoDB client could not be built", library_message(error));
  }
  lib.mongoc_client_pool_set_error_api(pool, MONGOC_ERROR_API_VERSION_2);
  auto shared = std::make_shared<Pool>(lib, pool, static_cast<std::size_t>(size > 0 ? size : 1));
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
