#include "core/mongo_connection.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <optional>

#include "core/credential_text.hpp"
#include "core/errors.hpp"
#include "core/runtime.hpp"
#include "core/security.hpp"
#include "core/text.hpp"

namespace metrics {

namespace {

constexpr std::string_view kSealedTag = "vlenc1:";

// Options that turn certificate or host-name verification off. The parser files the older "ssl"
// spellings under these names, so they are covered too.
constexpr std::array<std::string_view, 3> kVerificationOff = {
    "tlsallowinvalidcertificates", "tlsallowinvalidhostnames", "tlsinsecure"};

[[noreturn]] void fail(std::string_view message) { throw errors::fixed_message(message); }

// A host is local when its text names the loopback interface (mongo_client::loopback_host), the
// name compared as the library folded it: "LOCALHOST" counts as "localhost" here.
bool is_local(const mongo_client::Host& host) {
  mongo_client::Host folded = host;
  folded.spelled = host.name;
  return mongo_client::loopback_host(folded);
}

bool verification_off(const mongo_client::Options& options) {
  for (std::string_view name : kVerificationOff) {
    if (options.flag(name).value_or(false)) return true;
  }
  return false;
}

// Refuses what would expose the credential or the data; a lone local host gets a direct
// connection.
void apply_host_rules(mongo_client::Options& options,
                      const std::vector<mongo_client::Host>& hosts) {
  if (hosts.empty()) fail("a protected MongoDB tunnel must have one local endpoint");
  bool remote = false;
  for (const mongo_client::Host& host : hosts) remote = remote || !is_local(host);
  if (remote) {
    if (!options.tls()) fail("remote MongoDB requires verified TLS or a local protected tunnel");
    if (verification_off(options)) fail("MongoDB certificate verification is required");
    return;
  }
  if (hosts.size() != 1) fail("a protected MongoDB tunnel must have one local endpoint");
  // Verification must stay on for a local tunnel too: these options also switch TLS on.
  if (verification_off(options)) fail("MongoDB certificate verification is required");
  options.set_flag("directconnection", true);
}

void apply_fixed_options(mongo_client::Options& options) {
  options.set_appname(kApplicationName);
  options.set_int32("connecttimeoutms", kConnectTimeoutMs);
  options.set_int32("serverselectiontimeoutms", kServerSelectionTimeoutMs);
  options.set_int32("maxidletimems", kMaxIdleTimeMs);
  options.set_int32("maxpoolsize", kMaxPoolSize);
  options.set_int32("minpoolsize", kMinPoolSize);
  options.set_majority_write_concern(true, std::chrono::milliseconds(kWriteConcernTimeoutMs));
}

// Replaces the plain credential file by its sealed form: a temporary file in the same directory,
// flushed, renamed over the credential, and the directory flushed.
void seal_in_place(const std::filesystem::path& uri_file, std::string_view sealed) {
  const std::filesystem::path parent = uri_file.parent_path();
  if (parent.empty()) fail("credential parent required");
  const std::string prefix = fmt::format(".{}.", uri_file.filename().string());
  security::write_private_file(parent, uri_file, sealed, prefix, /*overwrite=*/true);
}

mongo_client::Options connect_now(const MongoConfig& config, const UriSealingOpener& open) {
  security::File file = security::private_file(config.uri_file);
  if (file.size() > kMaxCredentialBytes) fail("MongoDB credential file too large");
  const credential_text::Text stored = credential_text::Text::read(file, kMaxCredentialBytes + 1);
  file.close();
  // The file grew between the size check and the read.
  if (stored.view().size() > kMaxCredentialBytes) fail("MongoDB credential file too large");
  if (!text::valid_utf8(stored.view())) fail("stream did not contain valid UTF-8");

  const UriSealing sealing = open(config);
  const std::string_view trimmed = text::trim(stored.view());
  std::optional<credential_text::Text> opened;
  std::string_view uri = trimmed;
  if (trimmed.starts_with(kSealedTag)) {
    opened.emplace(sealing.unseal(trimmed));
    uri = opened->view();
  } else {
    const std::string sealed = sealing.seal(trimmed);
    // A sealed form too large for the reader would leave a credential file that no later
    // connection can read: the plain file stays as it is instead.
    if (sealed.size() > kMaxCredentialBytes) fail("MongoDB credential file too large");
    seal_in_place(config.uri_file, sealed);
  }

  std::optional<mongo_client::Options> options;
  std::vector<mongo_client::Host> hosts;
  try {
    options.emplace(mongo_client::Options::parse(uri));
    hosts = options->resolve_hosts();
  } catch (const mongo_client::IoError&) {
    // The client library could not be loaded: a failed connection, which names the library and
    // says nothing of the string.
    throw;
  } catch (const errors::Error&) {
    // Neither the parser's nor the resolver's message is passed on: both may quote the string.
    fail("invalid private MongoDB configuration");
  }
  apply_host_rules(*options, hosts);
  apply_fixed_options(*options);
  return std::move(*options);
}

crypto::Sha256Digest fingerprint_of(const MongoConfig& config) { return config.fingerprint(); }

}  // namespace

std::shared_ptr<ConnectionSlot> new_connection_slot() { return std::make_shared<ConnectionSlot>(); }

boost::asio::awaitable<void> OnceGuard::run(boost::asio::awaitable<void> step) {
  async_permits::Permit held = co_await lock_.acquire();
  if (done_.load()) co_return;
  co_await std::move(step);
  done_.store(true);
}

boost::asio::awaitable<mongo_client::Options> MongoConnection::connect_with(MongoConfig config,
                                                                            UriSealingOpener open) {
  co_return co_await runtime::blocking([&config, &open] { return connect_now(config, open); });
}

boost::asio::awaitable<std::shared_ptr<const MongoConnection>> MongoConnection::shared_with(
    MongoConfig config, UriSealingOpener open) {
  if (!config.slot) fail("MongoDB connection slot missing");
  ConnectionSlot& slot = *config.slot;
  async_permits::Permit held = co_await slot.lock.acquire();

  // A plain credential is sealed during the first pass, which changes its fingerprint: the second
  // pass then connects from the sealed file.
  for (int pass = 0; pass < 2; ++pass) {
    std::optional<crypto::Sha256Digest> before;
    try {
      before = co_await runtime::blocking([&config] { return fingerprint_of(config); });
    } catch (...) {
      slot.connection.reset();
      throw;
    }
    if (slot.connection && slot.connection->fingerprint() == *before) co_return slot.connection;
    slot.connection.reset();

    mongo_client::Options options = co_await connect_with(config, open);
    const crypto::Sha256Digest after =
        co_await runtime::blocking([&config] { return fingerprint_of(config); });
    if (after != *before) continue;

    std::shared_ptr<const mongo_client::Client> client =
        co_await runtime::blocking([&options] { return mongo_client::Client::create(options); });
    auto connection = std::make_shared<const MongoConnection>(std::move(client), *before);
    slot.connection = connection;
    co_return connection;
  }
  fail("MongoDB credential changed during connection setup");
}

namespace {

using mongo_bson::Array;
using mongo_bson::Document;

Document index_command(std::string_view collection, Document key, std::string_view name,
                       Document expiry_key, std::string_view expiry_name) {
  Array indexes;
  indexes.emplace_back(Document().append("key", std::move(key)).append("name", name));
  indexes.emplace_back(Document()
                           .append("key", std::move(expiry_key))
                           .append("name", expiry_name)
                           .append("expireAfterSeconds", std::int32_t{0}));
  return Document()
      .append("createIndexes", collection)
      .append("indexes", std::move(indexes))
      .append("maxTimeMS", std::int32_t{2000});
}

}  // namespace

Document node_metrics_index_command() {
  return index_command(
      "node_metrics",
      Document().append("node_id", std::int32_t{1}).append("minute", std::int32_t{-1}),
      "node_id_1_minute_-1", Document().append("expires_at", std::int32_t{1}),
      "velnor_metrics_expiry");
}

Document worker_events_index_command() {
  return index_command("worker_events",
                       Document()
                           .append("node_id", std::int32_t{1})
                           .append("received_at", std::int32_t{-1})
                           .append("_id", std::int32_t{-1}),
                       "node_received_id", Document().append("expires_at", std::int32_t{1}),
                       "worker_event_expiry");
}

}  // namespace metrics
