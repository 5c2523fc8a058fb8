// The event upload task against a scripted coordinator on a loopback port, with a real buffer.
// Its periods come from a manual clock: each sleep of the task advances the clock and returns at
// once, until the test's number of wake-ups has passed.
#include "telemetry/event_upload.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/runtime.hpp"
#include "core/sqlite.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using operational_events::Ack;
using operational_events::Batch;
using operational_events::Code;
using operational_events::Event;
using operational_events::Recorder;
using support::LoopbackServer;
using support::ReceivedRequest;
using support::ScriptedReply;

// EveryPeriodPostsTheCountersEvenWithoutEvents looks for this exact text after "Bearer " in the
// Authorization header, so the task has to pass it on unchanged.
const std::string kToken = "node-token-0123456789abcdefghijklmnopqrstuvwxyz";

// The task's sleeps: each advances the clock by the period asked for and calls the test's hook
// with the number of the wake-up that follows (from 1); the sleep after the last wake-up never
// ends and tells the test that the task has come to rest.
class Pacer {
 public:
  // `wakes` is the number of sleeps that return: with 3, sleeps 1 to 3 return and the fourth one
  // rests. `on_wake` runs inside the task, so a test should read what the hook writes only after
  // run() has returned.
  explicit Pacer(int wakes, std::function<void(int)> on_wake = {})
      : wakes_(wakes), on_wake_(std::move(on_wake)) {}

  asio::awaitable<void> sleep(std::chrono::steady_clock::duration period) {
    const int wake = ++slept_;
    if (wake > wakes_) {
      {
        // The lock is released before the coroutine suspends. Held across wait_forever(), it would
        // keep wait_resting() from ever seeing `resting_`.
        std::lock_guard lock(mutex_);
        resting_ = true;
      }
      changed_.notify_all();
      // Only cancellation gets the task out of this wait; run() does that with cancel_all() once
      // wait_resting() has answered.
      co_await runtime::wait_forever();
    }
    // The clock moves before the hook runs, so the hook and the pass after it see the same time.
    // With periods of 5 s, wake-up 3 is at 15 s.
    clock.advance(period);
    if (on_wake_) on_wake_(wake);
  }

  bool wait_resting() {
    std::unique_lock lock(mutex_);
    // The predicate covers a task that came to rest before this call, whose notification is
    // already gone. The 60 s are real time, not the manual clock's, and turn a task that hangs
    // into a false answer.
    return changed_.wait_for(lock, 60s, [&] { return resting_; });
  }

  // Public because run() hands its address to the task. The Pacer must therefore outlive the task,
  // which run() ensures by waiting for the task's end.
  timekeeping::ManualClock clock{1'700'000'000};

 private:
  const int wakes_;
  std::function<void(int)> on_wake_;
  int slept_ = 0;  // touched by the task only
  std::mutex mutex_;
  std::condition_variable changed_;
  bool resting_ = false;
};

// The ids of the batch a request carried.
std::vector<std::string> ids_in(const ReceivedRequest& request) {
  // Keeps the order of the batch, which the tests compare with the order of emission.
  std::vector<std::string> ids;
  for (const Event& event : Batch::read_json(request.body).events) ids.push_back(event.id);
  return ids;
}

std::string ack_text(const std::vector<std::string>& ids) {
  // Empty `ids` give a well-formed acknowledgement of nothing, which answers the posts that carry
  // only counters.
  Ack ack{ids};
  std::string text;
  ack.write_json(text);
  return text;
}

// Acknowledges every event of every upload.
ScriptedReply acknowledge_all(const ReceivedRequest& request) {
  return LoopbackServer::answer(200, ack_text(ids_in(request)));
}

// A test sets up a server, a recorder and a Pacer and hands them to run(), which returns after the
// task has ended. The checks then read the server's requests and the buffer with the task no
// longer running.
class EventUpload : public testing::Test {
 protected:
  // The URL ends in a slash, and the requests are still expected at /api/v1/nodes/events without a
  // doubled one. `bundled` switches on the desktop worker's pacing, in which a success is followed
  // by a quiet time.
  operational_events::UploadTarget target(const LoopbackServer& server, bool bundled = false) {
    return {
        .node_id = "node-1", .coordinator_url = server.url("/api/"), .bundled_desktop = bundled};
  }

