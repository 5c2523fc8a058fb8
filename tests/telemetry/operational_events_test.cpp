/*
 * Pins down how operational events are built, graded and delivered. Events come from a bare code
 * or from a job's code, command name and optional elapsed time; the level is derived from the code
 * alone. The last test follows events through a recorder into a callback, and checks what copies
 * of a recorder share.
 */
#include "telemetry/operational_events.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "core/build_constants.hpp"
#include "core/codec.hpp"

namespace {

using namespace std::chrono_literals;
using operational_events::Code;
using operational_events::Event;
using operational_events::EventKind;
using operational_events::EventOutcome;
using operational_events::Level;

TEST(OperationalEvents, NewEventHasIdentityLevelAndVersion) {
  const Event event = Event::make(Code::worker_started);
  EXPECT_TRUE(codec::is_canonical_uuid(event.id));
  // Index 14 is the first digit of the third UUID group, which holds the version; 4 means randomly
  // generated.
  EXPECT_EQ(event.id[14], '4');
  EXPECT_EQ(event.level, Level::info);
  EXPECT_EQ(event.version, build::kVersion);
  // These fields are optionals, so this tests presence, not value: a stored duration of 0 would
  // still fail it.
  EXPECT_FALSE(event.kind || event.outcome || event.reason || event.duration_ms);
  EXPECT_NE(Event::make(Code::worker_started).id, event.id);
}

TEST(OperationalEvents, LevelsFollowTheCode) {
  for (const Code code : {Code::worker_started, Code::worker_ready, Code::coordinator_reconnected,
                          Code::job_started, Code::job_completed, Code::postgres_discovered}) {
    EXPECT_EQ(operational_events::level_of(code), Level::info) << json::enum_text(code);
  }
  for (const Code code :
       {Code::coordinator_unavailable, Code::transport_refreshed, Code::update_failed,
        Code::media_upload_retry, Code::event_buffer_pressure}) {
    EXPECT_EQ(operational_events::level_of(code), Level::warning) << json::enum_text(code);
  }
  for (const Code code :
       {Code::job_failed, Code::postgres_failed, Code::control_failed, Code::mongo_failed}) {
    EXPECT_EQ(operational_events::level_of(code), Level::error) << json::enum_text(code);
  }
}

TEST(OperationalEvents, JobEvents) {
  Event started = Event::job(Code::job_started, "sha256", std::nullopt);
  EXPECT_EQ(started.kind, EventKind::sha256);
  EXPECT_FALSE(started.outcome || started.duration_ms);

  // 1999900us is 1999.9 ms; the expected 1999 shows that fractions are truncated, not rounded.
  Event completed = Event::job(Code::job_completed, "text_stats", 1999900us);
  EXPECT_EQ(completed.kind, EventKind::text_stats);
  EXPECT_EQ(completed.outcome, EventOutcome::succeeded);
  EXPECT_EQ(completed.duration_ms, 1999u);

  // 25h is 90,000,000 ms, above the limit, so the duration is clamped and the event is still
  // produced.
  Event failed = Event::job(Code::job_failed, "media.video-poster.v1", 25h);
  EXPECT_EQ(failed.kind, EventKind::video_poster);
  EXPECT_EQ(failed.outcome, EventOutcome::failed);
  EXPECT_EQ(failed.duration_ms, operational_events::kMaxDurationMs);

  // Matching is exact: different case or a trailing space yields the catch-all kind.
  for (const char* kind : {"SHA256", "sha256 ", "my-command"}) {
    EXPECT_EQ(operational_events::kind_of(kind), EventKind::other) << kind;
  }
  EXPECT_EQ(operational_events::kind_of("events.query.v1"), EventKind::event_query);
}

TEST(OperationalEvents, RecorderHandsEventsToItsSinkOrDropsThem) {
  std::vector<Code> seen;
  const operational_events::Recorder recorder([&](Event event) { seen.push_back(event.code); });
  const operational_events::Recorder copy = recorder;
  copy.emit(Event::make(Code::worker_ready));
  EXPECT_EQ(seen, std::vector<Code>{Code::worker_ready});
  // Set through the copy and read through the original, so the flag must live in shared state.
  copy.set_reporting(true);
  EXPECT_TRUE(recorder.reporting());

  // Without a sink, emit does nothing, and the flag set above does not carry over.
  const operational_events::Recorder disabled;
  disabled.emit(Event::make(Code::worker_ready));
  EXPECT_FALSE(disabled.reporting());
  EXPECT_EQ(seen.size(), 1u);
}

}  // namespace
