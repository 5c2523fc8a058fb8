// PostgreSQL result storage through the real executables: a coordinator with a vault key, a worker
// whose `postgres` table names the test server's TLS endpoint on 127.0.0.1 with the server's CA,
// and the test server itself. The test plays the operator: the worker announces its endpoint, the
// operator approves it with the server's administrator login, the worker takes the grant,
// provisions its own database and login and reports them, and the coordinator acknowledges the
// report; the results of the worker's sha256 jobs then land sealed in that database's
// compute.results. An approval with a wrong administrator password comes back as the worker's
// failure code, and the operator's new approval in its place provisions. PG* variables the worker
// inherits change nothing of this.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/codec.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"
#include "core/sqlite.hpp"
#include "core/worker_crypto.hpp"
#include "protocol/postgres_protocol.hpp"
#include "storage/postgres_credentials.hpp"
#include "support/background_process.hpp"
#include "support/coordinator_setup.hpp"
#include "support/files.hpp"
#include "support/held_port.hpp"
#include "support/http_client.hpp"
#include "support/postgres_server.hpp"
#include "telemetry/operational_events.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using support::BackgroundProcess;
using support::HttpAnswer;

constexpr const char* kResultsNode = "node-a";
// The monitor provisions on a 10 s grid and the writer runs every 10 s or when woken: each step
// of the flow is due within a few periods.
constexpr auto kStepLimit = 90s;

class PostgresResultsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto key = setup.directory().file("vault.key");
    support::write_private_file(key, std::string(32, 'k'));
    setup.write_config("postgres_vault_key_file = " + support::toml_string(key));
    coordinator = std::make_unique<BackgroundProcess>(setup.command());
    ASSERT_TRUE(setup.wait_listening(*coordinator)) << coordinator->stderr_text();
    const std::string endpoint =
        "{transport = \"tcp\", host = \"127.0.0.1\", port = " + std::to_string(server.port()) + "}";
    const std::filesystem::path config = setup.write_worker_config(
        kResultsNode, "results worker",
        "[postgres]\nendpoints = [" + endpoint +
            "]\ntls_ca_file = " + support::toml_string(server.ca_file()) + "\n");
    worker = std::make_unique<BackgroundProcess>(support::CoordinatorSetup::worker_command(config),
                                                 worker_options());
    ASSERT_TRUE(worker->wait_for_stderr(setup.worker_started_line())) << worker->stderr_text();
  }

  void TearDown() override {
    if (worker) {
      worker->send_signal(SIGTERM);
      EXPECT_EQ(worker->wait_exit(30s), 0) << worker->stderr_text();
    }
    if (coordinator) {
      coordinator->send_signal(SIGTERM);
      EXPECT_EQ(coordinator->wait_exit(30s), 0) << coordinator->stderr_text();
    }
  }

  // How the worker is started: with the test's own environment unless a test says otherwise.
  virtual support::BackgroundOptions worker_options() { return {}; }

  // The worker's output, for failure messages.
  std::string logs() const {
    return "worker:\n" + worker->stderr_text() + "\ncoordinator:\n" + coordinator->stderr_text();
  }

  // The node's provisioning request as the operator lists it, or null when there is none.
  boost::json::value request_view() {
    const HttpAnswer answer = setup.send("GET", "/v1/postgres/requests", setup.producer_token);
    EXPECT_EQ(answer.status, 200) << answer.body;
    if (answer.status != 200) return nullptr;
    boost::json::value found = nullptr;
    const boost::json::value listed = boost::json::parse(answer.body);
    for (const boost::json::value& view : listed.at("requests").as_array()) {
      if (view.at("node_id") != kResultsNode) continue;
      EXPECT_TRUE(found.is_null()) << "a second request of the node: " << answer.body;
      found = view;
    }
    return found;
  }

  // Polls the request until `done` holds for it; answers its last view (null when none came).
  template <class Done>
  boost::json::value wait_for_request(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + kStepLimit;
    boost::json::value view = request_view();
    while (!(!view.is_null() && done(view)) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(250ms);
      view = request_view();
    }
    return view;
  }

  // The discovered request, once the worker has announced its endpoint.
  boost::json::value discovered() {
    return wait_for_request([](const boost::json::value&) { return true; });
  }

  // Approves the request with the administrator login and `password`, in place of grant
  // `replaced` when given; answers the new grant's id.
  std::string approve(const boost::json::value& view, const std::string& password,
                      std::optional<std::string> replaced = std::nullopt) {
    const PgApprove body{std::string(view.at("provisioning_id").as_string()),
                         std::string(view.at("endpoint_id").as_string()),
                         codec::new_uuid_v4(),
                         std::move(replaced),
                         server.administrator().user,
                         password,
                         "postgres",
                         600,
                         std::string(postgres_protocol::kPurpose)};
    const HttpAnswer answer =
        setup.send("POST", "/v1/postgres/approve", setup.producer_token, json::to_text(body));
    EXPECT_EQ(answer.status, 200) << answer.body;
    if (answer.status != 200) return "";
    return std::string(boost::json::parse(answer.body).at("grant_id").as_string());
  }

  // Polls the request until the attempt with grant `grant_id` has been reported: completed or
  // failed.
  boost::json::value reported(const std::string& grant_id) {
    return wait_for_request([&grant_id](const boost::json::value& view) {
      return view.at("grant_id") == grant_id.c_str() &&
             (view.at("status") == "completed" || view.at("status") == "failed");
    });
  }

  // Approves `request` with the administrator's own password and polls it until the worker has
  // reported that grant; answers the request's last view (status "none" when nothing came).
  boost::json::value approved_and_reported(const boost::json::value& request) {
    const std::string grant_id = approve(request, server.administrator().password);
    EXPECT_FALSE(grant_id.empty());
    boost::json::value done = grant_id.empty() ? nullptr : reported(grant_id);
    if (!done.is_object()) return boost::json::object{{"status", "none"}};
    EXPECT_EQ(done.at("grant_id"), grant_id.c_str());
    return done;
  }

  // Submits a sha256 job over `text`; answers its id.
  std::string submit_sha256(const std::string& text) {
    const std::string id = codec::new_uuid_v4();
    boost::json::object body;
    body["id"] = id;
    body["kind"] = "sha256";
    body["payload"] = boost::json::object{{"text", text}};
    const HttpAnswer answer =
        setup.send("POST", "/v1/jobs", setup.producer_token, boost::json::serialize(body));
    EXPECT_EQ(answer.status, 202) << answer.body;
    return id;
  }

  // Polls the job until it has completed; answers its last view.
  boost::json::value completed(const std::string& id) {
    const auto deadline = std::chrono::steady_clock::now() + kStepLimit;
    for (;;) {
      const HttpAnswer answer = setup.send("GET", "/v1/jobs/" + id, setup.producer_token);
      EXPECT_EQ(answer.status, 200) << answer.body;
      boost::json::value view = boost::json::parse(answer.body);
      if (view.at("status") == "completed" || std::chrono::steady_clock::now() >= deadline) {
        return view;
      }
      std::this_thread::sleep_for(100ms);
    }
  }

  // The rows of compute.results in `database`: job id to "kind|result_bytes|result".
  std::map<std::string, std::string> stored_rows(const std::string& database) {
    std::map<std::string, std::string> rows;
    std::istringstream lines(server.psql(
        "SELECT job_id, kind, result_bytes, result::text FROM compute.results", database));
    for (std::string line; std::getline(lines, line);) {
      const auto bar = line.find('|');
      if (bar == std::string::npos) continue;
      rows.emplace(line.substr(0, bar), line.substr(bar + 1));
    }
    return rows;
  }

  // Polls compute.results in `database` until it holds a row of each of `jobs`; answers the rows
  // last read.
  std::map<std::string, std::string> stored_rows_of(const std::string& database,
                                                    const std::vector<std::string>& jobs) {
    const auto deadline = std::chrono::steady_clock::now() + kStepLimit;
    std::map<std::string, std::string> rows = stored_rows(database);
    const auto all_stored = [&] {
      for (const std::string& job : jobs) {
        if (!rows.contains(job)) return false;
      }
      return true;
    };
    while (!all_stored() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(250ms);
      rows = stored_rows(database);
    }
    EXPECT_TRUE(all_stored()) << rows.size() << " rows\n" << logs();
    return rows;
  }

  // The node's PostgreSQL events the coordinator has received, in order: each code, with "/" and
  // its reason when it has one.
  std::vector<std::string> postgres_events() {
    std::vector<std::string> seen;
    sqlite::Database db = sqlite::Database::open(setup.database(), sqlite::OpenMode::kReadOnly);
    db.set_busy_timeout(5s);
    for (const std::string& payload :
         db.prepare("SELECT payload FROM operational_events WHERE node_id=?1 ORDER BY seq")
             .rows<std::string>(std::string(kResultsNode))) {
      const operational_events::Event event = operational_events::Event::from_json(payload);
      std::string code(json::enum_text(event.code));
      if (!code.starts_with("postgres_")) continue;
      if (event.reason) code.append("/").append(json::enum_text(*event.reason));
      seen.push_back(std::move(code));
    }
    return seen;
  }

  // Polls the received PostgreSQL events until they are `expected`; answers the last ones seen.
  std::vector<std::string> wait_for_events(const std::vector<std::string>& expected) {
    const auto deadline = std::chrono::steady_clock::now() + kStepLimit;
    std::vector<std::string> seen = postgres_events();
    while (seen != expected && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(250ms);
      seen = postgres_events();
    }
    return seen;
  }

  support::PostgresServer& server = support::PostgresServer::shared();
  support::CoordinatorSetup setup{{kResultsNode}};
  std::unique_ptr<BackgroundProcess> coordinator;
  std::unique_ptr<BackgroundProcess> worker;
};