  // Runs the task for `pacer`'s wake-ups and stops it once it rests. Answers what it printed.
  std::string run(Pacer& pacer, operational_events::UploadTarget target, const Recorder& recorder) {
    operational_events::UploadPacing pacing;
    pacing.clock = &pacer.clock;
    pacing.sleep = [&pacer](std::chrono::steady_clock::duration period) {
      return pacer.sleep(period);
    };
    // The first client goes to upload_events directly, so `builds_` counts only the replacements
    // the task asks for.
    pacing.build_client = [this] {
      ++builds_;
      return security::client();
    };
    // The capture starts before the task is spawned and ends after it has finished, so nothing it
    // prints is missed. GoogleTest allows one stderr capture at a time, so the two calls must stay
    // paired.
    testing::internal::CaptureStderr();
    runtime::TaskSet tasks(runtime_.executor());
    tasks.spawn(operational_events::upload_events(std::move(target), recorder, security::client(),
                                                  kToken, std::move(pacing)));
    // EXPECT and not ASSERT: a failing ASSERT returns without a value, which does not compile in a
    // function that returns a string, and the cancellation below has to happen in either case.
    EXPECT_TRUE(pacer.wait_resting()) << "the task did not come to rest";
    // Cancel first, then wait: `pacing` refers to `pacer`, a local of the test, and the coroutine
    // may use it until the wait returns.
    tasks.cancel_all();
    runtime_.block_on(tasks.wait());
    return testing::internal::GetCapturedStderr();
  }

  Recorder open_recorder() { return Recorder::open(dir_.file("worker.events.sqlite3")); }

  // Answers the events in the order of emission, so that a test can compare their ids with what
  // arrived.
  std::vector<Event> emit(const Recorder& recorder, int count) {
    std::vector<Event> events;
    for (int i = 0; i < count; ++i) {
      events.push_back(Event::make(Code::job_completed));
      recorder.emit(events.back());
    }
    return events;
  }

  // Counts the rows through a second, read-only connection and so sees what is in the file, not
  // what the recorder reports. The fallback of -1 can match no expected count.
  std::int64_t buffered() {
    sqlite::Database db =
        sqlite::Database::open(dir_.file("worker.events.sqlite3"), sqlite::OpenMode::kReadOnly);
    return db.query_value<std::int64_t>("SELECT COUNT(*) FROM events").value_or(-1);
  }

  runtime::Runtime runtime_{2, 2};
  support::TempDir dir_;
  // Raised from the task and read by the test and its hooks, hence atomic.
  std::atomic<int> builds_{0};
};

TEST_F(EventUpload, SwitchOffSendsNothingAndEventsStayBuffered) {
  LoopbackServer server(acknowledge_all);
  const Recorder recorder = open_recorder();
  emit(recorder, 3);
  // set_reporting is not called here, which leaves the recorder's switch off. Three events from
  // before the run and one from each of the four wake-ups make the 7 rows expected below.
  Pacer pacer(4, [&](int) { emit(recorder, 1); });
  EXPECT_EQ(run(pacer, target(server), recorder), "");
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(buffered(), 7);
}

TEST_F(EventUpload, EveryPeriodPostsTheCountersEvenWithoutEvents) {
  LoopbackServer server(acknowledge_all);
  const Recorder recorder = open_recorder();
  recorder.set_reporting(true);
  Pacer pacer(3);
  EXPECT_EQ(run(pacer, target(server), recorder), "");
  const std::vector<ReceivedRequest> requests = server.requests();
  // One post for each wake-up: an empty batch is not a full one, so it ends the pass and the task
  // sleeps again.
  ASSERT_EQ(requests.size(), 3u);
  for (const ReceivedRequest& request : requests) {
    EXPECT_TRUE(request.head.starts_with("POST /api/v1/nodes/events HTTP/1.1\r\n")) << request.head;
    EXPECT_NE(request.head.find("Authorization: Bearer " + kToken + "\r\n"), std::string::npos);
    EXPECT_NE(request.head.find("Content-Type: application/json\r\n"), std::string::npos);
    // Compared as whole text, so a changed order of members or a left-out default such as
    // `buffer_available` shows up.
    EXPECT_EQ(request.body, R"({"node_id":"node-1","events":[],"dropped_count":0,"queued_count":0,)"
                            R"("buffer_available":true})");
  }
}

TEST_F(EventUpload, DisabledRecorderPostsItsGrowingLoss) {
  LoopbackServer server(acknowledge_all);
  // A default-constructed recorder has no buffer file; an event emitted to it is only counted as
  // lost.
  const Recorder recorder;
  recorder.set_reporting(true);
  Pacer pacer(3, [&](int) { recorder.emit(Event::make(Code::worker_ready)); });
  run(pacer, target(server), recorder);
  const std::vector<ReceivedRequest> requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const Batch batch = Batch::read_json(requests[i].body);
    EXPECT_TRUE(batch.events.empty());
    // The hook emits one event before each pass, so the posts carry 1, 2 and 3. The count is a
    // running total: an acknowledgement does not set it back.
    EXPECT_EQ(batch.dropped_count, i + 1);
    EXPECT_EQ(batch.queued_count, 0u);
    EXPECT_FALSE(batch.buffer_available);
  }
}

