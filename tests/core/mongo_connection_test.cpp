#include "core/mongo_connection.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/mongo_config.hpp"
#include "core/runtime.hpp"
#include "core/shared_library.hpp"
#include "core/worker_crypto.hpp"
#include "support/errors.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using metrics::MongoConfig;
using metrics::MongoConnection;
using support::error_of;
using worker_crypto::Cipher;

constexpr std::string_view kLocalUri =
    "mongodb://metrics:s3cret@localhost:27017/velnor_compute_metrics"
    "?authSource=velnor_compute_metrics&authMechanism=SCRAM-SHA-256";

using support::read_file;

class MongoConnectionTest : public ::testing::Test {
 protected:
  MongoConfig config() const { return MongoConfig{dir_.file("mongodb.uri")}; }
  fs::path credential() const { return dir_.file("mongodb.uri"); }
  void write_credential(std::string_view text) const {
    support::write_private_file(credential(), text);
  }

  mongo_client::Options connect(const MongoConfig& config) {
    // Options has no empty state, which a future needs: it travels in an optional.
    auto task = [](MongoConfig c) -> asio::awaitable<std::optional<mongo_client::Options>> {
      co_return co_await MongoConnection::connect<Cipher>(c);
    };
    return std::move(*runtime_.block_on(task(config)));
  }
  std::shared_ptr<const MongoConnection> shared(const MongoConfig& config) {
    return runtime_.block_on(MongoConnection::shared<Cipher>(config));
  }
  // The options of a credential file holding `uri`, or the error's message.
  std::string connect_error(std::string_view uri) {
    write_credential(uri);
    return error_of([&] { connect(config()); });
  }

  runtime::Runtime runtime_{2, 2};
  support::TempDir dir_;
};

// ---- Credential file ----

