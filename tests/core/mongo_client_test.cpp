#include "core/mongo_client.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/codec.hpp"
#include "core/json.hpp"
#include "core/mongo_bson.hpp"
#include "core/mongo_connection.hpp"
#include "core/runtime.hpp"
#include "core/shared_library.hpp"
#include "core/worker_crypto.hpp"
#include "support/errors.hpp"
#include "support/files.hpp"
#include "support/mongo_stand_in.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using mongo_bson::Array;
using mongo_bson::DateTime;
using mongo_bson::Document;
using mongo_bson::Null;
using mongo_bson::Value;
using support::MongoStandIn;
using support::MongoUser;

constexpr const char* kDatabase = "velnor_compute_metrics";

const std::vector<MongoUser> kUsers = {
    {"root", "admin", "root-password", {{"root", "admin"}}},
    // An administrator that may read everything and look at users but not create them.
    {"reader",
     "admin",
     "reader-password",
     {{"readWriteAnyDatabase", "admin"}, {"userViewerAnyDatabase", "admin"}}},
    {"metrics", kDatabase, "metrics-password", {{"readWrite", kDatabase}}},
};

mongo_client::Deadline in(std::chrono::milliseconds span) {
  return std::chrono::steady_clock::now() + span;
}

// The outcome of a command: the reply, or the exception it failed with.
struct Outcome {
  std::optional<Document> reply;
  std::exception_ptr error;
};

// The runtime is declared before the server, so the server goes first: a command still running
// in the background then fails at once instead of holding a blocking thread at the end.
class MongoClientTest : public ::testing::Test {
 protected:
  std::shared_ptr<const mongo_client::Client> client(const std::string& uri) {
    return mongo_client::Client::create(mongo_client::Options::parse(uri));
  }
  std::shared_ptr<const mongo_client::Client> metrics_client() {
    return client(server_.uri("metrics", "metrics-password", kDatabase));
  }
  std::shared_ptr<const mongo_client::Client> root_client() {
    return client(server_.uri("root", "root-password", "admin"));
  }

  Outcome run(const mongo_client::Client& c, std::string database, Document command,
              mongo_client::Deadline deadline = in(20s)) {
    auto task = [](const mongo_client::Client& c, std::string database, Document command,
                   mongo_client::Deadline deadline) -> asio::awaitable<Outcome> {
      Outcome out;
      try {
        out.reply = co_await c.command(std::move(database), std::move(command), deadline);
      } catch (...) {
        out.error = std::current_exception();
      }
      co_return out;
    };
    return runtime_.block_on(task(c, std::move(database), std::move(command), deadline));
  }
  Document ok(const mongo_client::Client& c, std::string database, Document command) {
    Outcome out = run(c, std::move(database), std::move(command));
    if (out.error) std::rethrow_exception(out.error);
    return std::move(*out.reply);
  }
  Document control(Document fields) {
    return runtime_.block_on(server_.control(std::move(fields)));
  }

  runtime::Runtime runtime_{2, 4};
  MongoStandIn server_{kUsers};
};

template <class E>
bool fails_with(const Outcome& outcome) {
  if (!outcome.error) return false;
  try {
    std::rethrow_exception(outcome.error);
  } catch (const E&) {
    return true;
  } catch (...) {
    return false;
  }
}

std::optional<std::int32_t> server_code(const Outcome& outcome) {
  if (!outcome.error) return std::nullopt;
  try {
    std::rethrow_exception(outcome.error);
  } catch (const mongo_client::ServerError& error) {
    return error.code();
  } catch (...) {
    return std::nullopt;
  }
}

const Array& first_batch(const Document& reply) {
  return *reply.find("cursor")->get_if<Document>()->find("firstBatch")->get_if<Array>();
}

Document find_all(std::string_view collection) {
  return Document().append("find", collection).append("filter", Document());
}

