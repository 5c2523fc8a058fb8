// A thin MongoDB client over libmongoc: parsed connection options, one connection pool per client,
// and the generic command call on ordered BSON documents.
//
// Every call that may block (DNS look-ups, the command round trip) runs on the runtime's blocking
// pool and is raced against the caller's deadline. A call abandoned at its deadline goes on in the
// background until the library gives up on its own: the socket time-out that every Options carries
// (kSocketTimeout, set here because the library's default is five minutes) bounds how long an
// abandoned call can keep a pool thread and a pooled connection. Concurrent commands are admitted
// up to the pool's size before they reach the blocking pool, so no pool thread waits for a
// connection.
//
// Failures are errors::Error subclasses recognised by type: AuthenticationError, ServerError (with
// the server's code), IoError, SelectionError, DeadlineError; anything else the library reports is
// a plain ClientError. The library's own message is kept as the cause and never as the message.
//
// libmongoc is loaded when the first Options is parsed, not at start, and its log handler is
// silenced then. A library that cannot be loaded fails parse() with an IoError whose cause names
// the library.
//
// Options is a value (copies are independent) owned by one thread at a time. A Client is shared by
// reference counting and may be used from any number of tasks and threads at once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "core/mongo_bson.hpp"

struct _mongoc_uri_t;

namespace mongo_client {

struct Libmongoc;

using Deadline = std::chrono::steady_clock::time_point;

// Socket time-out of every client: twice the longest time any of the program's commands allows the
// server (maxTimeMS and write-concern time-outs of at most 5 s), so no legitimate answer is cut
// off.
inline constexpr std::chrono::milliseconds kSocketTimeout{10000};

// A failure reported by the client library.
class ClientError : public errors::Error {
 public:
  using errors::Error::Error;
};
// The server or the library refused the credential.
class AuthenticationError : public ClientError {
 public:
  using ClientError::ClientError;
};
// The server answered the command with an error and a code.
class ServerError : public ClientError {
 public:
  ServerError(std::int32_t code, std::exception_ptr cause);
  std::int32_t code() const noexcept { return code_; }

 private:
  std::int32_t code_;
};
// The connection failed: connect, read or write errors, the socket time-out.
class IoError : public ClientError {
 public:
  using ClientError::ClientError;
};
// No server could be selected within the server-selection time-out.
class SelectionError : public ClientError {
 public:
  using ClientError::ClientError;
};
// The caller's deadline passed before the command answered; the command was abandoned.
class DeadlineError : public ClientError {
 public:
  DeadlineError();
};

// One host of a connection string. `unix_socket` hosts carry their path as `name`. The library
// folds host names to lower case; `spelled` keeps the name as the connection string wrote it
// (without brackets, port or percent-decoding), for rules about the text itself.
struct Host {
  std::string name;
  std::uint16_t port = 0;
  bool unix_socket = false;
  std::string spelled;
};

// True when `host` names the loopback interface by its text: a TCP host spelled exactly
// "localhost", an IPv4 literal of 127.0.0.0/8, or the IPv6 literal ::1. Names are never resolved:
// a name that merely resolves to a loopback address is not one, and neither is an IPv4-mapped
// IPv6 address.
bool loopback_host(const Host& host);

// Parsed connection options (a libmongoc URI).
class Options {
 public:
  // Parses a connection string without any network or DNS access. Throws errors::Error
  // "invalid MongoDB connection string" (the library's message may quote the string, so it is not
  // kept), or IoError when the library cannot be loaded.
  static Options parse(std::string_view uri);

  Options(const Options& other);
  Options& operator=(const Options& other);
  Options(Options&&) noexcept;
  Options& operator=(Options&&) noexcept;
  ~Options();

  // The host list as parsed; empty for a mongodb+srv string, whose hosts come from DNS.
  std::vector<Host> hosts() const;
  // The SRV name of a mongodb+srv string.
  std::optional<std::string> srv_name() const;
  // Looks up the SRV (and TXT) records of a mongodb+srv string the way the library does when it
  // builds a client, and returns the hosts found. Blocks on DNS. Throws ClientError when the
  // look-up fails. Without an SRV name it returns hosts().
  std::vector<Host> resolve_hosts() const;

  // True when the client will use TLS (tls=true, or any TLS option given).
  bool tls() const;
  // A boolean option by its lower-case name, when the string set it.
  std::optional<bool> flag(std::string_view name) const;
  // A 32-bit integer option by its lower-case name, when set.
  std::optional<std::int32_t> int32(std::string_view name) const;
  std::optional<std::string> appname() const;
  // The default write concern: `w` as text ("majority" or a number), journal and time-out.
  struct WriteConcern {
    std::string w;
    std::optional<bool> journal;
    std::int64_t timeout_ms = 0;
  };
  WriteConcern write_concern() const;
  // The credential, as far as the options carry one.
  std::optional<std::string> username() const;
  // True when a non-empty password is set.
  bool has_password() const;
  std::optional<std::string> auth_source() const;
  std::optional<std::string> auth_mechanism() const;

  void set_int32(std::string_view name, std::int32_t value);
  void set_flag(std::string_view name, bool value);
  void set_appname(std::string_view name);
  // Sets the credential: user name, password, authentication database and mechanism. Throws
  // "MongoDB option cannot be set" when the library refuses a value (text that is not UTF-8).
  void set_credential(std::string_view username, std::string_view password,
                      std::string_view auth_source, std::string_view mechanism);
  // Sets the default write concern to w "majority" with the given journal flag and time-out.
  void set_majority_write_concern(bool journal, std::chrono::milliseconds timeout);

 private:
  Options(const Libmongoc& lib, _mongoc_uri_t* uri) : lib_(&lib), uri_(uri) {}
  void release() noexcept;
  friend class Client;

  // The library that parsed the string, which every call on it uses.
  const Libmongoc* lib_;
  _mongoc_uri_t* uri_ = nullptr;
};

// A connection pool to one deployment.
class Client {
 public:
  // Builds the pool from `options` plus the socket time-out. No connection is opened yet; a
  // mongodb+srv string is resolved here (blocking). Throws ClientError "MongoDB client could not be
  // built" with the library's message as its cause.
  static std::shared_ptr<const Client> create(const Options& options);

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  // Closes the pool once no abandoned call uses it any more; on the blocking pool when a runtime
  // is alive.
  ~Client();

  // Runs `command` on `database` with the generic command call and returns the server's reply,
  // or throws one of the errors above; a reply with "ok" 0 is a ServerError. Writes in the reply
  // (writeErrors, writeConcernError) are returned, not thrown: the caller judges them.
  boost::asio::awaitable<mongo_bson::Document> command(std::string database,
                                                       mongo_bson::Document command,
                                                       Deadline deadline) const;

 private:
  struct Pool;
  friend struct CommandCall;
  explicit Client(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}

  std::shared_ptr<Pool> pool_;
};

}  // namespace mongo_client
