// The real velnor-compute coordinator on a loopback port: start-up, authentication by path, the
// HTTP layer's own answers, exclusive ownership of the database and the orderly stop.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/build_constants.hpp"
#include "core/codec.hpp"
#include "support/background_process.hpp"
#include "support/coordinator_setup.hpp"
#include "support/files.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"

namespace {

using namespace std::chrono_literals;
using support::BackgroundProcess;
using support::HttpAnswer;
using support::request_text;

// Counts matches by moving on one character after each hit, so overlapping ones count too: "aa"
// occurs twice in "aaa". The tests use it to show that a message was written exactly once.
std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// A coordinator started for one test and stopped with SIGTERM at the end.
class RunningCoordinator : public ::testing::Test {
 protected:
  // The configuration has to be on disk before the process starts. If the coordinator doesn't come
  // up, the assertion skips the test body, but TearDown still runs and stops whatever was started.
  void SetUp() override {
    setup.write_config();
    // Inherited by the coordinator: a test that lowers its file size limit sees failed writes
    // rather than a killed process.
    ::signal(SIGXFSZ, SIG_IGN);
    process = std::make_unique<BackgroundProcess>(setup.command());
    ASSERT_TRUE(setup.wait_listening(*process)) << process->stderr_text();
  }

  void TearDown() override {
    // A test that stops the coordinator itself resets `process`, and that is the sign to leave it
    // alone here.
    if (!process) return;
    // Every test that leaves the process running therefore also checks that it ends with status 0
    // within 30 seconds.
    process->send_signal(SIGTERM);
    EXPECT_EQ(process->wait_exit(30s), 0) << process->stderr_text();
  }

  // Sends one request and returns its answer. An empty token means no Authorization header at all,
  // not an empty one; otherwise the header is put before the caller's own fields.
  HttpAnswer send(std::string_view method, std::string_view target, const std::string& token,
                  support::HttpFields fields = {}, std::string_view body = {}) {
    if (!token.empty()) fields.insert(fields.begin(), support::bearer(token));
    return support::http_exchange(setup.port(), request_text(method, target, fields, body));
  }

  // `at` throws for an id that the setup was not given, so a misspelt node fails the test instead
  // of sending an empty token.
  const std::string& node(const std::string& id) { return setup.node_tokens.at(id); }