TEST_F(MongoClientTest, ScramUserWritesAndReadsBackExactTypes) {
  const auto metrics = metrics_client();
  const Document stored = Document()
                              .append("node_id", "node-1")
                              .append("minute", std::int64_t{1'700'000'040})
                              .append("active_jobs", std::int64_t{3})
                              .append("small", std::int32_t{7})
                              .append("cpu_percent", 12.5)
                              .append("memory_percent", Null{})
                              .append("verified", true)
                              .append("_id", "node-1:1700000040")
                              .append("expires_at", DateTime{1'700'604'840'000});
  const Document reply = ok(
      *metrics, kDatabase,
      Document()
          .append("update", "node_metrics")
          .append("updates", Array{Document()
                                       .append("q", Document().append("_id", "node-1:1700000040"))
                                       .append("u", stored)
                                       .append("upsert", true)
                                       .append("multi", false)})
          .append("ordered", false)
          .append("maxTimeMS", std::int32_t{5000})
          .append("writeConcern", Document()
                                      .append("w", "majority")
                                      .append("j", true)
                                      .append("wtimeout", std::int32_t{5000})));
  EXPECT_EQ(reply.find("n")->integer(), 1);
  EXPECT_EQ(reply.find("writeErrors"), nullptr);

  const Document found = ok(*metrics, kDatabase, find_all("node_metrics"));
  const Array& batch = first_batch(found);
  ASSERT_EQ(batch.size(), 1u);
  // The server keeps _id first and every other field in order with its exact type.
  Document expected = Document().append("_id", "node-1:1700000040");
  for (const mongo_bson::Field& field : stored.fields()) {
    if (field.key != "_id") expected.append(field.key, field.value);
  }
  EXPECT_EQ(*batch[0].get_if<Document>(), expected)
      << mongo_bson::to_json(*batch[0].get_if<Document>());
}

TEST_F(MongoClientTest, AuthenticationFailuresAndRefusals) {
  // A wrong password: the server refuses with code 18 and the client reports an authentication
  // error.
  const Outcome wrong = run(*client(server_.uri("metrics", "not-the-password", kDatabase)),
                            kDatabase, Document().append("ping", std::int32_t{1}));
  EXPECT_TRUE(fails_with<mongo_client::AuthenticationError>(wrong));

  // A command refused with code 18 after authentication is a server error with that code.
  const auto metrics = metrics_client();
  control(MongoStandIn::inject("find", "fail", Document().append("code", std::int32_t{18})));
  EXPECT_EQ(server_code(run(*metrics, kDatabase, find_all("node_metrics"))), 18);

  // The role user may not read admin: the permission probe is refused with code 13.
  EXPECT_EQ(server_code(run(*metrics, "admin",
                            Document()
                                .append("find", "_velnor_permission_probe")
                                .append("filter", Document().append("_id", "probe"))
                                .append("limit", std::int32_t{1})
                                .append("singleBatch", true)
                                .append("maxTimeMS", std::int32_t{2000}))),
            13);

  // An administrator without user administration can look at users but not create them.
  const auto reader = client(server_.uri("reader", "reader-password", "admin"));
  const Document users =
      ok(*reader, kDatabase,
         Document()
             .append("usersInfo", Document().append("user", "metrics").append("db", kDatabase))
             .append("showCredentials", false));
  ASSERT_EQ(users.find("users")->get_if<Array>()->size(), 1u);
  const Document create =
      Document()
          .append("createUser", "another")
          .append("pwd", "another-password")
          .append("roles", Array{Document().append("role", "readWrite").append("db", kDatabase)})
          .append("mechanisms", Array{Value("SCRAM-SHA-256")});
  EXPECT_EQ(server_code(run(*reader, kDatabase, create)), 13);

  // The user made by an administrator who may authenticates.
  ok(*root_client(), kDatabase, create);
  ok(*client(server_.uri("another", "another-password", kDatabase)), kDatabase,
     Document().append("ping", std::int32_t{1}));
}

TEST_F(MongoClientTest, DelayedCommandIsAbandonedAtItsDeadline) {
  const auto metrics = metrics_client();
  ok(*metrics, kDatabase, Document().append("ping", std::int32_t{1}));
  control(MongoStandIn::inject("find", "delay", Document().append("ms", std::int32_t{120000})));

  const Outcome late = run(*metrics, kDatabase, find_all("node_metrics"), in(300ms));
  EXPECT_TRUE(fails_with<mongo_client::DeadlineError>(late));

  // The abandoned command still holds its connection; the pool serves others meanwhile, and the
  // abandoned one ends when the server lets it. On a loaded machine the command may be abandoned
  // before it reached the server: the delay must not be left waiting for the next find.
  ok(*metrics, kDatabase, Document().append("ping", std::int32_t{1}));
  control(Document().append("reset", true));
  control(Document().append("release", true));
  ok(*metrics, kDatabase, find_all("node_metrics"));
}

TEST_F(MongoClientTest, AbandonedCommandEndsAtTheSocketTimeout) {
  const auto metrics = metrics_client();
  control(MongoStandIn::inject("find", "delay", Document().append("ms", std::int32_t{120000})));
  // A deadline beyond the socket time-out: the library gives up first, with an I/O error.
  const Outcome slow =
      run(*metrics, kDatabase, find_all("node_metrics"), in(mongo_client::kSocketTimeout + 60s));
  EXPECT_TRUE(fails_with<mongo_client::IoError>(slow));
  control(Document().append("release", true));
}

TEST_F(MongoClientTest, ConnectionAndServerFailuresByKind) {
  const auto metrics = metrics_client();
  control(MongoStandIn::inject("find", "drop"));
  EXPECT_TRUE(fails_with<mongo_client::IoError>(run(*metrics, kDatabase, find_all("x"))));
  ok(*metrics, kDatabase, find_all("x"));

  // Write concern errors and write errors come back in the reply for the caller to judge.
  control(MongoStandIn::inject("insert", "writeConcernError"));
  const Document inserted = ok(*metrics, kDatabase,
                               Document()
                                   .append("insert", "x")
                                   .append("documents", Array{Document().append("_id", "a")})
                                   .append("ordered", true));
  EXPECT_EQ(inserted.find("n")->integer(), 1);
  ASSERT_NE(inserted.find("writeConcernError"), nullptr);
  const Document duplicate = ok(*metrics, kDatabase,
                                Document()
                                    .append("insert", "x")
                                    .append("documents", Array{Document().append("_id", "a")})
                                    .append("ordered", true));
  EXPECT_EQ(duplicate.find("n")->integer(), 0);
  const Array& errors = *duplicate.find("writeErrors")->get_if<Array>();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].get_if<Document>()->find("code")->integer(), 11000);

  // A canned reply is answered as it is.
  control(MongoStandIn::inject(
      "update", "reply",
      Document().append("reply", Document().append("n", 3.0).append("ok", 1.0))));
  const Document canned =
      ok(*metrics, kDatabase, Document().append("update", "x").append("updates", Array{}));
  EXPECT_TRUE(canned.find("n")->is<double>());

  // A vanished server: no server can be selected.
  const auto quick = client(server_.uri("metrics", "metrics-password", kDatabase,
                                        "serverSelectionTimeoutMS=500&connectTimeoutMS=500"));
  server_.stop();
  EXPECT_TRUE(fails_with<mongo_client::SelectionError>(run(*quick, kDatabase, find_all("x"))));
}

