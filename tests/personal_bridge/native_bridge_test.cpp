// The line bridge in-process: answers, one request at a time, deadlines, idle exit and change
// events, over the fake personal sources with a settable clock.
#include "personal-bridge/native_bridge.hpp"

#include <gtest/gtest.h>

#include <boost/json/array.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "fake_personal_sources.hpp"
#include "manual_main_queue.hpp"

namespace {

using namespace std::chrono_literals;
using personal_bridge::NativeBridge;

// The start shared by refusal answers. Keys are written in sorted order, so a test appends the id
// and then `ok`.
const char* const kInvalid =
    R"({"error":{"code":"invalid_request","message":"Choose a supported personal-source request."},)";

// A bridge over fake sources, its main queue, and what it wrote and how it ended.
struct Bridge {
  Bridge() {
    // Built in the constructor body, once the members its output call-backs write to exist. The
    // call-backs keep `this`, so a Bridge has to stay where it was made.
    bridge.emplace(queue, fake,
                   NativeBridge::Output{[this](std::string_view line) { lines.emplace_back(line); },
                                        [this](int status) { exited = status; }});
  }

  std::string last() const { return lines.empty() ? "" : lines.back(); }

  std::shared_ptr<fake::PersonalSources> fake = std::make_shared<fake::PersonalSources>();
  // Declared before the queue, which keeps a reference to it.
  timekeeping::ManualClock clock{1'700'000'000};
  harness::ManualMainQueue queue{clock};
  std::vector<std::string> lines;
  // Empty while the bridge runs, then the status it ended with.
  std::optional<int> exited;
  std::optional<NativeBridge> bridge;  // last: destroyed first
};

TEST(NativeBridge, EndsAfterThirtyIdleSecondsWithoutOutput) {
  Bridge b;
  b.queue.advance(30s - 1ms);
  EXPECT_FALSE(b.exited);
  b.queue.advance(1ms);
  EXPECT_EQ(b.exited, 0);
  EXPECT_TRUE(b.lines.empty());
}

TEST(NativeBridge, StatusAnswersAndRestartsTheIdleTimer) {
  Bridge b;
  b.fake->reminders_status = 0;
  b.fake->contacts_status = 4;
  b.queue.advance(20s);
  b.bridge->receive(R"({"id":"s","command":"status"})");
  EXPECT_EQ(b.last(), R"({"id":"s","ok":true,"result":{"permissions":{"contacts":"limited",)"
                      R"("events":"fullAccess","reminders":"notDetermined"}}})"
                      "\n");
  // The status request came at 20 s, which moves the idle end from 30 s to 50 s; this step reaches
  // 49 s. Had the refused line below restarted the timer, the bridge would run on to 79 s instead
  // of ending at 50 s.
  b.queue.advance(29s);
  EXPECT_FALSE(b.exited);
  // A refused line does not restart it.
  b.bridge->receive("");
  EXPECT_EQ(b.last(), std::string(kInvalid) + R"("id":null,"ok":false})" + "\n");
  b.queue.advance(1s);
  EXPECT_EQ(b.exited, 0);
}

TEST(NativeBridge, RefusedLinesEchoAValidId) {
  Bridge b;
  // The id is echoed when it is valid in itself, even if the command is unknown or a key is extra.
  // It becomes null when it is too long, has a character outside the set or is not a string, and
  // when the line is not an object or not complete JSON.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"id":"k-1","command":"forget"})", R"("k-1")"},
      {R"({"id":"k-1","command":"status","extra":1})", R"("k-1")"},
      {R"({"id":")" + std::string(65, 'a') + R"(","command":"status"})", "null"},
      {R"({"id":"a.b","command":"status"})", "null"},
      {R"({"id":5,"command":"status"})", "null"},
      {R"(["id","a"])", "null"},
      {R"({"id":"a","command":)", "null"},
  };
  for (const auto& [line, id] : cases) {
    b.bridge->receive(line);
    EXPECT_EQ(b.last(), std::string(kInvalid) + R"("id":)" + id + R"(,"ok":false})" + "\n") << line;
  }
  EXPECT_FALSE(b.exited);
}

TEST(NativeBridge, AnswersARequestAndWaitsAgain) {
  Bridge b;
  b.fake->calendars = {{"c/1", "Home"}};
  b.bridge->receive(R"({"id":"l","command":"list-sources","entity":"events"})");
  // The answer arrives as posted work, so the test has to wait for it before looking at the
  // output.
  ASSERT_TRUE(b.queue.runPostedFromElsewhere());
  EXPECT_EQ(b.last(), R"({"id":"l","ok":true,"result":{"permission":"fullAccess",)"
                      R"("sources":[{"id":"c\/1","title":"Home"}],"truncated":false}})"
                      "\n");
  b.queue.advance(30s);
  EXPECT_EQ(b.exited, 0);
}

TEST(NativeBridge, TheIdleTimerWaitsWhileARequestRuns) {
  Bridge b;
  b.fake->events_status = 0;
  b.bridge->receive(R"({"id":"p","command":"request-permission","entity":"events"})");
  const auto prompts = b.fake->wait_for_prompts(1);
  ASSERT_EQ(prompts.size(), 1u);
  // Twice the idle time, yet below the 120 s a permission request may take, so neither limit ends
  // the bridge here.
  b.queue.advance(60s);
  EXPECT_FALSE(b.exited);
  // Set before the prompt is answered, so a status read after the answer already finds the new
  // value.
  b.fake->events_status = 3;
  prompts[0].done(true, nullptr);
  ASSERT_TRUE(b.queue.runPostedFromElsewhere());
  EXPECT_EQ(b.last(), R"({"id":"p","ok":true,"result":{"permission":"fullAccess"}})"
                      "\n");
  // The answer restarts it.
  b.queue.advance(30s - 1ms);
  EXPECT_FALSE(b.exited);
  b.queue.advance(1ms);
  EXPECT_EQ(b.exited, 0);
}

TEST(NativeBridge, ALineWhileARequestRunsIsBusyAndShutdownWins) {
  Bridge b;
  b.fake->events_status = 0;
  b.bridge->receive(R"({"id":"p","command":"request-permission","entity":"events"})");
  const auto prompts = b.fake->wait_for_prompts(1);
  ASSERT_EQ(prompts.size(), 1u);
  // The second line is refused at once under its own id, and the first request keeps running.
  b.bridge->receive(R"({"id":"s","command":"status"})");
  EXPECT_EQ(b.last(), R"({"error":{"code":"busy","message":"A personal-source request is )"
                      R"(already running."},"id":"s","ok":false})"
                      "\n");
  b.bridge->receive(R"({"id":"x","command":"shutdown"})");
  EXPECT_EQ(b.last(), R"({"id":"x","ok":true,"result":{"stopped":true}})"
                      "\n");
  EXPECT_EQ(b.exited, 0);
  // The running request's answer never comes.
  b.fake->events_status = 3;
  prompts[0].done(true, nullptr);
  // Goes past both the idle time and the permission deadline, to show that neither writes anything
  // after shutdown. The two lines are the busy answer and the shutdown answer.
  b.queue.advance(200s);
  EXPECT_EQ(b.lines.size(), 2u);
}