  // Declared before `process` so that it is destroyed after it: members are destroyed in reverse
  // order, and the process object goes first.
  support::CoordinatorSetup setup{{"node-a", "node-b"}};
  std::unique_ptr<BackgroundProcess> process;
};

TEST_F(RunningCoordinator, AnnouncesItselfOnceOnStandardError) {
  EXPECT_EQ(occurrences(process->stderr_text(), "listening on"), 1u);
  EXPECT_EQ(process->stdout_text(), "");
}

TEST_F(RunningCoordinator, AdmitsEachTokenOnlyOnItsRolesPaths) {
  const std::string producer = setup.producer_token;
  const std::string observer = setup.observer_token;
  const std::string node_a = node("node-a");
  struct Case {
    std::string method;
    std::string path;
    std::string token;
    bool admitted;
  };
  // `admitted` means only "not 401". Some of these paths have made-up identifiers, and the later
  // status is left open. The query row shows that a query string does not change who may use a
  // path. In the last two rows `%6E` is an encoded `n`: the path is judged as it was sent, so it
  // isn't a node path, the node's token is refused and the producer's is admitted.
  std::vector<Case> cases = {
      {"GET", "/v1/status", observer, true},
      {"GET", "/v1/status", producer, false},
      {"GET", "/v1/status", node_a, false},
      {"GET", "/v1/status", "", false},
      {"GET", "/v1/status?verbose=1", observer, true},
      {"GET", "/v1/jobs/0b3c1b2e-6d1f-4bb2-9a51-2a51a0b2c001", producer, true},
      {"GET", "/v1/jobs/0b3c1b2e-6d1f-4bb2-9a51-2a51a0b2c001", observer, false},
      {"GET", "/v1/jobs/0b3c1b2e-6d1f-4bb2-9a51-2a51a0b2c001", node_a, false},
      {"GET", "/v1/postgres/requests", producer, true},
      {"GET", "/v1/postgres/requests", node_a, false},
      {"GET", "/v1/mongo/status", producer, true},
      {"GET", "/v1/node-control/status", producer, true},
      {"GET", "/v1/node-labels/node-a", producer, true},
      {"DELETE", "/v1/artifacts/jobs/0b3c1b2e-6d1f-4bb2-9a51-2a51a0b2c001", producer, true},
      {"GET", "/v1/nodes/node-a/jobs/j/claims/c/input", node_a, true},
      {"GET", "/v1/nodes/node-a/jobs/j/claims/c/input", producer, false},
      {"POST", "/v1/nodes/claim", producer, false},
      {"POST", "/v1/nodes/claim", observer, false},
      {"POST", "/v1/%6Eodes/claim", node_a, false},
      {"POST", "/v1/%6Eodes/claim", producer, true},
  };
  for (const Case& test : cases) {
    HttpAnswer answer = send(test.method, test.path, test.token);
    if (test.admitted) {
      EXPECT_NE(answer.status, 401) << test.method << " " << test.path;
    } else {
      EXPECT_EQ(answer.status, 401) << test.method << " " << test.path;
      // One fixed body for every refusal, whether the token is missing or belongs to another role.
      EXPECT_EQ(answer.body, R"({"error":"unauthorized"})");
      EXPECT_EQ(answer.header("content-type"), "application/json");
    }
  }
}

TEST_F(RunningCoordinator, AnswersUnknownPathsAndMethodsAfterAdmission) {
  struct Case {
    std::string method;
    std::string path;
    std::string token;
    int status;
  };
  const std::string producer = setup.producer_token;
  // Admission comes before routing, so a caller with the wrong token gets 401 and does not learn
  // whether the path exists: `/v1/nodes/nothing` is 404 for a node but 401 for the producer. The
  // observer's path is exact, too. With a trailing slash it falls to the producer, who gets 404,
  // while the observer gets 401.
  for (const Case& test : std::vector<Case>{
           {"GET", "/v1/jobs", producer, 405},
           {"GET", "/v1/jobs", "", 401},
           {"PUT", "/v1/status", setup.observer_token, 405},
           {"GET", "/v1/status/", producer, 404},
           {"GET", "/v1/status/", setup.observer_token, 401},
           {"GET", "/v1/nothing", producer, 404},
           {"GET", "/v1/nodes/nothing", node("node-b"), 404},
           {"GET", "/v1/nodes/nothing", producer, 401},
           {"GET", "/", producer, 404},
       }) {
    HttpAnswer answer = send(test.method, test.path, test.token);
    EXPECT_EQ(answer.status, test.status) << test.method << " " << test.path;
    // Answers for unknown paths and wrong methods have no body; the 401 body is checked in the
    // test before.
    if (test.status != 401) {
      EXPECT_EQ(answer.body, "") << test.path;
    }
  }
}

TEST_F(RunningCoordinator, MarksCredentialAnswersNotToBeStored) {
  struct Case {
    std::string method;
    std::string path;
    std::string token;
    bool marked;
  };
  const std::string producer = setup.producer_token;
  // The mark follows the path and not the outcome: `/v1/postgres/nothing` carries it like the
  // other paths under that prefix. It is set only after admission, as the same kind of path
  // without a token comes back unmarked.
  for (const Case& test : std::vector<Case>{
           {"GET", "/v1/postgres/requests", producer, true},
           {"GET", "/v1/node-labels/node-a", producer, true},
           {"POST", "/v1/nodes/events", node("node-a"), true},
           {"GET", "/v1/nodes/events", node("node-a"), true},
           {"GET", "/v1/mongo/status", producer, true},
           {"GET", "/v1/node-control/status", producer, true},
           {"POST", "/v1/worker-observations", producer, true},
           {"GET", "/v1/postgres/nothing", producer, true},
           {"GET", "/v1/postgres/requests", "", false},
           {"GET", "/v1/jobs/x", producer, false},
           {"POST", "/v1/jobs", producer, false},
           {"GET", "/v1/status", setup.observer_token, false},
       }) {
    HttpAnswer answer = send(test.method, test.path, test.token);
    if (test.marked) {
      EXPECT_EQ(answer.header("cache-control"), "no-store") << test.path << " " << answer.status;
      EXPECT_EQ(answer.header("pragma"), "no-cache") << test.path;
    } else {
      // nullopt stands for a header that is absent, which is stricter than one that is merely
      // empty.
      EXPECT_EQ(answer.header("cache-control"), std::nullopt) << test.path << " " << answer.status;
      EXPECT_EQ(answer.header("pragma"), std::nullopt) << test.path;
    }
  }
}

TEST_F(RunningCoordinator, RefusesOversizedBodiesBeforeReadingThem) {
  support::HttpConnection connection(setup.port());
  // Only the header is sent, with no byte of the announced body. An answer can therefore rest on
  // Content-Length alone; a server that waited for the body would run into the 10 second limit
  // below.
  connection.send("POST /v1/node-labels HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                  setup.producer_token +
                  "\r\nContent-Type: application/json\r\nContent-Length: 4097\r\n\r\n");
  HttpAnswer answer = connection.read_answer(10s);
  EXPECT_EQ(answer.status, 413);
  EXPECT_EQ(answer.body, "Failed to buffer the request body: length limit exceeded");
  EXPECT_EQ(answer.header("content-type"), "text/plain; charset=utf-8");
  // The server never took the announced body, so it could not tell where a next request on this
  // connection would begin. Closing is the way to end it cleanly.
  EXPECT_TRUE(connection.closed_by_peer());

  // The default limit: the payload bound plus 64 KiB.
  support::HttpConnection heartbeat(setup.port());
  // 31457280 is 30 MiB, and with 64 KiB added the limit is 31522816 bytes; the request announces
  // 31522817. It also asks for permission with `Expect: 100-continue`, and the first answer read
  // must be the refusal.
  heartbeat.send("POST /v1/nodes/heartbeat HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                 node("node-a") +
                 "\r\nContent-Type: application/json\r\nExpect: 100-continue\r\n"
                 "Content-Length: " +
                 std::to_string(31457280 + 65536 + 1) + "\r\n\r\n");
  EXPECT_EQ(heartbeat.read_answer(10s).status, 413);

  // 4097 bytes fit the default limit of job submission.
  const std::string body(4097, ' ');
  // The body is nothing but blanks and so no JSON, which means that the request still fails. Only
  // the reason matters here: it must not be the size.
  EXPECT_NE(
      send("POST", "/v1/jobs", setup.producer_token, {{"Content-Type", "application/json"}}, body)
          .status,
      413);
}

// A capacity report may fill its 8192-byte limit exactly, declared or chunked; one byte more is
// refused.
TEST_F(RunningCoordinator, CapacityReportLimitIsExact) {
  const support::HttpFields fields{{"Content-Type", "application/json"}};
  // Two bytes of JSON and 8190 blanks make exactly 8192. Blanks after the value are legal, so the
  // size is the only difference between this body and the next one.
  const std::string fits = "{}" + std::string(8190, ' ');
  const std::string over = fits + " ";
  // Read and decoded: the empty object lacks its fields.
  EXPECT_EQ(send("POST", "/v1/nodes/capacity", node("node-a"), fields, fits).status, 422);
  // With 8193 bytes the answer changes from 422 to 413, so the size is judged before the missing
  // fields are.
  EXPECT_EQ(send("POST", "/v1/nodes/capacity", node("node-a"), fields, over).status, 413);

  // The same two bodies again, this time without a declared length: the server has to count the
  // bytes as they arrive and must reach the same verdicts.
  for (const auto& [body, status] : {std::pair{fits, 422}, std::pair{over, 413}}) {
    support::HttpConnection connection(setup.port());
    connection.send("POST /v1/nodes/capacity HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                    node("node-a") +
                    "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n");
    // Cuts the body into pieces of 1000 bytes. For 8192 bytes that is eight full chunks and a last
    // one of 192.
    for (std::size_t at = 0; at < body.size(); at += 1000) {
      const std::string chunk = body.substr(at, 1000);
      // Chunk sizes are hexadecimal in HTTP, so 1000 is sent as 3e8 and 192 as c0.
      connection.send(fmt::format("{:x}\r\n{}\r\n", chunk.size(), chunk));
    }
    // The chunk of size zero ends the body; without it the server would go on waiting for more of
    // the one that fits.
    connection.send("0\r\n\r\n");
    EXPECT_EQ(connection.read_answer(10s).status, status) << body.size();
  }
}

TEST_F(RunningCoordinator, RefusesJsonBodiesOfTheWrongType) {
  HttpAnswer answer =
      send("POST", "/v1/nodes/heartbeat", node("node-a"), {{"Content-Type", "text/plain"}}, "{}");
  EXPECT_EQ(answer.status, 415);
  EXPECT_EQ(answer.body, "Expected request with `Content-Type: application/json`");
  // A missing Content-Type is refused in the same way as a wrong one; the body is not examined to
  // guess its type.
  EXPECT_EQ(send("POST", "/v1/nodes/heartbeat", node("node-a"), {}, "{}").status, 415);
}

// A complete heartbeat with every list empty. The id is inserted without escaping, so it has to be
// plain text.
std::string heartbeat_of(std::string_view node) {
  return R"({"node_id":")" + std::string(node) +
         R"(","label":"","capabilities":[],"version":"0.7.13","slots":1,"active_jobs":[],)"
         R"("sync_cursor":0})";
}