TEST_F(MongoClientTest, IndexConflictsAnswerTheServersCodes) {
  const auto metrics = metrics_client();
  auto create = [](Document key, std::string name, std::optional<std::int32_t> expire) {
    Document index = Document().append("key", std::move(key)).append("name", std::move(name));
    if (expire) index.append("expireAfterSeconds", *expire);
    return Document()
        .append("createIndexes", "node_metrics")
        .append("indexes", Array{std::move(index)})
        .append("maxTimeMS", std::int32_t{2000});
  };
  const Document expiry = Document().append("expires_at", std::int32_t{1});
  ok(*metrics, kDatabase, create(expiry, "velnor_metrics_expiry", 0));
  ok(*metrics, kDatabase, create(expiry, "velnor_metrics_expiry", 0));  // identical: accepted
  EXPECT_EQ(server_code(run(*metrics, kDatabase, create(expiry, "velnor_metrics_expiry", 60))), 85);
  EXPECT_EQ(server_code(run(*metrics, kDatabase, create(expiry, "other_name", 0))), 85);
  EXPECT_EQ(server_code(run(
                *metrics, kDatabase,
                create(Document().append("minute", std::int32_t{-1}), "velnor_metrics_expiry", 0))),
            86);
}

TEST_F(MongoClientTest, PercentileIsComputedOrRefused) {
  const auto metrics = metrics_client();
  Array events;
  for (std::int64_t i = 1; i <= 20; ++i) {
    events.push_back(
        Document()
            .append("_id", fmt::format("e{}", i))
            .append("node_id", "node-1")
            .append("event",
                    Document().append("code", "job_completed").append("duration_ms", i * 100)));
  }
  ok(*metrics, kDatabase,
     Document().append("insert", "worker_events").append("documents", std::move(events)));
  const Document group = Document().append(
      "$group",
      Document()
          .append("_id", Null{})
          .append("mean", Document().append("$avg", "$event.duration_ms"))
          .append("p95", Document().append("$percentile", Document()
                                                              .append("input", "$event.duration_ms")
                                                              .append("p", Array{Value(0.95)})
                                                              .append("method", "approximate"))));
  const Document command =
      Document()
          .append("aggregate", "worker_events")
          .append("pipeline",
                  Array{Document().append("$match", Document().append("node_id", "node-1")), group})
          .append("cursor", Document().append("batchSize", std::int32_t{1}))
          .append("maxTimeMS", std::int32_t{2000})
          .append("allowDiskUse", false);
  const Document reply = ok(*metrics, kDatabase, command);
  const Array& rows = first_batch(reply);
  ASSERT_EQ(rows.size(), 1u);
  const Document& row = *rows[0].get_if<Document>();
  EXPECT_EQ(row.fields()[0].key, "_id");
  EXPECT_EQ(row.find("mean")->number(), 1050.0);
  EXPECT_EQ(*row.find("p95"), Value(Array{Value(1900.0)}));

  control(Document().append("refusePercentile", true));
  EXPECT_EQ(server_code(run(*metrics, kDatabase, command)), 15952);
}