TEST(NativeBridge, TimeoutComesAtTheDeadlineAndALateAnswerHasNoEffect) {
  Bridge b;
  b.fake->contacts_status = 0;
  b.bridge->receive(R"({"id":"p","command":"request-permission","entity":"contacts"})");
  const auto prompts = b.fake->wait_for_prompts(1);
  ASSERT_EQ(prompts.size(), 1u);
  b.queue.advance(120s - 1ms);
  EXPECT_TRUE(b.lines.empty());
  EXPECT_FALSE(b.exited);
  // The store answers at the deadline, before the timer has run: the answer is dropped.
  b.clock.advance(1ms);
  b.fake->contacts_status = 3;
  prompts[0].done(true, nullptr);
  // Runs posted work but no timers, so the deadline is reached on the clock while its timer is
  // still waiting.
  b.queue.runPosted();
  EXPECT_TRUE(b.lines.empty());
  // A step of zero leaves the clock alone and runs the timers already due, here the deadline's.
  b.queue.advance(0s);
  ASSERT_EQ(b.lines.size(), 1u);
  EXPECT_EQ(b.last(), R"({"error":{"code":"timeout","message":"macOS took too long to respond. )"
                      R"(Try again."},"id":"p","ok":false})"
                      "\n");
  EXPECT_EQ(b.exited, 0);
}

TEST(NativeBridge, QueriesHaveFifteenSeconds) {
  Bridge b;
  b.fake->reminder_lists = {{"r", "List"}};
  {
    std::lock_guard lock(b.fake->mutex);
    b.fake->hold_reminders = true;
  }
  b.bridge->receive(R"({"id":"q","command":"query","entity":"reminders","sourceIds":["r"],)"
                    R"("start":"2024-03-01T00:00:00Z","end":"2024-03-02T00:00:00Z"})");
  // The fetch must be held before the clock moves; otherwise the deadline could pass first and
  // there would be no late delivery left to test.
  ASSERT_TRUE(b.fake->wait_for_held(1));
  b.queue.advance(15s);
  EXPECT_EQ(b.exited, 0);
  ASSERT_EQ(b.lines.size(), 1u);
  EXPECT_NE(b.last().find(R"("code":"timeout")"), std::string::npos);
  // The late reminders are delivered on this thread, and the count of lines stays at the one
  // timeout answer.
  b.fake->deliver_reminders();
  b.queue.runPosted();
  EXPECT_EQ(b.lines.size(), 1u);
}