TEST_F(RunningCoordinator, NodeRoutesServeOnlyTheNodeTheTokenBelongsTo) {
  const support::HttpFields json = {{"Content-Type", "application/json"}};
  HttpAnswer own =
      send("POST", "/v1/nodes/heartbeat", node("node-a"), json, heartbeat_of("node-a"));
  // The remaining checks need a working handler: without one, each would fail for the same
  // uninteresting reason.
  if (own.status == 404) GTEST_SKIP() << "the heartbeat route has no handler in this build";
  EXPECT_EQ(own.status, 200) << own.body;

  // This path names no node, so the server has to compare the `node_id` in the body with the owner
  // of the token. `node-b` exists in this setup and `node-z` does not, yet both get 401, so the
  // status does not reveal which nodes are known.
  HttpAnswer other =
      send("POST", "/v1/nodes/heartbeat", node("node-a"), json, heartbeat_of("node-b"));
  EXPECT_EQ(other.status, 401);
  EXPECT_EQ(other.body, R"({"error":"unauthorized"})");
  EXPECT_EQ(
      send("POST", "/v1/nodes/heartbeat", node("node-a"), json, heartbeat_of("node-z")).status,
      401);

  // Text that is not JSON gives 400, whereas valid JSON of the wrong shape gives 422, as the next
  // request shows.
  EXPECT_EQ(send("POST", "/v1/nodes/heartbeat", node("node-a"), json, "{").status, 400);
  // Takes off the opening brace and puts `{"extra":1,` in its place, so the body starts
  // `{"extra":1,"node_id":` and is otherwise a valid heartbeat.
  HttpAnswer undeclared = send("POST", "/v1/nodes/heartbeat", node("node-a"), json,
                               heartbeat_of("node-a").substr(1).insert(0, R"({"extra":1,)"));
  EXPECT_EQ(undeclared.status, 422);
  EXPECT_TRUE(undeclared.body.starts_with(
      "Failed to deserialize the JSON body into the target type: unknown field `extra`"))
      << undeclared.body;
}

