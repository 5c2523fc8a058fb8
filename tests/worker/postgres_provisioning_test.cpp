// One pass of the PostgreSQL provisioning exchange against a scripted loopback coordinator, with
// a real journal and, where statements must run, the real test server.
#include "worker/postgres_provisioning.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/codec.hpp"
#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "support/escaped_secret.hpp"
#include "support/heap_watch.hpp"
#include "support/loopback_server.hpp"
#include "support/postgres_server.hpp"
#include "support/provisioned_cache.hpp"
#include "support/temp_dir.hpp"
#include "support/wiped_blocks.hpp"

namespace {

using operational_events::Code;
using operational_events::Event;
using operational_events::EventReason;
using support::LoopbackServer;
using support::ReceivedRequest;
using support::ScriptedReply;

const std::string kToken = "node-token-0123456789abcdefghijklmnopqrstuvwxyz";
constexpr std::string_view kNode = "node-exchange";
// `acknowledged` must be true for a record to be marked as acknowledged; a test below sends false
// and the pass fails.
constexpr std::string_view kAcknowledged = R"({"acknowledged":true,"cursor":1})";

// Which route a request went to: "discover", "grant", "complete" or the whole request line.
std::string route_of(const ReceivedRequest& request) {
  for (std::string_view route : {"discover", "grant", "complete"}) {
    // The match runs up to " HTTP/1.1", so a longer path or a query string does not count as the
    // route. Such a request comes back as its whole request line, which then shows up in the
    // failed comparison.
    if (request.head.starts_with("POST /v1/nodes/postgres/" + std::string(route) + " HTTP/1.1")) {
      return std::string(route);
    }
  }
  return request.head.substr(0, request.head.find('\r'));
}

boost::json::object body_of(const ReceivedRequest& request) {
  return json::from_text<boost::json::value>(request.body).as_object();
}

// Built as text so that a test knows the exact bytes, and so the exact size, of the answer.
std::string grant_reply(const PgGrant& grant) {
  return "{\"grant\":" + json::to_text(grant) + ",\"status\":\"provisioning\"}";
}

// Fixture for one provisioning pass: a scripted server takes the coordinator's part, the manager
// keeps a journal in a temporary directory, and the recorder collects events. Tests put records
// into the journal, set a script, call pass(), then compare the requests received, the events and
// the journal.
class PostgresProvisioningTest : public testing::Test {
 protected:
  PostgresProvisioningTest()
      : server_([this](const ReceivedRequest& request) { return answer(request); }) {
    config_.node_id = std::string(kNode);
    config_.allow_loopback_http = true;
    config_.database = dir_.file("worker.sqlite3");
    config_.coordinator_url = server_.url("/");
    // Two fixed local endpoints on a port where nothing listens.
    postgres_.endpoints = {postgres::LocalEndpoint{"tcp", "127.0.0.1", 1},
                           postgres::LocalEndpoint{"tcp", "::1", 1}};
  }

  postgres::PostgresManager& manager() {
    // Opened on first use, so a test that needs other endpoints or another journal must set
    // postgres_ and config_.database before anything calls manager(), request() and pass()
    // included.
    if (!manager_) {
      manager_.emplace(postgres::PostgresManager::open(kNode, config_.database, postgres_, clock_));
    }
    return *manager_;
  }

  // Runs one pass; "ok" or the message of its failure.
  std::string pass(bool discover) {
    // Only errors::Error becomes text. Any other exception leaves the function and fails the test,
    // so it cannot pass for an expected outcome.
    try {
      runtime_.block_on(
          worker::provision_postgres(config_, manager(), client_, recorder_, kToken, discover));
      return "ok";
    } catch (const errors::Error& error) {
      return error.message();
    }
  }

  // A journaled request of the first endpoint.
  postgres::ProvisionRecord request(std::size_t endpoint = 0) {
    // Puts a record with a fresh id straight into the journal, without a discover request, so that
    // pass(false) starts at the grant step. The argument is an index into postgres_.endpoints, 0
    // by default, and at() throws if it is out of range.
    return support::journal_request(manager(), postgres_.endpoints.at(endpoint).candidate(),
                                    codec::new_uuid_v4());
  }

  // The record's state in the journal now.
  postgres::ProvisionRecord stored(const postgres::ProvisionRecord& record) {
    // Reads the journal again and uses the argument only for its id, because the caller's copy
    // does not see what a pass wrote.
    for (postgres::ProvisionRecord& found : manager().records()) {
      if (found.provisioning_id == record.provisioning_id) return found;
    }
    throw errors::fixed_message("record gone");
  }