TEST(NativeBridge, ResultsAreBoundedToTheirBudget) {
  Bridge b;
  b.fake->calendars = {{"c", "Home"}};
  // Each item is about 4 KiB: identifiers and titles of four-byte characters.
  std::string wide;
  for (int i = 0; i < 600; ++i) wide += "\xF0\x9F\x98\x80";
  // The query sets no limit and so gets the default of 100, which these events just fill. Any
  // truncation therefore comes from their size, about 400 KiB in all.
  for (int i = 0; i < 100; ++i) {
    personal_sources::Event event;
    event.calendar = "c";
    event.item_identifier = wide;
    event.title = wide;
    // One minute apart, the starts run from 00:00 to 01:39, all inside the queried day.
    event.start = personal_sources::Instant(
                      std::chrono::sys_days(std::chrono::year(2024) / std::chrono::March / 1)) +
                  std::chrono::minutes(i);
    event.end = *event.start + 1min;
    b.fake->events.push_back(event);
  }
  b.bridge->receive(R"({"id":"q","command":"query","entity":"events","sourceIds":["c"],)"
                    R"("start":"2024-03-01T00:00:00Z","end":"2024-03-02T00:00:00Z"})");
  ASSERT_TRUE(b.queue.runPostedFromElsewhere());
  ASSERT_EQ(b.lines.size(), 1u);
  const std::string answer = b.last();
  // The allowance covers what surrounds the result: the id, `ok`, the braces and the newline take
  // 31 bytes here.
  EXPECT_LE(answer.size(), personal_bridge::kMaxResultBytes + 100);
  const boost::json::value parsed = json::value_from_tree(json::parse(answer));
  const auto& result = parsed.at("result");
  EXPECT_EQ(result.at("truncated"), true);
  EXPECT_LT(result.at("items").as_array().size(), 100u);
  // A lower bound, so that dropping nearly all items would not pass as keeping to the budget.
  EXPECT_GT(result.at("items").as_array().size(), 10u);
}

TEST(NativeBridge, ChangeEventsAreCoalescedOverHalfASecond) {
  Bridge b;
  // Change reports begin once a request has used a side.
  b.fake->notify_contacts_changed();
  b.bridge->receive(R"({"id":"l","command":"list-sources","entity":"contacts"})");
  ASSERT_TRUE(b.queue.runPostedFromElsewhere());
  b.bridge->receive(R"({"id":"m","command":"list-sources","entity":"events"})");
  ASSERT_TRUE(b.queue.runPostedFromElsewhere());
  // Removes the two list answers, so that the counts below cover change events only.
  b.lines.clear();

  b.fake->notify_contacts_changed();
  b.queue.advance(100ms);
  b.fake->notify_contacts_changed();
  // This reaches 499 ms after the first report. The second report, at 100 ms, neither adds an
  // event nor moves the first: restarting the wait would put the event at 600 ms, not 500 ms.
  b.queue.advance(399ms);
  EXPECT_TRUE(b.lines.empty());
  b.queue.advance(1ms);
  EXPECT_EQ(b.lines, std::vector<std::string>{R"({"entity":"contacts","event":"changed"})"
                                              "\n"});
  b.queue.advance(5s);
  EXPECT_EQ(b.lines.size(), 1u);

  // The calendar store reports events and reminders: two entities, two events.
  b.lines.clear();
  b.fake->notify_events_changed();
  b.queue.advance(500ms);
  EXPECT_EQ(b.lines, (std::vector<std::string>{R"({"entity":"events","event":"changed"})"
                                               "\n",
                                               R"({"entity":"reminders","event":"changed"})"
                                               "\n"}));

  // Scheduled events are not written once the bridge stops.
  b.fake->notify_contacts_changed();
  // Lets the notification schedule its event before the stop; the two lines counted below are the
  // earlier events.
  b.queue.runPosted();
  b.bridge->stop();
  b.queue.advance(1s);
  EXPECT_EQ(b.lines.size(), 2u);
}

TEST(NativeBridge, OverflowAnswersWithANullIdAndEnds) {
  Bridge b;
  b.bridge->overflowed();
  EXPECT_EQ(b.lines,
            std::vector<std::string>{std::string(kInvalid) + R"("id":null,"ok":false})" + "\n"});
  EXPECT_EQ(b.exited, 0);
  // The bridge has ended, so even a valid line gets no answer.
  b.bridge->receive(R"({"id":"s","command":"status"})");
  EXPECT_EQ(b.lines.size(), 1u);
}

TEST(NativeBridge, ALineThatCannotBeWrittenEndsWithStatus65) {
  Bridge b;
  // With the 11 bytes of `{"text":""}` around it, this text makes a line of 262155 bytes, over the
  // limit of 262144.
  b.bridge->emit(boost::json::object{{"text", std::string(262144, 'x')}});
  EXPECT_EQ(b.exited, 65);
  EXPECT_TRUE(b.lines.empty());

  // A second bridge is needed, as the first has ended.
  Bridge c;
  c.bridge->emit(boost::json::object{{"text", std::string(262144 - 11, 'x')}});
  ASSERT_EQ(c.lines.size(), 1u);
  // The line is exactly 262144 bytes and the newline adds one, so the newline does not count
  // towards the limit.
  EXPECT_EQ(c.last().size(), 262145u);
  // A lone lead byte is not valid UTF-8, so the object cannot be written however short it is.
  c.bridge->emit(boost::json::object{{"text", "\xC3"}});
  EXPECT_EQ(c.exited, 65);
}

}  // namespace