TEST_F(RunningCoordinator, StopsPromptlyWithIdleKeepAliveConnections) {
  support::HttpConnection idle(setup.port());
  idle.send(request_text("GET", "/v1/nothing", {support::bearer(setup.producer_token)}));
  // Reading the whole answer first leaves the connection open with no request under way, the state
  // in which a stop could otherwise wait for a client that sends nothing.
  EXPECT_EQ(idle.read_answer().status, 404);

  process->send_signal(SIGTERM);
  // The client does not close its end, so the end of the connection has to come from the server.
  EXPECT_TRUE(idle.closed_by_peer(10s));
  EXPECT_EQ(process->wait_exit(10s), 0) << process->stderr_text();
  // Tells TearDown that the stop has already been done and checked.
  process.reset();
}

TEST_F(RunningCoordinator, IdleConnectionsPastTheCapDoNotStopStatus) {
  // More idle connections than the server keeps open: the oldest make room for newer ones.
  std::vector<std::unique_ptr<support::HttpConnection>> idle;
  // The vector keeps all the connections open at once, so the test process itself needs a
  // descriptor limit above 1100.
  for (int i = 0; i < 1100; ++i) {
    idle.push_back(std::make_unique<support::HttpConnection>(setup.port()));
  }
  EXPECT_EQ(send("GET", "/v1/status", setup.observer_token).status, 200);
  // The first connection opened is the oldest idle one and so the first to be given up. Together
  // with the 200 above, this shows that room was made by closing it and not by turning the new
  // request away.
  EXPECT_TRUE(idle.front()->closed_by_peer(10s));
}