TEST_F(PostgresResultsEndToEnd, ApprovedProvisioningStoresSealedResults) {
  const boost::json::value request = discovered();
  ASSERT_FALSE(request.is_null()) << logs();
  EXPECT_EQ(request.at("status"), "pending");
  EXPECT_EQ(request.at("candidate").at("transport"), "tcp");
  EXPECT_EQ(request.at("candidate").at("host"), "127.0.0.1");
  EXPECT_EQ(request.at("candidate").at("port"), server.port());
  const std::string id(request.at("provisioning_id").as_string());

  const boost::json::value done = approved_and_reported(request);
  ASSERT_EQ(done.at("status"), "completed") << done << "\n" << logs();
  EXPECT_TRUE(done.at("error_code").is_null()) << done;

  // The operator reads the login the worker created; it names the node's own database.
  const HttpAnswer read = setup.send("POST", "/v1/postgres/credentials", setup.producer_token,
                                     json::to_text(PgCredentialsRequest{id}));
  ASSERT_EQ(read.status, 200) << read.body;
  const boost::json::value credentials = boost::json::parse(read.body).at("credentials");
  const std::string database(credentials.at("database").as_string());
  EXPECT_EQ(database, postgres_protocol::database_name(kResultsNode, id));
  EXPECT_EQ(credentials.at("username"), postgres_protocol::login_name(kResultsNode, id).c_str());
  EXPECT_EQ(credentials.at("port"), server.port());
  EXPECT_EQ(server.psql("SELECT count(*) FROM pg_database WHERE datname = '" + database + "'"),
            "1\n");
  const std::vector<std::string> provisioned = {"postgres_granted", "postgres_ready"};
  EXPECT_EQ(wait_for_events(provisioned), provisioned) << logs();

  // Each job's result is the digest of its text; none of them may be stored where it can be read.
  std::map<std::string, std::string> digests;
  for (const std::string text : {"first result", "second result", "third result"}) {
    digests.emplace(submit_sha256(text), codec::hex_digest(crypto::sha256(text)));
  }
  std::map<std::string, boost::json::value> results;
  for (const auto& [job, digest] : digests) {
    const boost::json::value view = completed(job);
    ASSERT_EQ(view.at("status"), "completed") << view << "\n" << logs();
    EXPECT_EQ(view.at("result").at("sha256"), digest.c_str());
    results.emplace(job, view.at("result"));
  }

  std::vector<std::string> jobs;
  for (const auto& entry : digests) jobs.push_back(entry.first);
  const std::map<std::string, std::string> rows = stored_rows_of(database, jobs);
  EXPECT_EQ(rows.size(), digests.size());
  const worker_crypto::Cipher cipher =
      worker_crypto::Cipher::open(setup.directory().file("worker/worker.sqlite3"));
  for (const auto& entry : digests) {
    const std::string& row = rows.at(entry.first);
    ASSERT_TRUE(row.starts_with("sha256|")) << row;
    const auto bar = row.find('|', 7);
    ASSERT_NE(bar, std::string::npos) << row;
    const boost::json::value value = boost::json::parse(row.substr(bar + 1));
    ASSERT_TRUE(value.is_object()) << row;
    ASSERT_EQ(value.as_object().size(), 1u) << row;
    ASSERT_TRUE(value.at("velnor_ciphertext").is_string()) << row;
    EXPECT_FALSE(value.at("velnor_ciphertext").as_string().empty());
    // The size kept beside the value is that of its compact form.
    EXPECT_EQ(row.substr(7, bar - 7), std::to_string(boost::json::serialize(value).size()));
    for (const auto& stored : digests) {
      EXPECT_EQ(row.find(stored.second), std::string::npos) << "a digest in clear: " << row;
    }
    // The worker's own content key opens the value only under the row's node, job and kind.
    const std::string envelope(value.at("velnor_ciphertext").as_string());
    EXPECT_EQ(cipher.unseal_json<boost::json::value>(
                  postgres::result_associated_data(kResultsNode, entry.first, "sha256"), envelope),
              results.at(entry.first));
    EXPECT_ANY_THROW(cipher.unseal_json<boost::json::value>(
        postgres::result_associated_data(kResultsNode, codec::new_uuid_v4(), "sha256"), envelope));
    EXPECT_ANY_THROW(cipher.unseal_json<boost::json::value>(
        postgres::result_associated_data(kResultsNode, entry.first, "text_stats"), envelope));
  }
}

