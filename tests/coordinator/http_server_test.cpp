// The HTTP server in this process, with test handlers plugged into the real route table.
#include "coordinator/http_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "coordinator/coordinator_top.hpp"
#include "coordinator/router.hpp"
#include "core/runtime.hpp"
#include "core/sqlite.hpp"
#include "support/coordinator_setup.hpp"
#include "support/files.hpp"
#include "support/http_client.hpp"

namespace {

using namespace std::chrono_literals;
using coordinator::BodyReader;
using coordinator::Coordinator;
using coordinator::Request;
using coordinator::Response;
using coordinator::RouteId;
using coordinator::Router;
using support::HttpConnection;
using support::request_text;

struct LabelRecord {
  std::string label;
};
BOOST_DESCRIBE_STRUCT(LabelRecord, (), (label))

// Lets handlers wait until the test opens the gate, and counts who is inside.
class Gate {
 public:
  void pass() {
    std::unique_lock lock(mutex_);
    ++inside_;
    most_ = std::max(most_, inside_);
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_ > 0; });
    --open_;
    --inside_;
    changed_.notify_all();
  }
  // Lets `count` waiting handlers go on.
  void release(int count) {
    std::lock_guard lock(mutex_);
    open_ += count;
    changed_.notify_all();
  }
  // Lets every handler go on, now and later: no handler may outlive a test on the gate.
  void open_for_good() { release(1 << 20); }
  bool wait_inside(int count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return inside_ >= count; });
  }
  int most() {
    std::lock_guard lock(mutex_);
    return most_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int inside_ = 0;
  int most_ = 0;
  int open_ = 0;
};

class HttpServerTest : public ::testing::Test {
 protected:
  HttpServerTest()
      // The production sizes: the permits' promise depends on the blocking pool's size.
      : runtime(runtime::kIoThreads, runtime::kBlockingThreads),
        setup({"node-a"}),
        state(Coordinator::open(setup.record())),
        router(coordinator::router(state)) {}

  ~HttpServerTest() override {
    // A test that failed early may leave a handler waiting; the runtime joins it below.
    gate.open_for_good();
    if (server) {
      server->stop();
      served.wait();
    }
  }

  void start(std::chrono::milliseconds grace = coordinator::HttpServer::kShutdownGrace) {
    coordinator::ServerOptions options;
    options.grace = grace;
    start_with(options);
  }

  void start_with(const coordinator::ServerOptions& options) {
    config::SocketAddress address = *config::SocketAddress::parse("127.0.0.1:0");
    server =
        std::make_unique<coordinator::HttpServer>(runtime.executor(), address, router, options);
    port = server->port();
    served = boost::asio::co_spawn(runtime.executor(), server->serve(), boost::asio::use_future);
  }

  std::string post_label(std::string_view body, const support::HttpFields& extra = {}) {
    support::HttpFields fields = {support::bearer(setup.producer_token),
                                  {"Content-Type", "application/json"}};
    fields.insert(fields.end(), extra.begin(), extra.end());
    return request_text("POST", "/v1/node-labels", fields, body);
  }

  void handle_labels() {
    router.handle_json<LabelRecord>(RouteId::kSetNodeLabel,
                                    [](const Coordinator&, Request&, LabelRecord&& record) {
                                      return Response::json(200, "\"" + record.label + "\"");
                                    });
  }

  // Declared first so that it outlives the runtime's threads, which may still run a handler on it.
  Gate gate;
  runtime::Runtime runtime;
  support::CoordinatorSetup setup;
  Coordinator state;
  Router router;
  std::unique_ptr<coordinator::HttpServer> server;
  std::future<void> served;
  std::uint16_t port = 0;
};