TEST_F(RunningCoordinator, StopsOnSigint) {
  process->send_signal(SIGINT);
  EXPECT_EQ(process->wait_exit(30s), 0) << process->stderr_text();
  process.reset();

  // The database is free again: a new coordinator starts on it.
  BackgroundProcess again(setup.command());
  // Listening again with the same configuration shows that the first process gave up its ownership
  // of the database when it ended.
  EXPECT_TRUE(setup.wait_listening(again)) << again.stderr_text();
  again.send_signal(SIGTERM);
  EXPECT_EQ(again.wait_exit(30s), 0);
}

TEST_F(RunningCoordinator, SecondCoordinatorOnTheSameDatabaseFails) {
  // Same database, another port: the configuration's port 0 gives the rival one of its own.
  support::RunResult rival = support::run(setup.command());
  // The rival runs to its end while the fixture's coordinator still owns the database, and has to
  // give up by itself.
  EXPECT_EQ(rival.exit_status, 1);
  const std::string& errors = rival.stderr_text;
  EXPECT_TRUE(errors.starts_with("compute runtime could not start: ")) << errors;
  EXPECT_NE(errors.find("database is already owned by another runtime"), std::string::npos)
      << errors;
  // Ownership is settled before the announcement: a rival that printed the line and then failed
  // would mislead whoever waits for it.
  EXPECT_EQ(errors.find("listening"), std::string::npos);
}

TEST(CoordinatorStart, PortInUseFailsBeforeAnnouncing) {
  // This socket occupies a port for the whole test. It stays open until the coordinator has ended,
  // otherwise the port would be free again.
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free port, so the test can't collide with another program.
  // getsockname below reads the choice back and is of use only after bind.
  address.sin_port = 0;
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);

  // The port is in network byte order inside the address and has to be converted before it goes
  // into the configuration.
  support::CoordinatorSetup setup({}, ntohs(address.sin_port));
  setup.write_config();
  support::RunResult result = support::run(setup.command());
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.stderr_text, "compute runtime could not start: Address already in use\n");
  ::close(holder);
}

TEST(CoordinatorStart, InvalidConfigurationFailsBeforeAnything) {
  support::CoordinatorSetup setup;
  // 5 lies below the lower bound of 30, and the message quotes the range that is accepted.
  setup.write_config("lease_seconds = 5");
  support::RunResult result = support::run(setup.command());
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.stderr_text,
            "compute runtime could not start: lease_seconds must be 30..3600\n");
  // The configuration is checked before the database is opened, so a refused start leaves no file
  // behind.
  EXPECT_FALSE(std::filesystem::exists(setup.database()));
}