TEST_F(MongoClientTest, SharedConnectionTalksToTheServer) {
  support::TempDir dir;
  const metrics::MongoConfig config{dir.file("mongodb.uri")};
  support::write_private_file(config.uri_file,
                              server_.uri("metrics", "metrics-password", kDatabase) + "\n");
  auto task = [](metrics::MongoConfig config) -> asio::awaitable<Document> {
    const auto connection =
        co_await metrics::MongoConnection::shared<worker_crypto::Cipher>(config);
    co_return co_await connection->client().command(
        std::string(metrics::kMetricsDatabase),
        Document().append("connectionStatus", std::int32_t{1}).append("showPrivileges", false),
        std::chrono::steady_clock::now() + 20s);
  };
  const Document status = runtime_.block_on(task(config));
  const Document& info = *status.find("authInfo")->get_if<Document>();
  EXPECT_EQ(*info.find("authenticatedUsers"),
            Value(Array{Document().append("user", "metrics").append("db", kDatabase)}));
  // The application name went to the server in the hello of every connection.
  const Document log = control(Document().append("log", true));
  bool named = false;
  for (const Value& command : *log.find("commands")->get_if<Array>()) {
    if (const Value* client = command.get_if<Document>()->find("client")) {
      const Value* application = client->get_if<Document>()->find("application");
      named = named || (application && *application->get_if<Document>()->find("name") ==
                                           Value("Velnor compute metrics"));
    }
  }
  EXPECT_TRUE(named);
}

bool ipv6_loopback() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

TEST_F(MongoClientTest, ServesIpv6Loopback) {
  if (!ipv6_loopback()) GTEST_SKIP() << "this host has no IPv6 loopback";
  const auto metrics = client(server_.uri("metrics", "metrics-password", kDatabase, "", "[::1]"));
  ok(*metrics, kDatabase, Document().append("ping", std::int32_t{1}));
}