TEST_F(HttpServerTest, ARouteRunsFourHandlersAtOnceTheRestWait) {
  router.handle(RouteId::kReadJob, [this](const Coordinator&, Request&) {
    gate.pass();
    return Response::json(200, "{}");
  });
  router.handle(RouteId::kStatus,
                [](const Coordinator&, Request&) { return Response::json(200, "{}"); });
  handle_labels();
  start();

  std::vector<std::future<int>> answers;
  for (int i = 0; i < 9; ++i) {
    answers.push_back(std::async(std::launch::async, [&, i] {
      return support::http_exchange(port, request_text("GET", "/v1/jobs/" + std::to_string(i),
                                                       {support::bearer(setup.producer_token)}))
          .status;
    }));
  }
  constexpr int kAtOnce = static_cast<int>(coordinator::HttpServer::kHandlersPerRoute);
  ASSERT_TRUE(gate.wait_inside(kAtOnce, 10s));
  EXPECT_FALSE(gate.wait_inside(kAtOnce + 1, 300ms)) << "a fifth handler ran beside the first four";
  // Another route has its own permits, and the held handlers leave it slots and threads.
  EXPECT_EQ(support::http_exchange(
                port, request_text("GET", "/v1/status", {support::bearer(setup.observer_token)}))
                .status,
            200);
  EXPECT_EQ(support::http_exchange(port, post_label("{\"label\":\"free\"}")).status, 200);

  gate.release(1);
  ASSERT_TRUE(gate.wait_inside(kAtOnce, 10s));
  gate.release(8);
  for (auto& answer : answers) EXPECT_EQ(answer.get(), 200);
  EXPECT_EQ(gate.most(), kAtOnce);
}

TEST_F(HttpServerTest, StagedWritesWaitForTheirGroupWithoutHoldingHandlerSlots) {
  // Each request stages a write that records its id; its answer is built once the group is done.
  router.handle_json<LabelRecord>(
      RouteId::kSetNodeLabel, [](const Coordinator&, Request&, LabelRecord&& record) {
        return coordinator::Staged(coordinator::stage([label = record.label](sqlite::Database& db) {
          db.execute("INSERT INTO node_labels(node_id,label,revision) VALUES(?1,'x',1)", label);
          return Response::json(200, "\"" + label + "\"");
        }));
      });
  router.handle(RouteId::kStatus,
                [](const Coordinator&, Request&) { return Response::json(200, "{}"); });
  start();

  // While the test holds the database no group can commit: every staged write waits.
  constexpr std::size_t kWriters = coordinator::kPermitsPerGroup;
  static_assert(kWriters > coordinator::HttpServer::kHandlersInFlight);
  std::vector<std::future<support::HttpAnswer>> answers;
  const std::uint64_t groups_before = state.write_groups();
  std::promise<void> let_go;
  std::future<void> holding = std::async(std::launch::async, [&] {
    state.db([&](sqlite::Database&) {
      for (std::size_t i = 0; i < kWriters; ++i) {
        answers.push_back(std::async(std::launch::async, [&, i] {
          return support::http_exchange(port,
                                        post_label("{\"label\":\"n" + std::to_string(i) + "\"}"));
        }));
      }
      let_go.get_future().wait();
    });
  });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (state.writes_waiting() < kWriters && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  // More writers wait than there are handler slots, and other routes still run.
  EXPECT_EQ(state.writes_waiting(), kWriters);
  EXPECT_EQ(support::http_exchange(
                port, request_text("GET", "/v1/status", {support::bearer(setup.observer_token)}))
                .status,
            200);
  let_go.set_value();
  holding.get();
  for (std::size_t i = 0; i < answers.size(); ++i) {
    const support::HttpAnswer answer = answers[i].get();
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "\"n" + std::to_string(i) + "\"");
  }
  // Waiting together, they shared one commit.
  EXPECT_EQ(state.write_groups(), groups_before + 1);
  EXPECT_EQ(state.db([](sqlite::Database& db) {
    return *db.query_value<std::int64_t>("SELECT COUNT(*) FROM node_labels");
  }),
            static_cast<std::int64_t>(kWriters));
}