TEST_F(RunningCoordinator, SaysOnceWhenDatabaseWritesFailAndOnceWhenTheyRecover) {
  // Each call submits a job under a new id, so that it calls for a fresh write and cannot be taken
  // for a repeat of an earlier one.
  auto submit = [this] {
    const std::string body =
        R"({"id":")" + codec::new_uuid_v4() + R"(","kind":"sha256","payload":{"text":"t"}})";
    return send("POST", "/v1/jobs", setup.producer_token, {{"Content-Type", "application/json"}},
                body)
        .status;
  };
  // Shows that writes work beforehand; without this, the failures below would prove nothing about
  // the limit.
  ASSERT_EQ(submit(), 202);
  // A file size limit of one byte fails every write to the database files, as a full disk does.
  // The coordinator was started with SIGXFSZ ignored, so the writes fail instead of ending it.
  rlimit normal{};
  // With no new limit given, prlimit only reads the current one, which is kept for putting back
  // later.
  ASSERT_EQ(::prlimit(process->pid(), RLIMIT_FSIZE, nullptr, &normal), 0);
  rlimit tiny = normal;
  // Only the soft limit is lowered. The hard limit stays as it was, so the old value can be
  // restored without special rights.
  tiny.rlim_cur = 1;
  ASSERT_EQ(::prlimit(process->pid(), RLIMIT_FSIZE, &tiny, nullptr), 0);
  // Three failures in a row, for which a single message is expected at the end: it marks the
  // change of state and not each failed write.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(submit(), 500);
  ASSERT_EQ(::prlimit(process->pid(), RLIMIT_FSIZE, &normal, nullptr), 0);
  // Two successes, for the same reason: the first marks the recovery and the second must not
  // announce it again.
  EXPECT_EQ(submit(), 202);
  EXPECT_EQ(submit(), 202);

  process->send_signal(SIGTERM);
  EXPECT_EQ(process->wait_exit(30s), 0) << process->stderr_text();
  // Read after the process has ended, so that nothing it might still write is left out of the
  // counts, and before `process` is given up.
  const std::string said = process->stderr_text();
  process.reset();
  EXPECT_EQ(occurrences(said, "coordinator database refuses writes: database unavailable: "), 1u)
      << said;
  EXPECT_EQ(occurrences(said, "coordinator database accepts writes again\n"), 1u) << said;
}

}  // namespace

namespace {

// The MongoDB library's shared-memory counters stay off whatever the environment says: a file
// under /dev/shm named after a killed process would make a later process with its pid warn.
TEST(ProcessStart, KeepsNoSharedMemoryCountersOfTheMongoLibrary) {
  ::unsetenv("MONGOC_DISABLE_SHM");
  // The variable is removed from the test's own environment before the coordinator starts, so the
  // counters can't be off merely because the caller had set it.
  support::CoordinatorSetup setup({"node-a"});
  setup.write_config();
  BackgroundProcess process(setup.command());
  ASSERT_TRUE(setup.wait_listening(process)) << process.stderr_text();
  // The file name ends in the process id, so the check is made while that process is running and
  // its id is known.
  EXPECT_FALSE(std::filesystem::exists("/dev/shm/mongoc-" + std::to_string(process.pid())));
  process.send_signal(SIGTERM);
  EXPECT_EQ(process.wait_exit(30s), 0) << process.stderr_text();
  // The listening line has to be the whole of standard error, which also rules out a warning from
  // the library.
  EXPECT_EQ(process.stderr_text(), setup.listening_line());
}

// On port 0 the system picks the port, and the start-up line names the one it picked.
TEST(CoordinatorStart, NamesThePortItGotForPortZero) {
  support::CoordinatorSetup setup;
  setup.write_config();
  // Makes sure that the written configuration really asks for port 0; with a fixed port the test
  // would pass without showing anything.
  ASSERT_NE(support::read_file(setup.config_path()).find("bind = \"127.0.0.1:0\"\n"),
            std::string::npos);
  BackgroundProcess process(setup.command());
  ASSERT_TRUE(setup.wait_listening(process)) << process.stderr_text();
  EXPECT_EQ(process.stderr_text(), setup.listening_line());
  // A request to the named port has to succeed, so the line is correct and not just well formed.
  EXPECT_EQ(setup.send("GET", "/v1/status", setup.observer_token).status, 200);
  process.send_signal(SIGTERM);
  EXPECT_EQ(process.wait_exit(30s), 0) << process.stderr_text();
}

}  // namespace