TEST(MongoClientOptions, HostsKeepTheirSpellingAndLoopbackGoesByIt) {
  const mongo_client::Options options = mongo_client::Options::parse(
      "mongodb://u:p%40x@LocalHost:1,[::1]:2,127.0.0.9,%2Ftmp%2Fm.sock/db?authSource=a");
  const std::vector<mongo_client::Host> hosts = options.hosts();
  ASSERT_EQ(hosts.size(), 4u);
  EXPECT_EQ(hosts[0].name, "localhost");
  EXPECT_EQ(hosts[0].spelled, "LocalHost");
  EXPECT_EQ(hosts[1].spelled, "::1");
  EXPECT_EQ(hosts[2].spelled, "127.0.0.9");
  EXPECT_TRUE(hosts[3].unix_socket);
  EXPECT_FALSE(mongo_client::loopback_host(hosts[0]));
  EXPECT_TRUE(mongo_client::loopback_host(hosts[1]));
  EXPECT_TRUE(mongo_client::loopback_host(hosts[2]));
  EXPECT_FALSE(mongo_client::loopback_host(hosts[3]));
  EXPECT_FALSE(mongo_client::loopback_host(
      mongo_client::Host{"::ffff:127.0.0.1", 1, false, "::ffff:127.0.0.1"}));
  // The query's authSource is reported, not only a path database.
  EXPECT_EQ(options.auth_source(), "a");
  EXPECT_EQ(mongo_client::Options::parse("mongodb://u:p@localhost/?authSource=b").auth_source(),
            "b");
  EXPECT_EQ(mongo_client::Options::parse("mongodb://u:p@localhost/").auth_source(), std::nullopt);
}

TEST(MongoClientOptions, CredentialIsSetWithoutEncoding) {
  mongo_client::Options options = mongo_client::Options::parse("mongodb://localhost:27017/");
  EXPECT_EQ(options.username(), std::nullopt);
  EXPECT_FALSE(options.has_password());
  options.set_credential("a:b@c/d", "p@ss:/w?rd", "velnor_compute_metrics", "SCRAM-SHA-256");
  EXPECT_EQ(options.username(), "a:b@c/d");
  EXPECT_TRUE(options.has_password());
  EXPECT_EQ(options.auth_source(), "velnor_compute_metrics");
  EXPECT_EQ(options.auth_mechanism(), "SCRAM-SHA-256");
  EXPECT_EQ(options.hosts().at(0).spelled, "localhost");
  // An empty password is no password.
  EXPECT_FALSE(mongo_client::Options::parse("mongodb://u:@localhost/").has_password());
}

}  // namespace

namespace {

struct Named {
  std::string name;
};
BOOST_DESCRIBE_STRUCT(Named, (), (name))

}  // namespace

// A library that cannot be loaded fails the operation that needed it, with the library named: the
// client's as a failed connection, libbson's as it is.
TEST(MongoClientLibraries, MissingLibraryFailsTheOperationThatNeedsIt) {
  const std::string bytes = mongo_bson::encode(Document().append("name", "x"));
  const std::string missing = "libvelnor-absent.so.0 cannot be loaded";
  struct Case {
    std::string library;
    std::string operation;
    std::function<void()> run;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"libmongoc-1.0.so.0", "parse",
       [] { mongo_client::Options::parse("mongodb://localhost:27017/"); },
       "MongoDB connection failed"},
      {"libbson-1.0.so.0", "encode", [] { mongo_bson::encode(Document().append("a", Null{})); },
       missing},
      {"libbson-1.0.so.0", "decode", [&] { mongo_bson::decode(bytes); }, missing},
      {"libbson-1.0.so.0", "record", [&] { json::from_bson<Named>(codec::as_bytes(bytes)); },
       missing},
  };
  for (const Case& c : cases) {
    {
      const shared_library::Substitution absent(c.library, "libvelnor-absent.so.0");
      EXPECT_EQ(support::error_of(c.run), c.message) << c.operation;
      EXPECT_NE(support::failure_chain(c.run).find(missing), std::string::npos) << c.operation;
    }
    EXPECT_EQ(support::failure_chain(c.run), "") << c.operation;
  }
  const shared_library::Substitution absent("libmongoc-1.0.so.0", "libvelnor-absent.so.0");
  EXPECT_THROW(mongo_client::Options::parse("mongodb://localhost/"), mongo_client::IoError);
}

// The library, loaded after start, still keeps no counters under /dev/shm: a file named after a
// process killed by a signal would make a later process with its pid warn.
TEST(MongoClientLibraries, LoadedLibraryKeepsNoSharedMemoryCounters) {
  mongo_client::Options::parse("mongodb://localhost:27017/");
  EXPECT_FALSE(std::filesystem::exists("/dev/shm/mongoc-" + std::to_string(::getpid())));
}