TEST_F(HttpServerTest, OversizedJsonBodyIsRefusedBeforeItIsSent) {
  handle_labels();
  start();
  for (bool expect_continue : {false, true}) {
    HttpConnection connection(port);
    support::HttpFields fields = {support::bearer(setup.producer_token),
                                  {"Content-Type", "application/json"},
                                  {"Content-Length", "4097"}};
    if (expect_continue) fields.emplace_back("Expect", "100-continue");
    // Only the header goes out; the answer must come without the body.
    std::string head = "POST /v1/node-labels HTTP/1.1\r\nHost: x\r\n";
    for (const auto& [name, value] : fields) head += name + ": " + value + "\r\n";
    connection.send(head + "\r\n");
    support::HttpAnswer answer = connection.read_answer(5s);
    EXPECT_EQ(answer.status, 413);
    EXPECT_EQ(answer.body, "Failed to buffer the request body: length limit exceeded");
    EXPECT_EQ(answer.header("cache-control"), "no-store");
    EXPECT_TRUE(connection.closed_by_peer());
  }
  // 4096 bytes are within the limit.
  std::string label(4096 - 12, 'x');
  EXPECT_EQ(support::http_exchange(port, post_label(R"({"label":")" + label + "\"}")).status, 200);
}

TEST_F(HttpServerTest, ChunkedBodyOverTheLimitIsRefused) {
  handle_labels();
  start();
  HttpConnection connection(port);
  std::string chunk(4097, 'x');
  std::string request = "POST /v1/node-labels HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                        setup.producer_token +
                        "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  char size[16];
  std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
  request += size + chunk + "\r\n0\r\n\r\n";
  connection.send(request);
  support::HttpAnswer answer = connection.read_answer();
  EXPECT_EQ(answer.status, 413);
}

// Chunk framing as the server answers it: sizes in any case and with leading zeros, extensions
// and trailers are read; bad sizes and framing, a body cut short and one over the limit (4096
// bytes) are refused with the reader's words.
// `count` trailer fields of `size` bytes each, their CRLF included.
std::string trailer_fields(int count, std::size_t size) {
  std::string fields;
  for (int i = 0; i < count; ++i) fields += "X-F: " + std::string(size - 7, 'v') + "\r\n";
  return fields;
}