TEST_F(EventUpload, FullBatchesDrainAtOnceUpToEightPasses) {
  struct Case {
    int events;
    int wakes;
    // Batch sizes in the order of arrival, over all wake-ups together.
    std::vector<std::size_t> sizes;
  };
  // A batch of 32 is followed by the next one at once, a smaller one ends the pass: 70 = 32 + 32 +
  // 6. Eight batches are the limit, so of 300 events 8 * 32 = 256 go at the first wake-up and the
  // other 44 as 32 + 12 at the second.
  const std::vector<Case> cases = {
      {70, 1, {32, 32, 6}},
      {300, 1, {32, 32, 32, 32, 32, 32, 32, 32}},
      {300, 2, {32, 32, 32, 32, 32, 32, 32, 32, 32, 12}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.events << " events, " << c.wakes << " wake-ups");
    // Each case has a buffer of its own; in a shared file the 44 events left by the second case
    // would be sent in the third.
    support::TempDir dir;
    LoopbackServer server(acknowledge_all);
    const Recorder recorder = Recorder::open(dir.file("worker.events.sqlite3"));
    recorder.set_reporting(true);
    const std::vector<Event> events = emit(recorder, c.events);
    Pacer pacer(c.wakes);
    run(pacer, target(server), recorder);
    std::vector<std::size_t> sizes;
    std::vector<std::string> sent;
    for (const ReceivedRequest& request : server.requests()) {
      const std::vector<std::string> ids = ids_in(request);
      sizes.push_back(ids.size());
      sent.insert(sent.end(), ids.begin(), ids.end());
    }
    EXPECT_EQ(sizes, c.sizes);
    // Events leave in the order of emission, across batches as well as within one.
    for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i], events[i].id);
    // What was not sent must still be queued: 300 - 256 = 44 in the second case, 0 in the others.
    EXPECT_EQ(recorder.batch("node-1").queued_count,
              static_cast<std::uint32_t>(c.events) - sent.size());
  }
}

TEST_F(EventUpload, RepliesUpTo8192BytesAreRead) {
  for (const std::size_t size : {std::size_t{8192}, std::size_t{8193}}) {
    SCOPED_TRACE(size);
    support::TempDir dir;
    LoopbackServer server([size](const ReceivedRequest& request) {
      std::string text = ack_text(ids_in(request));
      // JSON allows trailing spaces, so length is the only difference between the two replies.
      // Five ids take far less than 8192 bytes, so the subtraction cannot wrap.
      text.append(size - text.size(), ' ');
      return LoopbackServer::answer(200, text);
    });
    const Recorder recorder = Recorder::open(dir.file("worker.events.sqlite3"));
    recorder.set_reporting(true);
    emit(recorder, 5);
    Pacer pacer(1);
    run(pacer, target(server), recorder);
    EXPECT_EQ(server.requests().size(), 1u);
    // One byte over the limit makes the reply count for nothing, although the acknowledgement in
    // it is complete: all 5 events stay queued.
    EXPECT_EQ(recorder.batch("node-1").queued_count, size == 8192 ? 0u : 5u);
  }
}