  // Copies the ids that tie a grant to its record and takes a new grant id on each call. The
  // expiry counts from clock_, not from the system's time: the default of 600 seconds is accepted,
  // while tests pass 7200 to get a grant the provisioning refuses.
  PgGrant grant_for(const postgres::ProvisionRecord& record, std::int64_t expires_in = 600) const {
    PgGrant grant;
    grant.grant_id = codec::new_uuid_v4();
    grant.provisioning_id = record.provisioning_id;
    grant.endpoint_id = record.candidate.endpoint_id;
    grant.claim_id = record.claim_id;
    grant.expires_at = clock_.now_unix() + expires_in;
    grant.admin_user = "admin";
    grant.admin_password = "secret";
    grant.admin_database = "postgres";
    return grant;
  }

  std::vector<std::string> routes() const {
    std::vector<std::string> out;
    for (const ReceivedRequest& request : server_.requests()) out.push_back(route_of(request));
    return out;
  }

  std::vector<ReceivedRequest> requests_to(std::string_view route) const {
    std::vector<ReceivedRequest> out;
    for (const ReceivedRequest& request : server_.requests()) {
      if (route_of(request) == route) out.push_back(request);
    }
    return out;
  }

  std::vector<Event> events() {
    std::lock_guard lock(events_mutex_);
    return events_;
  }

  std::vector<Code> event_codes() {
    std::vector<Code> out;
    for (const Event& event : events()) out.push_back(event.code);
    return out;
  }

  // Runs on behalf of the server with script_mutex_ held, so a script must not call script()
  // itself: the mutex is not recursive. Before a script is set, requests get a 404.
  ScriptedReply answer(const ReceivedRequest& request) {
    std::lock_guard lock(script_mutex_);
    return script_ ? script_(request) : LoopbackServer::answer(404, "{}");
  }

  // The stored function outlives the test body's local variables. Captures by reference hold only
  // because requests arrive while pass() runs.
  void script(std::function<ScriptedReply(const ReceivedRequest&)> script) {
    std::lock_guard lock(script_mutex_);
    script_ = std::move(script);
  }