TEST_F(HttpServerTest, ChunkFramingAnswers) {
  handle_labels();
  start();
  const std::string refused = "Failed to buffer the request body: ";
  const std::string too_large = "Failed to buffer the request body: length limit exceeded";
  const std::string long_label = "{\"label\":\"" + std::string(4096 - 12, 'y') + "\"}";
  struct Case {
    std::string name;
    std::string chunks;  // what follows the head
    bool cut;            // the client ends its side after `chunks`
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"one chunk", "d\r\n{\"label\":\"x\"}\r\n0\r\n\r\n", false, 200, "\"x\""},
      {"upper-case size", "D\r\n{\"label\":\"x\"}\r\n0\r\n\r\n", false, 200, "\"x\""},
      {"leading zeros", "000d\r\n{\"label\":\"x\"}\r\n00\r\n\r\n", false, 200, "\"x\""},
      {"one-byte chunks",
       "1\r\n{\r\n1\r\n\"\r\n1\r\nl\r\n1\r\na\r\n1\r\nb\r\n1\r\ne\r\n1\r\nl\r\n1\r\n\"\r\n"
       "1\r\n:\r\n1\r\n\"\r\n1\r\nx\r\n1\r\n\"\r\n1\r\n}\r\n0\r\n\r\n",
       false, 200, "\"x\""},
      {"empty chunks between", "3\r\n{\"l\r\n0\r\n", true, 400, refused + "partial message"},
      {"extensions", "d;a=b;c\r\n{\"label\":\"x\"}\r\n0;last=\"q u\"\r\n\r\n", false, 200, "\"x\""},
      {"extension without a name", "d;\r\n{\"label\":\"x\"}\r\n0\r\n\r\n", false, 400,
       refused + "bad chunk extension"},
      {"trailer", "d\r\n{\"label\":\"x\"}\r\n0\r\nX-Sum: 1\r\n\r\n", false, 200, "\"x\""},
      {"bad trailer", "d\r\n{\"label\":\"x\"}\r\n0\r\nX-Sum 1\r\n\r\n", false, 400,
       refused + "bad field"},
      {"size not hex", "g\r\n{\"label\":\"x\"}\r\n0\r\n\r\n", false, 400, refused + "bad chunk"},
      {"no size", "\r\n{\"label\":\"x\"}\r\n0\r\n\r\n", false, 400, refused + "bad chunk"},
      {"space after size", "d \r\n{\"label\":\"x\"}\r\n0\r\n\r\n", false, 400,
       refused + "bad chunk extension"},
      {"size overflows", "10000000000000000\r\nx\r\n0\r\n\r\n", false, 400, refused + "bad chunk"},
      // A size line is read up to its CRLF: without one the body waits for more.
      {"bare LF", "d\n{\"label\":\"x\"}\n0\n\n", true, 400, refused + "partial message"},
      {"data longer than its size", "c\r\n{\"label\":\"x\"}\r\n0\r\n\r\n", false, 400,
       refused + "bad chunk"},
      {"no CRLF after data", "d\r\n{\"label\":\"x\"}0\r\n\r\n", false, 400, refused + "bad chunk"},
      {"cut in a size", "d", true, 400, refused + "partial message"},
      {"cut in the data", "d\r\n{\"lab", true, 400, refused + "partial message"},
      {"cut before the last chunk", "d\r\n{\"label\":\"x\"}\r\n", true, 400,
       refused + "partial message"},
      {"cut before the last CRLF", "d\r\n{\"label\":\"x\"}\r\n0\r\n", true, 400,
       refused + "partial message"},
      {"no body", "0\r\n\r\n", false, 400,
       "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0"},
      {"exactly the limit", "1000\r\n" + long_label + "\r\n0\r\n\r\n", false, 200,
       "\"" + std::string(4096 - 12, 'y') + "\""},
      {"one chunk over the limit", "1001\r\n" + long_label + " \r\n0\r\n\r\n", false, 413,
       too_large},
      {"chunks over the limit together",
       "800\r\n" + long_label.substr(0, 2048) + "\r\n801\r\n" + long_label.substr(2048) +
           " \r\n0\r\n\r\n",
       false, 413, too_large},
      {"a size over the limit, its data never sent", "100000\r\n{", false, 413, too_large},
      // A chunk's line and the trailer section are held to the head's allowance: each is refused
      // once it cannot end within it, without waiting for its end.
      {"an extension without end", "1;a=" + std::string(4 * 16384, 'b'), false, 400,
       refused + "chunk line limit exceeded"},
      {"a chunk size of leading zeros", std::string(4 * 16384, '0'), false, 400,
       refused + "chunk line limit exceeded"},
      {"a trailer without end",
       "d\r\n{\"label\":\"x\"}\r\n0\r\nX-T: " + std::string(4 * 16384, 'b'), false, 400,
       refused + "trailer limit exceeded"},
      {"a trailer field of 64 KiB",
       "d\r\n{\"label\":\"x\"}\r\n0\r\nX-T: " + std::string(65536, 'b') + "\r\n\r\n", false, 400,
       refused + "trailer limit exceeded"},
      {"many trailer fields", "d\r\n{\"label\":\"x\"}\r\n0\r\n" + trailer_fields(64, 1000), false,
       400, refused + "trailer limit exceeded"},
      {"a trailer section within the allowance",
       "d\r\n{\"label\":\"x\"}\r\n0\r\n" + trailer_fields(16, 1022) + "\r\n", false, 200, "\"x\""},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    HttpConnection connection(port);
    connection.send("POST /v1/node-labels HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                    setup.producer_token +
                    "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" +
                    test.chunks);
    if (test.cut) connection.finish_sending();
    try {
      support::HttpAnswer answer = connection.read_answer(5s);
      EXPECT_EQ(answer.status, test.status);
      EXPECT_EQ(answer.body, test.body);
    } catch (const std::runtime_error& error) {
      ADD_FAILURE() << error.what();
    }
  }
}