TEST_F(PostgresResultsEndToEnd, AWrongAdministratorPasswordFailsUntilTheOperatorApprovesAgain) {
  const boost::json::value request = discovered();
  ASSERT_FALSE(request.is_null()) << logs();
  const std::string id(request.at("provisioning_id").as_string());

  const std::string grant_id = approve(request, server.administrator().password + "-wrong");
  ASSERT_FALSE(grant_id.empty());
  const boost::json::value done = reported(grant_id);
  ASSERT_EQ(done.at("status"), "failed") << done << "\n" << logs();
  EXPECT_EQ(done.at("grant_id"), grant_id.c_str());
  EXPECT_EQ(done.at("error_code"), "postgres_authentication_failed") << done;

  // No database was made for the request, and the operator has no login to read.
  EXPECT_EQ(server.psql("SELECT count(*) FROM pg_database WHERE datname = '" +
                        postgres_protocol::database_name(kResultsNode, id) + "'"),
            "0\n");
  const HttpAnswer read = setup.send("POST", "/v1/postgres/credentials", setup.producer_token,
                                     json::to_text(PgCredentialsRequest{id}));
  EXPECT_EQ(read.status, 409) << read.body;

  // The operator approves again with the right password, in place of the failed grant; the
  // worker takes the new grant and provisions.
  const std::string second = approve(request, server.administrator().password, grant_id);
  ASSERT_FALSE(second.empty());
  EXPECT_NE(second, grant_id);
  const boost::json::value again = reported(second);
  ASSERT_EQ(again.at("status"), "completed") << again << "\n" << logs();
  EXPECT_TRUE(again.at("error_code").is_null()) << again;
  EXPECT_EQ(server.psql("SELECT count(*) FROM pg_database WHERE datname = '" +
                        postgres_protocol::database_name(kResultsNode, id) + "'"),
            "1\n");
  EXPECT_EQ(setup
                .send("POST", "/v1/postgres/credentials", setup.producer_token,
                      json::to_text(PgCredentialsRequest{id}))
                .status,
            200);
  const std::vector<std::string> events = {"postgres_granted", "postgres_failed/authentication",
                                           "postgres_granted", "postgres_ready"};
  EXPECT_EQ(wait_for_events(events), events) << logs();
}

// The worker inherits an environment that would send libpq elsewhere or spoil its sessions: a
// service, from a service file of the test's, that names another server and database and asks for
// a replication session; a host address where nothing listens; a date style the server refuses.
// The worker's PostgreSQL work still goes to the configured server, all of it.
class PostgresResultsHostileEnvironment : public PostgresResultsEndToEnd {
 protected:
  support::BackgroundOptions worker_options() override {
    const std::filesystem::path services = setup.directory().file("pg_service.conf");
    support::write_private_file(services, "[elsewhere]\nhost=127.0.0.2\nhostaddr=127.0.0.2\nport=" +
                                              std::to_string(unused_.port()) +
                                              "\ndbname=elsewhere\nuser=elsewhere\n"
                                              "replication=database\n");
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      if (!std::string_view(*entry).starts_with("PG")) environment.emplace_back(*entry);
    }
    environment.push_back("PGSERVICEFILE=" + services.string());
    environment.push_back("PGSERVICE=elsewhere");
    // Loopback, but not the address the server listens on: a connection there is refused.
    environment.push_back("PGHOSTADDR=127.0.0.2");
    environment.push_back("PGDATESTYLE=elsewhere");
    support::BackgroundOptions options;
    options.environment = std::move(environment);
    return options;
  }

  // A port where nothing listens, for the service file's server.
  support::HeldPort unused_;
};

TEST_F(PostgresResultsHostileEnvironment, InheritedPgVariablesChangeNothing) {
  const boost::json::value request = discovered();
  ASSERT_FALSE(request.is_null()) << logs();
  EXPECT_EQ(request.at("candidate").at("port"), server.port());
  const std::string id(request.at("provisioning_id").as_string());

  const boost::json::value done = approved_and_reported(request);
  ASSERT_EQ(done.at("status"), "completed") << done << "\n" << logs();
  const std::vector<std::string> provisioned = {"postgres_granted", "postgres_ready"};
  EXPECT_EQ(wait_for_events(provisioned), provisioned) << logs();

  const std::string job = submit_sha256("hostile environment");
  const boost::json::value view = completed(job);
  ASSERT_EQ(view.at("status"), "completed") << view << "\n" << logs();
  const std::map<std::string, std::string> rows =
      stored_rows_of(postgres_protocol::database_name(kResultsNode, id), {job});
  EXPECT_EQ(rows.size(), 1u);
}

}  // namespace