TEST_F(MongoConnectionTest, PlainCredentialIsSealedInPlaceAndReopensToTheTrimmedText) {
  write_credential("\n\n  " + std::string(kLocalUri) + "\n \n");
  const mongo_client::Options options = connect(config());

  ASSERT_EQ(options.hosts().size(), 1u);
  EXPECT_EQ(options.hosts()[0].name, "localhost");
  EXPECT_EQ(options.flag("directconnection"), true);
  EXPECT_EQ(options.username(), "metrics");

  const std::string stored = read_file(credential());
  ASSERT_TRUE(stored.starts_with("vlenc1:")) << stored;
  EXPECT_EQ(config().cipher<Cipher>().unseal_uri(stored), kLocalUri);
  struct stat info {};
  ASSERT_EQ(::stat(credential().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // The key lives beside the credential under the name "storage".
  EXPECT_EQ(config().storage_path(), dir_.file("storage"));
  EXPECT_TRUE(fs::exists(dir_.file("storage.content.key")));
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 3);

  // The sealed file connects the same way and stays as it is.
  const mongo_client::Options again = connect(config());
  EXPECT_EQ(again.hosts()[0].name, "localhost");
  EXPECT_EQ(read_file(credential()), stored);
}

TEST_F(MongoConnectionTest, SizeLimitsOfFingerprintAndConnect) {
  // 8192 bytes: the connection string padded with white space, which trimming removes.
  std::string exact(kLocalUri);
  exact.resize(8192, ' ');
  write_credential(exact);
  EXPECT_NO_THROW(config().fingerprint());
  EXPECT_NO_THROW(connect(config()));

  // One byte more: the fingerprint refuses it first, connect with its own message.
  write_credential(exact + " ");
  EXPECT_EQ(error_of([&] { config().fingerprint(); }), "invalid MongoDB credential file");
  EXPECT_EQ(error_of([&] { shared(config()); }), "invalid MongoDB credential file");
  EXPECT_EQ(error_of([&] { connect(config()); }), "MongoDB credential file too large");
  EXPECT_EQ(read_file(credential()), exact + " ");

  write_credential("");
  EXPECT_EQ(error_of([&] { config().fingerprint(); }), "invalid MongoDB credential file");
}

TEST_F(MongoConnectionTest, PlainTextWhoseSealedFormWouldNotFitStaysPlain) {
  // A long (but accepted) string: sealed, it would outgrow the reader's limit.
  std::string uri(kLocalUri);
  uri += "&appname=" + std::string(7000, 'a');
  write_credential(uri);
  EXPECT_EQ(error_of([&] { connect(config()); }), "MongoDB credential file too large");
  EXPECT_EQ(read_file(credential()), uri);
}

TEST_F(MongoConnectionTest, CredentialFileMustBePrivateAndUtf8) {
  write_credential(kLocalUri);
  fs::permissions(credential(), fs::perms(0640));
  const std::string refusal =
      "private file must belong to service account, have one link and mode 600";
  EXPECT_EQ(error_of([&] { connect(config()); }), refusal);
  EXPECT_EQ(error_of([&] { shared(config()); }), refusal);
  EXPECT_EQ(read_file(credential()), kLocalUri);

  write_credential("mongodb://localhost/\xff\xfe");
  EXPECT_EQ(error_of([&] { connect(config()); }), "stream did not contain valid UTF-8");
  EXPECT_EQ(read_file(credential()), "mongodb://localhost/\xff\xfe");

  EXPECT_EQ(error_of([&] { connect(MongoConfig{dir_.file("missing.uri")}); }), "open private file");
}

TEST_F(MongoConnectionTest, SealedTextThatDoesNotOpenFailsWithTheCiphersError) {
  write_credential(kLocalUri);
  connect(config());
  std::string stored = read_file(credential());
  stored[stored.size() - 3] = stored[stored.size() - 3] == 'A' ? 'B' : 'A';
  write_credential(stored);
  EXPECT_EQ(error_of([&] { connect(config()); }), "content authentication failed");
}

// ---- Host rules and fixed options ----

TEST_F(MongoConnectionTest, MissingClientLibraryIsAFailedConnectionNamingIt) {
  write_credential(kLocalUri);
  {
    const shared_library::Substitution absent("libmongoc-1.0.so.0", "libvelnor-absent.so.0");
    const std::string chain = support::failure_chain([&] { connect(config()); });
    EXPECT_TRUE(
        chain.starts_with("MongoDB connection failed: libvelnor-absent.so.0 cannot be loaded"))
        << chain;
  }
  EXPECT_EQ(support::failure_chain([&] { connect(config()); }), "");
}

TEST_F(MongoConnectionTest, HostRules) {
  const std::string tunnel = "a protected MongoDB tunnel must have one local endpoint";
  const std::string needs_tls = "remote MongoDB requires verified TLS or a local protected tunnel";
  const std::string verification = "MongoDB certificate verification is required";
  const std::string invalid = "invalid private MongoDB configuration";
  struct Case {
    std::string uri;
    std::string error;                // "" when accepted
    std::optional<bool> direct = {};  // the direct-connection option afterwards
  };
  std::vector<Case> cases = {
      {"mongodb://u:p@localhost/db", "", true},
      {"mongodb://u:p@LOCALHOST:27018/db", "", true},
      {"mongodb://u:p@127.0.0.1/db", "", true},
      {"mongodb://u:p@127.200.3.4:1/db?directConnection=false", "", true},
      {"mongodb://u:p@[::1]:27017/db", "", true},
      {"mongodb://u:p@localhost/db?tls=true", "", true},
      {"mongodb://u:p@127.0.0.2,127.0.0.3/db", tunnel},
      {"mongodb://u:p@localhost,127.0.0.1/db?tls=true", tunnel},
      // One remote host makes the whole list remote: TLS, and direct connection as parsed.
      {"mongodb://u:p@localhost,db.example.com/db", needs_tls},
      {"mongodb://u:p@localhost,db.example.com/db?tls=true", "", std::nullopt},
      {"mongodb://u:p@db.example.com/db?tls=true&directConnection=true", "", true},
      {"mongodb://u:p@db.example.com/db?ssl=true", "", std::nullopt},
      // The text decides, never name resolution.
      {"mongodb://u:p@127.0.0.1.example/db", needs_tls},
      {"mongodb://u:p@127.0.0.1.example/db?tls=true", "", std::nullopt},
      {"mongodb://u:p@localhost.localdomain/db", needs_tls},
      {"mongodb://u:p@128.0.0.1/db", needs_tls},
      {"mongodb://u:p@[::2]/db", needs_tls},
      {"mongodb://u:p@%2Ftmp%2Fmongodb-27017.sock/db", needs_tls},
      {"mongodb://u:p@%2Ftmp%2Fmongodb-27017.sock/db?tls=true", "", std::nullopt},
      // The parser's refusals, and a look-up that fails.
      {"http://localhost/db", invalid},
      {"mongodb://u:p@/db", invalid},
      {"mongodb://u:p@localhost/db?tlsInsecure=true&tlsAllowInvalidHostnames=true", invalid},
      {"mongodb+srv://u:p@cluster.example.invalid/db", invalid},
      {"mongodb+srv://u:p@cluster.example.invalid/db?tls=false", invalid},
  };
  // Every option that turns verification off, on a remote host and on a local tunnel, with and
  // without TLS asked for.
  for (const std::string option :
       {"tlsAllowInvalidCertificates", "tlsAllowInvalidHostnames", "tlsInsecure",
        "sslAllowInvalidCertificates", "sslAllowInvalidHostnames"}) {
    cases.push_back({"mongodb://u:p@db.example.com/db?tls=true&" + option + "=true", verification});
    cases.push_back({"mongodb://u:p@localhost/db?tls=true&" + option + "=true", verification});
    cases.push_back({"mongodb://u:p@localhost/db?" + option + "=true", verification});
    cases.push_back(
        {"mongodb://u:p@db.example.com/db?tls=true&" + option + "=false", "", std::nullopt});
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    write_credential(c.uri);
    std::optional<mongo_client::Options> options;
    const std::string error = error_of([&] { options.emplace(connect(config())); });
    EXPECT_EQ(error, c.error);
    if (options) {
      EXPECT_EQ(options->flag("directconnection"), c.direct);
    }
  }
}

TEST_F(MongoConnectionTest, FixedOptionsWinOverTheConnectionString) {
  write_credential(
      "mongodb://u:p@localhost/db?appname=mine&maxPoolSize=50&minPoolSize=5&w=1&journal=false"
      "&wtimeoutMS=1&connectTimeoutMS=100&serverSelectionTimeoutMS=100&maxIdleTimeMS=1"
      "&heartbeatFrequencyMS=60000&localThresholdMS=30");
  const mongo_client::Options options = connect(config());
  EXPECT_EQ(options.appname(), "Velnor compute metrics");
  EXPECT_EQ(options.int32("maxpoolsize"), 2);
  EXPECT_EQ(options.int32("minpoolsize"), 0);
  EXPECT_EQ(options.int32("connecttimeoutms"), 5000);
  EXPECT_EQ(options.int32("serverselectiontimeoutms"), 5000);
  EXPECT_EQ(options.int32("maxidletimems"), 60000);
  const mongo_client::Options::WriteConcern concern = options.write_concern();
  EXPECT_EQ(concern.w, "majority");
  EXPECT_EQ(concern.journal, true);
  EXPECT_EQ(concern.timeout_ms, 5000);
  // What the fixed table does not name stays as given.
  EXPECT_EQ(options.int32("heartbeatfrequencyms"), 60000);
  EXPECT_EQ(options.int32("localthresholdms"), 30);
  EXPECT_EQ(options.auth_source(), "db");
}

TEST(MongoClientOptions, SrvStringsUseTlsUnlessTold) {
  EXPECT_TRUE(mongo_client::Options::parse("mongodb+srv://u:p@cluster.example.com/db").tls());
  EXPECT_EQ(mongo_client::Options::parse("mongodb+srv://u:p@cluster.example.com/db").srv_name(),
            "cluster.example.com");
  EXPECT_FALSE(mongo_client::Options::parse("mongodb://u:p@localhost/db").tls());
  EXPECT_EQ(error_of([] { mongo_client::Options::parse("not a connection string"); }),
            "invalid MongoDB connection string");
}

// ---- Shared connection ----

TEST_F(MongoConnectionTest, SharedKeepsOneConnectionPerCredentialVersion) {
  write_credential(kLocalUri);
  const MongoConfig record = config();
  const std::shared_ptr<const MongoConnection> first = shared(record);
  // The plain file was sealed on the way; the connection carries the sealed file's fingerprint.
  ASSERT_TRUE(read_file(credential()).starts_with("vlenc1:"));
  EXPECT_EQ(first->fingerprint(), record.fingerprint());

  // Unchanged, copied or touched: the same object.
  EXPECT_EQ(shared(record), first);
  const MongoConfig copy = record;
  EXPECT_EQ(shared(copy), first);
  write_credential(read_file(credential()));
  EXPECT_EQ(shared(record), first);

  // A record built again has a slot of its own.
  const std::shared_ptr<const MongoConnection> other = shared(config());
  EXPECT_NE(other, first);

  // One changed byte: a new client, cached for the copies too.
  std::string changed(kLocalUri);
  changed.replace(changed.find("27017"), 5, "27018");
  write_credential(changed);
  const std::shared_ptr<const MongoConnection> second = shared(record);
  EXPECT_NE(second, first);
  EXPECT_EQ(shared(copy), second);
  EXPECT_EQ(second->fingerprint(), record.fingerprint());
}

TEST_F(MongoConnectionTest, FailedFingerprintEmptiesTheSlot) {
  write_credential(kLocalUri);
  const MongoConfig record = config();
  const std::shared_ptr<const MongoConnection> first = shared(record);
  const std::string sealed = read_file(credential());

  fs::remove(credential());
  EXPECT_EQ(error_of([&] { shared(record); }), "open private file");
  write_credential(sealed);
  EXPECT_NE(shared(record), first);
}

TEST_F(MongoConnectionTest, CredentialThatKeepsChangingFailsTheSetUp) {
  write_credential(kLocalUri);
  int opened = 0;
  // The opener runs in the middle of every set-up: rewriting the file there changes it between
  // the two fingerprints of each pass.
  metrics::UriSealingOpener changing = [&](const MongoConfig& c) {
    write_credential(std::string(kLocalUri) + "&appname=" + std::to_string(++opened));
    return metrics::uri_sealing<Cipher>(c);
  };
  const MongoConfig record = config();
  EXPECT_EQ(error_of([&] { runtime_.block_on(MongoConnection::shared_with(record, changing)); }),
            "MongoDB credential changed during connection setup");
  EXPECT_EQ(opened, 2);
}

TEST_F(MongoConnectionTest, ConcurrentCallersShareOneSetUp) {
  write_credential(kLocalUri);
  const MongoConfig record = config();
  int opened = 0;
  metrics::UriSealingOpener counting = [&](const MongoConfig& c) {
    ++opened;
    return metrics::uri_sealing<Cipher>(c);
  };
  std::vector<std::future<std::shared_ptr<const MongoConnection>>> calls;
  for (int i = 0; i < 4; ++i) {
    calls.push_back(asio::co_spawn(
        runtime_.executor(), MongoConnection::shared_with(record, counting), asio::use_future));
  }
  std::vector<std::shared_ptr<const MongoConnection>> got;
  for (auto& call : calls) got.push_back(call.get());
  // One set-up of two passes (the first seals the plain file); every caller got its result.
  EXPECT_EQ(opened, 2);
  for (const auto& connection : got) EXPECT_EQ(connection, got[0]);
}

TEST_F(MongoConnectionTest, OnceGuardRunsUntilOneStepSucceeds) {
  metrics::OnceGuard guard;
  int runs = 0;
  auto failing = [&]() -> asio::awaitable<void> {
    ++runs;
    throw errors::fixed_message("index creation failed");
    co_return;
  };
  auto succeeding = [&]() -> asio::awaitable<void> {
    ++runs;
    co_return;
  };
  EXPECT_EQ(error_of([&] { runtime_.block_on(guard.run(failing())); }), "index creation failed");
  EXPECT_FALSE(guard.done());
  runtime_.block_on(guard.run(succeeding()));
  runtime_.block_on(guard.run(succeeding()));
  EXPECT_TRUE(guard.done());
  EXPECT_EQ(runs, 2);
}

}  // namespace