TEST_F(HttpServerTest, ContinuesOnlyWhenTheBodyIsWanted) {
  handle_labels();
  start();
  HttpConnection connection(port);
  const std::string body = R"({"label":"ok"})";
  connection.send("POST /v1/node-labels HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                  setup.producer_token +
                  "\r\nContent-Type: application/json\r\nExpect: 100-continue\r\n"
                  "Content-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n");
  EXPECT_EQ(connection.read_answer().status, 100);
  connection.send(body);
  support::HttpAnswer answer = connection.read_answer();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "\"ok\"");
  // The connection stays open for the next request.
  connection.send(post_label(R"({"label":"again"})"));
  EXPECT_EQ(connection.read_answer().body, "\"again\"");
}

TEST_F(HttpServerTest, JsonRejectionsOverTheWire) {
  handle_labels();
  start();
  struct Case {
    std::string content_type;
    std::string body;
    int status;
    std::string prefix;
  };
  for (const Case& test : std::vector<Case>{
           {"text/plain", R"({"label":"a"})", 415,
            "Expected request with `Content-Type: application/json`"},
           {"application/json", "{", 400, "Failed to parse the request body as JSON: "},
           {"application/json", R"({"label":"a","x":1})", 422,
            "Failed to deserialize the JSON body into the target type: "}}) {
    support::HttpAnswer answer = support::http_exchange(
        port,
        request_text("POST", "/v1/node-labels",
                     {support::bearer(setup.producer_token), {"Content-Type", test.content_type}},
                     test.body));
    EXPECT_EQ(answer.status, test.status) << test.body;
    EXPECT_TRUE(answer.body.starts_with(test.prefix)) << answer.body;
    EXPECT_EQ(answer.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(answer.header("cache-control"), "no-store");
    EXPECT_EQ(answer.header("pragma"), "no-cache");
  }
}

TEST_F(HttpServerTest, StreamingRouteReadsTheBodyAsItArrives) {
  router.handle_stream(
      RouteId::kPutInput,
      [](const Coordinator&, Request& request,
         BodyReader& body) -> boost::asio::awaitable<Response> {
        std::vector<std::byte> buffer(1000);
        std::uint64_t total = 0;
        try {
          for (;;) {
            std::size_t got = co_await body.read_some(buffer);
            if (got == 0) break;
            total += got;
          }
        } catch (const coordinator::BodyError& error) {
          co_return Response::text(
              error.failure() == coordinator::BodyFailure::kTooLarge ? 413 : 400, error.what());
        }
        co_return Response::text(200, request.params[0] + ":" + std::to_string(total) + ":" +
                                          std::to_string(body.declared_length().value_or(0)));
      });
  start();
  const std::string body(300000, 'b');
  support::HttpAnswer answer =
      support::http_exchange(port, request_text("PUT", "/v1/artifacts/inputs/job-1",
                                                {support::bearer(setup.producer_token)}, body));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "job-1:300000:300000");

  HttpConnection chunked(port);
  chunked.send("PUT /v1/artifacts/inputs/j2 HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
               setup.producer_token +
               "\r\nTransfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(chunked.read_answer().status, 100);
  chunked.send("5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
  EXPECT_EQ(chunked.read_answer().body, "j2:11:0");
}

TEST_F(HttpServerTest, AnswersWithFileBodies) {
  const std::filesystem::path file = setup.directory().file("answer.bin");
  std::string content(700000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  support::write_private_file(file, content);
  router.handle(RouteId::kGetOutput, [&file, &content](const Coordinator&, Request&) {
    Response response;
    response.headers.add("Content-Type", "video/mp4");
    response.file = std::make_shared<coordinator::FileBody>();
    response.file->file = security::private_file(file);
    response.file->size = content.size();
    return response;
  });
  start();
  HttpConnection connection(port);
  for (int round = 0; round < 2; ++round) {
    connection.send(
        request_text("GET", "/v1/artifacts/outputs/j", {support::bearer(setup.producer_token)}));
    support::HttpAnswer answer = connection.read_answer();
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.header("content-length"), std::to_string(content.size()));
    EXPECT_TRUE(answer.body == content);
  }
}

TEST_F(HttpServerTest, MalformedRequestsAreRefused) {
  start();
  HttpConnection garbage(port);
  garbage.send("NOT HTTP AT ALL\r\n\r\n");
  EXPECT_EQ(garbage.read_answer().status, 400);
  EXPECT_TRUE(garbage.closed_by_peer());

  HttpConnection huge(port);
  huge.send("GET /v1/status HTTP/1.1\r\nHost: x\r\nX-Filler: " + std::string(20000, 'f') +
            "\r\n\r\n");
  EXPECT_EQ(huge.read_answer().status, 431);
}

TEST_F(HttpServerTest, StopClosesIdleConnectionsAndFinishesRequestsInFlight) {
  router.handle(RouteId::kReadJob, [this](const Coordinator&, Request&) {
    gate.pass();
    return Response::json(200, "{\"done\":true}");
  });
  start();
  HttpConnection idle(port);
  idle.send(request_text("GET", "/v1/nothing", {support::bearer(setup.producer_token)}));
  EXPECT_EQ(idle.read_answer().status, 404);

  HttpConnection busy(port);
  busy.send(request_text("GET", "/v1/jobs/slow", {support::bearer(setup.producer_token)}));
  ASSERT_TRUE(gate.wait_inside(1, 10s));

  server->stop();
  EXPECT_TRUE(idle.closed_by_peer());
  // New connections are no longer served.
  try {
    HttpConnection late(port);
    late.send(request_text("GET", "/v1/nothing", {support::bearer(setup.producer_token)}));
    EXPECT_TRUE(late.closed_by_peer());
  } catch (const std::runtime_error&) {
  }
  gate.release(1);
  support::HttpAnswer answer = busy.read_answer();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.header("connection"), "close");
  EXPECT_TRUE(busy.closed_by_peer());
  EXPECT_EQ(served.wait_for(10s), std::future_status::ready);
  served.get();
  server.reset();
}

TEST_F(HttpServerTest, StopGivesRequestsInFlightABoundedTime) {
  router.handle(RouteId::kReadJob, [this](const Coordinator&, Request&) {
    gate.pass();
    return Response::json(200, "{}");
  });
  start(200ms);
  HttpConnection stuck(port);
  stuck.send(request_text("GET", "/v1/jobs/stuck", {support::bearer(setup.producer_token)}));
  ASSERT_TRUE(gate.wait_inside(1, 10s));
  // A client that sent only part of its next request is closed at once.
  HttpConnection slow(port);
  slow.send("GET /v1/status HTTP/1.1\r\nHost");

  server->stop();
  EXPECT_TRUE(slow.closed_by_peer(10s));
  // The grace period ends: the stuck request's connection is closed, and serving ends, while its
  // handler still runs.
  EXPECT_TRUE(stuck.closed_by_peer(10s));
  const bool ended = served.wait_for(10s) == std::future_status::ready;
  EXPECT_TRUE(ended) << "serving went on past the grace period";
  if (!ended) {
    // Let the handler go first, so that the failure is reported instead of waited on for ever.
    gate.release(1);
    served.wait();
  }
  served.get();
  server.reset();
}

// Once the first grace period has run out, serving waits for the last connection in one of two
// ways: it finds the connection already gone as the second wait begins, or the connection's end
// wakes the second wait while it is pending. Each row ends the held connection so that serving
// takes one of them; in neither may it wait out the second period.
TEST_F(HttpServerTest, AConnectionEndingAsTheGracePeriodRunsOutEndsTheStopAtOnce) {
  enum class Ends { kBeforeTheSecondWait, kWhileTheSecondWaitIsPending };
  struct Row {
    std::string name;
    Ends ends;
  };
  const std::vector<Row> rows = {
      {"before the second wait begins", Ends::kBeforeTheSecondWait},
      {"while the second wait is pending", Ends::kWhileTheSecondWaitIsPending},
  };
  // A handler held at the gate keeps its connection open after the first period, when every
  // socket has been closed: the connection ends only once the row lets the handler go.
  router.handle(RouteId::kReadJob, [this](const Coordinator&, Request&) {
    gate.pass();
    return Response::json(200, "{}");
  });
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::atomic<bool> second_began{false};
    std::atomic<bool> second_ran_out{false};
    coordinator::ServerOptions options;
    options.grace_timer = [&](int period) -> boost::asio::awaitable<void> {
      // The first period runs out at once; the second only long after the connection is gone.
      if (period == 1) co_return;
      second_began = true;
      if (row.ends == Ends::kWhileTheSecondWaitIsPending) gate.release(1);
      co_await runtime::wait_for(10s);
      second_ran_out = true;
    };
    options.after_first_grace = [&]() -> boost::asio::awaitable<void> {
      if (row.ends != Ends::kBeforeTheSecondWait) co_return;
      gate.release(1);
      while (server->open_connections() != 0) co_await runtime::wait_for(1ms);
    };
    start_with(options);
    HttpConnection held(port);
    held.send(request_text("GET", "/v1/jobs/held", {support::bearer(setup.producer_token)}));
    ASSERT_TRUE(gate.wait_inside(1, 10s));

    server->stop();
    served.wait();
    EXPECT_FALSE(second_ran_out) << "serving waited out the second grace period";
    // Which of the two ways serving took: the second wait begins only when the connection is
    // still open at its start.
    EXPECT_EQ(second_began.load(), row.ends == Ends::kWhileTheSecondWaitIsPending);
    EXPECT_EQ(server->open_connections(), 0u);
    served.get();
    server.reset();
  }
}

