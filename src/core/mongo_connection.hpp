// Namespace `metrics`, the name the metrics and storage code know these types by; the module lives
// in core beside the MongoDB client that both of them use.
//
// The MongoDB connection of the storage node's metrics and events: from the `mongodb` table to a
// shared client.
//
// connect reads and protects the credential file (a plain connection string is sealed in place
// with the storage cipher), refuses connection strings that would send credentials or data
// unprotected over a network or without certificate verification, and fixes the client options
// every metrics and events command relies on. shared keeps one client per credential version in
// the record's connection slot, so telemetry jobs reuse one small pool; a changed file (another
// fingerprint) is noticed at the next call and gets a new client.
//
// Concurrency: any number of tasks may call shared on copies of one record at once; the slot's
// asynchronous lock serialises them, set-up included, so at most one set-up runs per slot. A
// MongoConnection is immutable apart from its once-only guards and is shared by reference
// counting; a replaced connection lives on for the holders that still use it.
//
// The storage cipher is the worker store's content envelope, which lives above this layer: the
// templates take its type (worker_crypto::Cipher) and reach it through UriSealing.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/crypto.hpp"
#include "core/async_permits.hpp"
#include "core/mongo_bson.hpp"
#include "core/mongo_client.hpp"
#include "core/mongo_config.hpp"

namespace metrics {

// The database of every metrics and events collection.
inline constexpr std::string_view kMetricsDatabase = "velnor_compute_metrics";

// The createIndexes commands of the two collections, as both the storage role's set-up and the
// storage jobs send them: node_metrics by node and minute ("node_id_1_minute_-1") and its expiry
// ("velnor_metrics_expiry"); worker_events by node, receipt time and id ("node_received_id") and
// its expiry ("worker_event_expiry"). Every number is a 32-bit integer; the server accepts an
// identical existing index and refuses one of the same name with other options.
mongo_bson::Document node_metrics_index_command();
mongo_bson::Document worker_events_index_command();

// The storage cipher as the connection uses it: sealing and opening connection strings.
struct UriSealing {
  std::function<std::string(std::string_view uri)> seal;
  std::function<std::string(std::string_view envelope)> unseal;
};
// Opens the storage cipher of a record (it may create the key); throws the cipher's errors.
using UriSealingOpener = std::function<UriSealing(const MongoConfig&)>;

// The opener of the storage cipher of type Cipher (a worker_crypto::Cipher).
template <class Cipher>
UriSealing uri_sealing(const MongoConfig& config) {
  auto cipher = std::make_shared<const Cipher>(config.template cipher<Cipher>());
  return UriSealing{[cipher](std::string_view uri) { return cipher->seal_uri(uri); },
                    [cipher](std::string_view envelope) { return cipher->unseal_uri(envelope); }};
}

// Work that must succeed once per connection, such as creating a collection's indexes.
class OnceGuard {
 public:
  // Awaits `step` unless an earlier step succeeded; concurrent callers wait for the one running.
  // A failed step leaves the guard open for the next caller and its error goes to this caller.
  boost::asio::awaitable<void> run(boost::asio::awaitable<void> step);
  bool done() const noexcept { return done_.load(); }

 private:
  async_permits::Permits lock_{1};
  std::atomic<bool> done_{false};
};

class MongoConnection {
 public:
  MongoConnection(std::shared_ptr<const mongo_client::Client> client,
                  crypto::Sha256Digest fingerprint)
      : client_(std::move(client)), fingerprint_(fingerprint) {}

  // The client; it owns the connection pool.
  const mongo_client::Client& client() const { return *client_; }
  // The fingerprint of the credential version the client was built from.
  const crypto::Sha256Digest& fingerprint() const { return fingerprint_; }
  // The once-only guards of the two collections' indexes.
  OnceGuard& node_metrics_indexes() const { return node_metrics_indexes_; }
  OnceGuard& worker_events_indexes() const { return worker_events_indexes_; }

  // Reads the credential file of `config`, seals a plain one in place, parses the connection
  // string (resolving a mongodb+srv name), applies the host rules and returns the options with
  // the fixed values. Opens no connection to the server. Errors, in the order they are checked:
  // the private-file errors, "MongoDB credential file too large", "stream did not contain valid
  // UTF-8", the cipher's errors, the sealing and writing errors ("credential parent required"),
  // "invalid private MongoDB configuration", then the host rules' messages.
  template <class Cipher>
  static boost::asio::awaitable<mongo_client::Options> connect(const MongoConfig& config) {
    return connect_with(config, &uri_sealing<Cipher>);
  }

  // The record's shared connection: the cached one while the credential file's fingerprint is
  // unchanged, otherwise a new one, cached. Fails with the fingerprint's and connect's errors,
  // "MongoDB credential changed during connection setup", or the client library's (as the
  // cause of "MongoDB client could not be built").
  template <class Cipher>
  static boost::asio::awaitable<std::shared_ptr<const MongoConnection>> shared(
      const MongoConfig& config) {
    return shared_with(config, &uri_sealing<Cipher>);
  }

  // connect and shared with the storage cipher given by an opener.
  static boost::asio::awaitable<mongo_client::Options> connect_with(MongoConfig config,
                                                                    UriSealingOpener open);
  static boost::asio::awaitable<std::shared_ptr<const MongoConnection>> shared_with(
      MongoConfig config, UriSealingOpener open);

 private:
  std::shared_ptr<const mongo_client::Client> client_;
  crypto::Sha256Digest fingerprint_;
  mutable OnceGuard node_metrics_indexes_;
  mutable OnceGuard worker_events_indexes_;
};

// The connection slot of a MongoConfig and its copies.
struct ConnectionSlot {
  async_permits::Permits lock{1};
  // Read and written only while `lock` is held.
  std::shared_ptr<const MongoConnection> connection;
};

// The fixed client options of the metrics connection. maxconnecting (at most one connection being
// established) is not an option of libmongoc 1.23: its pooled clients each open their own
// connection when a command first needs it, bounded only by maxpoolsize.
inline constexpr std::string_view kApplicationName = "Velnor compute metrics";
inline constexpr std::int32_t kConnectTimeoutMs = 5000;
inline constexpr std::int32_t kServerSelectionTimeoutMs = 5000;
inline constexpr std::int32_t kMaxIdleTimeMs = 60000;
inline constexpr std::int32_t kMaxPoolSize = 2;
inline constexpr std::int32_t kMinPoolSize = 0;
inline constexpr std::int32_t kWriteConcernTimeoutMs = 5000;

}  // namespace metrics