  runtime::Runtime runtime_{2, 2};
  support::TempDir dir_;
  std::mutex script_mutex_;
  std::function<ScriptedReply(const ReceivedRequest&)> script_;
  // Declared after script_mutex_ and script_, so both exist before the server can call answer()
  // and are destroyed only after the server.
  LoopbackServer server_;
  config::WorkerConfig config_;
  postgres::LocalPostgresConfig postgres_;
  // Starts at the current time and then moves only when told to, so expiry offsets stay exact
  // however long a test takes.
  timekeeping::ManualClock clock_{timekeeping::system_clock().now_unix()};
  std::optional<postgres::PostgresManager> manager_;
  security::Client client_ = security::client();
  std::mutex events_mutex_;
  std::vector<Event> events_;
  // Events may be recorded on a runtime thread, so they are added under the lock, and events()
  // hands out a copy.
  operational_events::Recorder recorder_{[this](Event event) {
    std::lock_guard lock(events_mutex_);
    events_.push_back(std::move(event));
  }};
};

TEST_F(PostgresProvisioningTest, WithoutDiscoveryOnlyTheJournalIsWalked) {
  // The script is ready to answer, so a request that should not be sent would be served and show
  // up in routes().
  script([](const ReceivedRequest&) { return LoopbackServer::answer(200, R"({"grant":null})"); });
  EXPECT_EQ(pass(false), "ok");
  EXPECT_TRUE(routes().empty());
}

TEST_F(PostgresProvisioningTest, EachEndpointIsDiscoveredInOrderThenEachRecordAsksForItsGrant) {
  // Shared with the script, which stays in the fixture after this function has returned.
  auto ids = std::make_shared<std::vector<std::string>>();
  script([ids](const ReceivedRequest& request) {
    if (route_of(request) == "discover") {
      ids->push_back(codec::new_uuid_v4());
      return LoopbackServer::answer(
          200, R"({"provisioning_id":")" + ids->back() + R"(","status":"pending"})");
    }
    return LoopbackServer::answer(200, R"({"grant":null,"status":"pending"})");
  });
  EXPECT_EQ(pass(true), "ok");
  // Both discoveries come before the first grant request; the pass does not finish one endpoint
  // before it turns to the next.
  EXPECT_EQ(routes(), (std::vector<std::string>{"discover", "discover", "grant", "grant"}));

  const std::vector<ReceivedRequest> discovers = requests_to("discover");
  for (std::size_t index = 0; index < 2; ++index) {
    const PgDiscover expected{std::string(kNode), postgres_.endpoints[index].candidate()};
    // Compares the text and not the parsed fields, so the order of the fields counts too.
    EXPECT_EQ(discovers[index].body, json::to_text(expected));
    EXPECT_NE(discovers[index].head.find("Authorization: Bearer " + kToken), std::string::npos);
  }
  std::vector<std::string> asked;
  for (const ReceivedRequest& grant : requests_to("grant")) {
    const boost::json::object body = body_of(grant);
    EXPECT_EQ(body.at("node_id").as_string(), kNode);
    asked.emplace_back(body.at("provisioning_id").as_string());
  }
  // Both lists are sorted because the check is that each discovered id was asked for once, not in
  // which order the journal was walked.
  std::sort(asked.begin(), asked.end());
  std::sort(ids->begin(), ids->end());
  EXPECT_EQ(asked, *ids);
  EXPECT_TRUE(events().empty());
}

TEST_F(PostgresProvisioningTest, NoGrantYetSendsNothingMoreAndThePassGoesOn) {
  // An empty array or an object without a `grant` member means the same as a null grant: nothing
  // to do yet, and no failure of the pass.
  for (std::string_view reply : {R"({"grant":null})", "[]", "{}"}) {
    SCOPED_TRACE(reply);
    const postgres::ProvisionRecord record = request();
    // Copied into a string that the script captures by value, as the script outlives this turn of
    // the loop.
    const std::string body(reply);
    script([body](const ReceivedRequest&) { return LoopbackServer::answer(200, body); });
    EXPECT_EQ(pass(false), "ok");
    EXPECT_TRUE(requests_to("complete").empty());
    EXPECT_FALSE(stored(record).generated.has_value());
  }
}

TEST_F(PostgresProvisioningTest, GrantOutsideItsWindowIsReportedAsExpiredAndAskedForAgain) {
  const postgres::ProvisionRecord record = request();
  // Expires two hours ahead, so it has not run out; it lies too far in the future. It is still
  // reported under the code grant_expired.
  const PgGrant grant = grant_for(record, 7200);
  script([&](const ReceivedRequest& request) {
    if (route_of(request) == "grant") return LoopbackServer::answer(200, grant_reply(grant));
    return LoopbackServer::answer(200, std::string(kAcknowledged));
  });
  // The refused grant does not fail the pass, because the coordinator acknowledged the report of
  // it.
  EXPECT_EQ(pass(false), "ok");

  const std::vector<ReceivedRequest> completes = requests_to("complete");
  ASSERT_EQ(completes.size(), 1u);
  // A completion carries either a result or an error; here the result is empty and the error names
  // the cause.
  const PgComplete expected{
      std::string(kNode), record.provisioning_id, record.candidate.endpoint_id,
      grant.grant_id,     record.claim_id,        std::nullopt,
      "grant_expired"};
  EXPECT_EQ(completes[0].body, json::to_text(expected));
  // The grant is recorded as received before its window is judged, hence two events for one
  // refused grant.
  ASSERT_EQ(event_codes(), (std::vector<Code>{Code::postgres_granted, Code::postgres_failed}));
  EXPECT_EQ(events()[1].reason, EventReason::expired);
  // Never reached the statements, and an acknowledged failure leaves the record as it was.
  EXPECT_FALSE(stored(record).generated.has_value());
  EXPECT_FALSE(stored(record).acknowledged);

  // The record was left without credentials and unacknowledged, so the next pass asks once more:
  // two grant requests in all.
  EXPECT_EQ(pass(false), "ok");
  EXPECT_EQ(requests_to("grant").size(), 2u);
}

TEST_F(PostgresProvisioningTest, ProvisionedRecordResendsItsReportWithoutAskingForAGrant) {
  postgres::ProvisionRecord record = request();
  // Credentials marked as provisioned are the state left by a run that finished its statements but
  // never had its report acknowledged.
  record.generated =
      postgres::generate_credentials(kNode, record.provisioning_id, codec::new_uuid_v4());
  record.generated->provisioned = true;
  manager().write_record(record);
  script([](const ReceivedRequest&) {
    return LoopbackServer::answer(200, std::string(kAcknowledged));
  });
  EXPECT_EQ(pass(false), "ok");

  // The report is sent from the journal alone. Asking for a grant first would be pointless, as no
  // statement has to run again.
  EXPECT_EQ(routes(), (std::vector<std::string>{"complete"}));
  const PgComplete expected{std::string(kNode),
                            record.provisioning_id,
                            record.candidate.endpoint_id,
                            record.generated->grant_id,
                            record.claim_id,
                            record.report(),
                            std::nullopt};
  EXPECT_EQ(requests_to("complete")[0].body, json::to_text(expected));
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(stored(record).acknowledged);
  // Nothing listens at this endpoint, so health() can only be going by the record.
  EXPECT_TRUE(manager().health(stored(record)).available);

  // Acknowledged records are skipped from then on.
  EXPECT_EQ(pass(false), "ok");
  // Still the one request of the first pass.
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(PostgresProvisioningTest,
       ConflictOnCompletionFetchesTheGrantOnceAndRebindsWithoutStatements) {
  postgres::ProvisionRecord record = request();
  // The credentials get a grant id unlike the one grant_for() makes next, so the test can see
  // whether the record was bound to the new grant.
  record.generated =
      postgres::generate_credentials(kNode, record.provisioning_id, codec::new_uuid_v4());
  record.generated->provisioned = true;
  manager().write_record(record);
  const PgGrant grant = grant_for(record);
  // Every completion meets a conflict and every grant request succeeds. If the pass sent its
  // report again after fetching the grant, it would get a second 409 and show a third route.
  script([&](const ReceivedRequest& request) {
    if (route_of(request) == "complete") {
      return LoopbackServer::answer(409, R"({"error":"PostgreSQL request or grant changed"})");
    }
    return LoopbackServer::answer(200, grant_reply(grant));
  });
  EXPECT_EQ(pass(false), "ok");

  // The exchange stops after the grant. The record keeps its login, takes the new grant id and
  // stays unacknowledged, so the report under the new id is left to a later pass.
  EXPECT_EQ(routes(), (std::vector<std::string>{"complete", "grant"}));
  const postgres::ProvisionRecord now = stored(record);
  // Nothing listens at the endpoint: a statement would have failed the run and kept the grant id.
  EXPECT_EQ(now.credentials().grant_id, grant.grant_id);
  EXPECT_TRUE(now.credentials().provisioned);
  // The login already exists in the database, so the rebind must keep its password; a new one
  // would no longer match.
  EXPECT_EQ(now.credentials().password, record.credentials().password);
  EXPECT_FALSE(now.acknowledged);
  EXPECT_TRUE(events().empty());
}

TEST_F(PostgresProvisioningTest, ARecordTheCoordinatorRefusesNoLongerBlocksTheOthers) {
  const postgres::ProvisionRecord refused = request(0);
  const postgres::ProvisionRecord waiting = request(1);
  // Answers are chosen by host for discoveries and by provisioning id for grants, so the test does
  // not depend on which record is walked first.
  script([&](const ReceivedRequest& request) {
    if (route_of(request) == "discover") {
      // The first endpoint is over the coordinator's limit; the second is known.
      const boost::json::object body = body_of(request);
      if (body.at("candidate").at("host").as_string() == "127.0.0.1") {
        return LoopbackServer::answer(429, R"({"error":"PostgreSQL discovery limit reached"})");
      }
      return LoopbackServer::answer(200,
                                    R"({"provisioning_id":")" + waiting.provisioning_id + R"("})");
    }
    if (body_of(request).at("provisioning_id").as_string() == refused.provisioning_id) {
      return LoopbackServer::answer(409, R"({"error":"PostgreSQL request or grant changed"})");
    }
    return LoopbackServer::answer(200, R"({"grant":null})");
  });
  // The pass counts as failed, after it has asked for both grants.
  EXPECT_EQ(pass(true), "coordinator rejected request (429)");
  // Four requests although two of them were refused: neither the 429 nor the 409 keeps the pass
  // from the remaining endpoint or record.
  EXPECT_EQ(routes(), (std::vector<std::string>{"discover", "discover", "grant", "grant"}));
  // Without discovery the 409 is the first failure and becomes the outcome. In the pass above it
  // came after the 429, and the earlier failure was the one reported.
  EXPECT_EQ(pass(false), "coordinator rejected request (409)");
  // Two records times two passes: the refused record is asked for again each time, as is the one
  // still waiting.
  EXPECT_EQ(requests_to("grant").size(), 4u);
}

// Both records only need their report sent. One answer says that it was not acknowledged, which
// counts as a failure even with status 200.
TEST_F(PostgresProvisioningTest, UnacknowledgedCompletionFailsThePassButNotTheNextRecord) {
  std::vector<postgres::ProvisionRecord> records = {request(0), request(1)};
  for (postgres::ProvisionRecord& record : records) {
    record.generated =
        postgres::generate_credentials(kNode, record.provisioning_id, codec::new_uuid_v4());
    record.generated->provisioned = true;
    manager().write_record(record);
  }
  script([&](const ReceivedRequest& request) {
    const std::string id(body_of(request).at("provisioning_id").as_string());
    if (id == records[0].provisioning_id) {
      return LoopbackServer::answer(200, R"({"acknowledged":false})");
    }
    return LoopbackServer::answer(200, std::string(kAcknowledged));
  });
  // The failure is kept until the walk is over, which the two completions and the second record's
  // acknowledgment below confirm.
  EXPECT_EQ(pass(false), "missing PostgreSQL completion acknowledgment");
  EXPECT_EQ(routes(), (std::vector<std::string>{"complete", "complete"}));
  EXPECT_FALSE(stored(records[0]).acknowledged);
  EXPECT_TRUE(stored(records[1]).acknowledged);
}

TEST_F(PostgresProvisioningTest, TransportFailureEndsThePassAtOnce) {
  request(0);
  request(1);
  // The header announces five bytes and only one follows, so the answer breaks off in its body.
  // Unlike a refusal with a status, this says nothing about the one record, and the pass does not
  // try the next.
  script([](const ReceivedRequest&) {
    return ScriptedReply{.pieces = {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n{"}};
  });
  EXPECT_NE(pass(false), "ok");
  // Two records wait in the journal, but only the first one walked sends its request.
  EXPECT_EQ(routes().size(), 1u);
}

TEST_F(PostgresProvisioningTest, CredentialsJournaledBeforeACrashAreTheOnesProvisioned) {
  support::PostgresServer& server = support::PostgresServer::shared();
  // Set before request(), because that call opens the manager with these settings.
  postgres_.endpoints = {postgres::LocalEndpoint{"tcp", "127.0.0.1", server.port()}};
  postgres_.tls_ca_file = server.ca_file();
  // A run that stopped after journaling its credentials.
  postgres::ProvisionRecord record = request();
  // `provisioned` stays false: the credentials are in the journal, but no statement is known to
  // have run, so the pass still needs a grant.
  record.generated =
      postgres::generate_credentials(kNode, record.provisioning_id, codec::new_uuid_v4());
  manager().write_record(record);

  PgGrant grant = grant_for(record);
  // The statements run on the real server here, so the grant must carry a login that works there.
  grant.admin_user = server.administrator().user;
  grant.admin_password = server.administrator().password;
  script([&](const ReceivedRequest& request) {
    if (route_of(request) == "grant") return LoopbackServer::answer(200, grant_reply(grant));
    return LoopbackServer::answer(200, std::string(kAcknowledged));
  });
  EXPECT_EQ(pass(false), "ok");

  const std::vector<ReceivedRequest> completes = requests_to("complete");
  ASSERT_EQ(completes.size(), 1u);
  const PgComplete sent = json::from_text<PgComplete>(completes[0].body);
  ASSERT_TRUE(sent.result.has_value());
  EXPECT_FALSE(sent.error.has_value());
  // The report names the grant just received and not the id the credentials were journaled with,
  // while password and username below stay the journaled ones.
  EXPECT_EQ(sent.grant_id, grant.grant_id);
  EXPECT_EQ(sent.result->password, record.credentials().password);
  EXPECT_EQ(sent.result->username, record.credentials().username);
  EXPECT_EQ(event_codes(), (std::vector<Code>{Code::postgres_granted, Code::postgres_ready}));
  EXPECT_TRUE(stored(record).acknowledged);
}

// Several codes share one reason, and those without a closer match map to unknown. The loop visits
// only the rows listed, so a new code needs a row of its own.
TEST(PostgresFailureReason, EveryCodeHasItsEventReason) {
  using postgres::ProvisionFailure;
  const std::vector<std::pair<ProvisionFailure, EventReason>> cases = {
      {ProvisionFailure::authentication_failed, EventReason::authentication},
      {ProvisionFailure::authentication_policy, EventReason::authentication},
      {ProvisionFailure::permission_denied, EventReason::permission},
      {ProvisionFailure::database_not_found, EventReason::unknown},
      {ProvisionFailure::tls_configuration_required, EventReason::tls_trust},
      {ProvisionFailure::tls_verification_failed, EventReason::tls_trust},
      {ProvisionFailure::endpoint_untrusted, EventReason::tls_trust},
      {ProvisionFailure::connection_failed, EventReason::unavailable},
      {ProvisionFailure::provisioning_timeout, EventReason::unavailable},
      {ProvisionFailure::setup_failed, EventReason::unknown},
      {ProvisionFailure::grant_expired, EventReason::expired},
  };
  for (const auto& [failure, reason] : cases) {
    EXPECT_EQ(worker::failure_reason(failure), reason) << postgres::wire_name(failure);
  }
}

}  // namespace

namespace {

// The completion that reports a provisioned login and the grant reply that hands out an
// administrator password travel through memory that is wiped when freed: the request body, the
// answer's buffer and the parsed reply.
TEST_F(PostgresProvisioningTest, CredentialsTravelThroughWipedMemory) {
  // The first half watches an outgoing report, the second an incoming grant. The first record ends
  // up acknowledged, so the second pass deals with the waiting record alone.
  postgres::ProvisionRecord provisioned = request(0);
  provisioned.generated =
      postgres::generate_credentials(kNode, provisioned.provisioning_id, codec::new_uuid_v4());
  provisioned.generated->provisioned = true;
  manager().write_record(provisioned);
  script([](const ReceivedRequest&) {
    return LoopbackServer::answer(200, std::string(kAcknowledged));
  });
  {
    support::WipedBlocks watch;
    EXPECT_EQ(pass(false), "ok");
    const std::vector<ReceivedRequest> completes = requests_to("complete");
    ASSERT_EQ(completes.size(), 1u);
    const std::string& sent = completes[0].body;
    // Without the password in the body, the checks on wiped memory would prove nothing, so the
    // test stops here if it is missing.
    ASSERT_NE(sent.find(provisioned.credentials().password), std::string::npos);
    // One byte more than the text, for the terminating null of the string that held it.
    EXPECT_GE(watch.count(sent.size() + 1), 1u) << "request body";
    EXPECT_EQ(watch.dirty(), 0u);
  }

  const postgres::ProvisionRecord waiting = request(1);
  // A grant outside its window is decoded in full but refused before any statement, so the reply's
  // whole way through memory is covered without a database.
  PgGrant grant = grant_for(waiting, 7200);
  // 21 characters and 979 more make 1000, a length by which its copies can be told from other
  // blocks: 1001 bytes for a string with its terminator, 1000 to 1064 for the parse tree.
  grant.admin_password = "Grant-Admin-Password-" + std::string(979, 'w');
  const std::string reply = grant_reply(grant);
  script([&](const ReceivedRequest& request) {
    if (route_of(request) == "grant") return LoopbackServer::answer(200, reply);
    return LoopbackServer::answer(200, std::string(kAcknowledged));
  });
  // Starts only after the reply has been built, so freed temporaries of building it are not
  // counted.
  support::WipedBlocks watch;
  EXPECT_EQ(pass(false), "ok");
  ASSERT_EQ(requests_to("grant").size(), 1u);
  EXPECT_GE(watch.count(reply.size() + 1), 1u) << "answer buffer";
  // The parsed reply's copy of the password: a block a little larger than the text.
  EXPECT_GE(watch.count(grant.admin_password.size(), grant.admin_password.size() + 64), 1u)
      << "parse tree";
  // The codec's trees that the reply text and then the grant were read through hold the password
  // as a text of exactly its size: both are wiped too.
  EXPECT_GE(watch.count(grant.admin_password.size() + 1), 2u) << "codec trees";
  EXPECT_EQ(watch.dirty(), 0u);
}

}  // namespace

namespace {

// A grant reply refused while or after it is decoded leaves no copy of the administrator password
// in freed memory: cut off after it, with an unknown or a repeated key after it, or a grant whose
// window the provisioning refuses. Each pass ends as it does today.
TEST_F(PostgresProvisioningTest, RefusedGrantRepliesLeaveNoCopyOfThePassword) {
  struct Case {
    std::string name;
    std::string after;  // what follows the password in the grant
    std::int64_t expires_in;
    std::string outcome;  // the pass's; "@" stands for the column the reader reports
    std::string at;       // the reply text up to that column ends with this
    bool provisions;      // the grant was taken and login credentials generated
  };
  // A refusal by the reader is the pass's outcome, while a failure of the provisioning is
  // reported, acknowledged and leaves the pass "ok". Of these rows only the repeated key gets as
  // far as generated credentials.
  const std::vector<Case> cases = {
      {"cut", "", 600, "EOF while parsing an object at line 1 column @", "\"", false},
      {"unknown key", R"(,"extra":1,"admin_database":"postgres"})", 600,
       "unknown field `extra`, expected one of `grant_id`, `provisioning_id`, `endpoint_id`, "
       "`claim_id`, `expires_at`, `admin_user`, `admin_password`, `admin_database`",
       "", false},
      // The reply is read as a JSON value, which keeps one of two repeated keys: the grant is
      // taken, and its provisioning fails at the endpoint, where nothing listens.
      {"repeated key", R"(,"admin_user":"admin","admin_database":"postgres"})", 600, "ok", "",
       true},
      {"outside its window", R"(,"admin_database":"postgres"})", 7200, "ok", "", false},
  };
  int runs = 0;
  for (const Case& c : cases) {
    // Each kind of reply runs with each secret, since a copy may be left behind for one length or
    // escaping and not for another.
    for (const support::EscapedSecret& secret : support::escaped_secrets()) {
      SCOPED_TRACE(c.name + ", " + std::to_string(secret.decoded().size()) + " bytes");
      // A journal of its own, holding this one request.
      manager_.reset();
      // The old manager was dropped just above, so request() opens a new one on this path. Records
      // of earlier turns would otherwise send requests of their own and blur the outcome.
      config_.database = dir_.file("worker-" + std::to_string(++runs) + ".sqlite3");
      const postgres::ProvisionRecord record = request();
      const PgGrant grant = grant_for(record, c.expires_in);
      // Written by hand and not through grant_reply(), because the password has to go out in its
      // escaped form, sent(), and the text has to be cut or extended right after it.
      std::string reply = R"({"grant":{"grant_id":")" + grant.grant_id +
                          R"(","provisioning_id":")" + grant.provisioning_id +
                          R"(","endpoint_id":")" + grant.endpoint_id + R"(","claim_id":")" +
                          grant.claim_id + R"(","expires_at":)" + std::to_string(grant.expires_at) +
                          R"(,"admin_user":"admin","admin_password":")" + secret.sent() + "\"";
      // The cut reply ends with the password's closing quote; the others close the grant and then
      // the outer object.
      if (!c.after.empty()) reply += c.after + R"(,"status":"provisioning"})";
      script([&](const ReceivedRequest& request) {
        if (route_of(request) == "grant") return LoopbackServer::answer(200, reply);
        return LoopbackServer::answer(200, std::string(kAcknowledged));
      });
      std::string expected = c.outcome;
      // Replaces "@" by the column. For the cut reply, `at` is a quote and the last quote is the
      // last character: in a reply of 300 characters rfind gives 299, plus 1 is column 300.
      // Outcomes without "@" stay as they are.
      if (const std::size_t at = expected.find('@'); at != std::string::npos) {
        expected.replace(at, 1, std::to_string(reply.rfind(c.at) + c.at.size()));
      }
      const std::string needle = secret.needle();
      std::size_t sightings = 0;
      std::size_t dirty = 0;
      std::string outcome;
      {
        // Both watches cover only the pass. The counts are read before they end and checked after
        // the block, so that the assertions and the journal read below are not watched.
        support::WipedBlocks wiped;
        support::HeapWatch watch(needle);
        outcome = pass(false);
        sightings = watch.sightings();
        dirty = wiped.dirty();
      }
      // Sightings look for the secret's content and `dirty` counts blocks freed without a wipe, so
      // the two checks back each other up.
      EXPECT_EQ(sightings, 0u);
      EXPECT_EQ(dirty, 0u);
      EXPECT_EQ(outcome, expected);
      // Separates a grant that was refused from one that was taken and failed later, since both
      // can end in "ok".
      EXPECT_EQ(stored(record).generated.has_value(), c.provisions);
    }
  }
}

}  // namespace