coordinator::ServerOptions short_deadlines() {
  coordinator::ServerOptions options;
  options.head_timeout = 300ms;
  options.read_idle = 300ms;
  options.write_idle = 300ms;
  return options;
}

TEST_F(HttpServerTest, StalledBodiesGiveTheirPermitsBackAfterTheDeadline) {
  handle_labels();
  router.handle(RouteId::kStatus,
                [](const Coordinator&, Request&) { return Response::json(200, "{}"); });
  start_with(short_deadlines());
  // Eight clients send a head announcing a body, then nothing: they hold the route's permits.
  std::vector<std::unique_ptr<HttpConnection>> stalled;
  for (int i = 0; i < 8; ++i) {
    stalled.push_back(std::make_unique<HttpConnection>(port));
    stalled.back()->send("POST /v1/node-labels HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                         setup.producer_token +
                         "\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n");
  }
  // Other routes are served meanwhile.
  EXPECT_EQ(support::http_exchange(
                port, request_text("GET", "/v1/status", {support::bearer(setup.observer_token)}))
                .status,
            200);
  // A ninth, complete request on the same route is answered once the stalled ones are closed.
  EXPECT_EQ(support::http_exchange(port, post_label("{\"label\":\"after\"}")).status, 200);
  for (auto& connection : stalled) EXPECT_TRUE(connection->closed_by_peer(10s));
}