TEST_F(EventUpload, RepliesThatDoNotMatchDeleteNothing) {
  // Each reply comes with status 200 and names every id of the batch, so what it adds is the sole
  // reason to reject it.
  const std::vector<std::pair<const char*, std::function<std::string(std::vector<std::string>)>>>
      replies = {
          {"extra member",
           [](std::vector<std::string> ids) {
             std::string text = ack_text(ids);
             // Goes in before the closing brace, so the text stays valid JSON.
             text.insert(text.size() - 1, R"(,"node_id":"node-1")");
             return text;
           }},
          {"foreign id",
           [](std::vector<std::string> ids) {
             ids.push_back("00000000-0000-4000-8000-000000000000");
             return ack_text(ids);
           }},
          {"repeated id",
           [](std::vector<std::string> ids) {
             ids.push_back(ids.front());
             return ack_text(ids);
           }},
          {"trailing text", [](std::vector<std::string> ids) { return ack_text(ids) + "x"; }},
      };
  for (const auto& [name, reply] : replies) {
    SCOPED_TRACE(name);
    support::TempDir dir;
    LoopbackServer server([reply = reply](const ReceivedRequest& request) {
      return LoopbackServer::answer(200, reply(ids_in(request)));
    });
    const Recorder recorder = Recorder::open(dir.file("worker.events.sqlite3"));
    recorder.set_reporting(true);
    const std::vector<Event> events = emit(recorder, 4);
    // The second wake-up shows what the first reply left in the buffer.
    Pacer pacer(2);
    EXPECT_EQ(run(pacer, target(server), recorder), "");
    const std::vector<ReceivedRequest> requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The same batch goes again at the next wake-up.
    EXPECT_EQ(ids_in(requests[0]), ids_in(requests[1]));
    EXPECT_EQ(ids_in(requests[0]).size(), 4u);
    EXPECT_EQ(recorder.batch("node-1").queued_count, 4u);
  }
}

TEST_F(EventUpload, ThirdFailureInARowBuildsAFreshClient) {
  LoopbackServer server([](const ReceivedRequest&) { return LoopbackServer::answer(500, "{}"); });
  const Recorder recorder = open_recorder();
  recorder.set_reporting(true);
  emit(recorder, 2);
  std::vector<int> builds_before_wake;
  Pacer pacer(7, [&](int) { builds_before_wake.push_back(builds_); });
  EXPECT_EQ(run(pacer, target(server), recorder), "");
  EXPECT_EQ(server.requests().size(), 7u);
  // The hook notes the count before each pass. Passes 1 to 3 fail and the third builds a client,
  // first seen at wake-up 4. The count of failures then starts again, so passes 4 to 6 lead to the
  // second client, seen at wake-up 7.
  EXPECT_EQ(builds_before_wake, (std::vector<int>{0, 0, 0, 1, 1, 1, 2}));
  EXPECT_EQ(recorder.batch("node-1").queued_count, 2u);
}

TEST_F(EventUpload, DesktopWorkerStaysQuietAfterASuccess) {
  LoopbackServer server(acknowledge_all);
  const Recorder recorder = open_recorder();
  recorder.set_reporting(true);
  // Wake-ups every 5 s from t=5: empty posts at 5 and 35; an event at 45 goes at once.
  Pacer pacer(10, [&](int wake) {
    // Wake-up 9 is at 9 * 5 = 45 s, only 10 s after the last post, while the empty post at 35 had
    // to wait 30 s. Wake-up 10 finds the event gone and posts nothing.
    if (wake == 9) emit(recorder, 1);
  });
  run(pacer, target(server, true), recorder);
  const std::vector<ReceivedRequest> requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_TRUE(ids_in(requests[0]).empty());
  EXPECT_TRUE(ids_in(requests[1]).empty());
  EXPECT_EQ(ids_in(requests[2]).size(), 1u);
}

TEST_F(EventUpload, SkippedPassResetsTheFailureCount) {
  // Copies of the handler share this count; an atomic itself cannot be copied.
  auto answered = std::make_shared<std::atomic<int>>(0);
  LoopbackServer server([answered](const ReceivedRequest& request) {
    if (++*answered == 1) return acknowledge_all(request);
    return LoopbackServer::answer(500, "{}");
  });
  const Recorder recorder = open_recorder();
  recorder.set_reporting(true);
  // t=5 success; t=10, 15 fail; t=20 the event is gone and the pass is skipped; t=25, 30 fail.
  Pacer pacer(6, [&](int wake) {
    if (wake == 2 || wake == 5) emit(recorder, 1);
    if (wake == 4) {
      // Removes the rows through a second connection while the task is still inside its sleep.
      // With nothing to send 15 s after the success, the desktop pacing skips the pass.
      sqlite::Database db = sqlite::Database::open(dir_.file("worker.events.sqlite3"));
      db.exec("DELETE FROM events;");
    }
  });
  run(pacer, target(server, true), recorder);
  EXPECT_EQ(server.requests().size(), 5u);
  // The skipped pass ends the first run of failures at two. Had the count gone on, the failure at
  // 25 s would have been the third in a row and built a client.
  EXPECT_EQ(builds_, 0);
}

}  // namespace