TEST_F(HttpServerTest, AConnectionThatNeverFinishesItsHeadIsClosed) {
  start_with(short_deadlines());
  HttpConnection silent(port);
  EXPECT_TRUE(silent.closed_by_peer(10s));
  HttpConnection partial(port);
  partial.send("GET /v1/status HTTP/1.1\r\nHost");
  EXPECT_TRUE(partial.closed_by_peer(10s));
}

TEST_F(HttpServerTest, IdleConnectionsPastTheCapMakeRoomForNewOnes) {
  router.handle(RouteId::kStatus,
                [](const Coordinator&, Request&) { return Response::json(200, "{}"); });
  coordinator::ServerOptions options;
  options.max_connections = 8;
  start_with(options);
  std::vector<std::unique_ptr<HttpConnection>> idle;
  for (int i = 0; i < 20; ++i) idle.push_back(std::make_unique<HttpConnection>(port));
  EXPECT_EQ(support::http_exchange(
                port, request_text("GET", "/v1/status", {support::bearer(setup.observer_token)}))
                .status,
            200);
  // The oldest idle connections were closed to make room.
  EXPECT_TRUE(idle.front()->closed_by_peer(10s));
}

TEST_F(HttpServerTest, NewConnectionsAreRefusedWhenEveryOpenOneIsBusy) {
  router.handle(RouteId::kReadJob, [this](const Coordinator&, Request&) {
    gate.pass();
    return Response::json(200, "{}");
  });
  coordinator::ServerOptions options;
  options.max_connections = 4;
  start_with(options);
  std::vector<std::unique_ptr<HttpConnection>> busy;
  for (int i = 0; i < 4; ++i) {
    busy.push_back(std::make_unique<HttpConnection>(port));
    busy.back()->send(request_text("GET", "/v1/jobs/" + std::to_string(i),
                                   {support::bearer(setup.producer_token)}));
  }
  ASSERT_TRUE(gate.wait_inside(4, 10s));
  HttpConnection refused(port);
  refused.send(request_text("GET", "/v1/jobs/late", {support::bearer(setup.producer_token)}));
  EXPECT_TRUE(refused.closed_by_peer(10s));
  gate.release(4);
  for (auto& connection : busy) EXPECT_EQ(connection->read_answer().status, 200);
}

TEST_F(HttpServerTest, TheHeadLimitCountsTheWholeHead) {
  router.handle(RouteId::kStatus,
                [](const Coordinator&, Request&) { return Response::json(200, "{}"); });
  start();
  HttpConnection many(port);
  many.send("GET /v1/status HTTP/1.1\r\nHost: x\r\n");
  // Each piece is far below the limit; together they pass it.
  for (int i = 0; i < 40; ++i) {
    many.send("X-Filler-" + std::to_string(i) + ": " + std::string(1000, 'f') + "\r\n");
  }
  many.send("\r\n");
  EXPECT_EQ(many.read_answer().status, 431);
  EXPECT_TRUE(many.closed_by_peer());
}

TEST_F(HttpServerTest, UnimplementedTransferCodingsAnswer501AndClose) {
  handle_labels();
  start();
  const std::vector<std::string> framings = {
      "Transfer-Encoding: gzip, chunked\r\n",
      "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n",
      "Transfer-Encoding: identity\r\nContent-Length: 13\r\n",
      "Transfer-Encoding: gzip\r\n",
  };
  for (const std::string& framing : framings) {
    SCOPED_TRACE(framing);
    HttpConnection connection(port);
    connection.send("POST /v1/node-labels HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                    setup.producer_token + "\r\nContent-Type: application/json\r\n" + framing +
                    "\r\n{\"label\":\"x\"}");
    EXPECT_EQ(connection.read_answer().status, 501);
    EXPECT_TRUE(connection.closed_by_peer());
  }
  // Chunked alone, in any letter case, is read.
  HttpConnection chunked(port);
  chunked.send("POST /v1/node-labels HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
               setup.producer_token +
               "\r\nContent-Type: application/json\r\nTransfer-Encoding: Chunked\r\n\r\n"
               "d\r\n{\"label\":\"x\"}\r\n0\r\n\r\n");
  EXPECT_EQ(chunked.read_answer().status, 200);
}

}  // namespace
