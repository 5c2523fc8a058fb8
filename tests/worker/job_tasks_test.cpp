/*
 * Runs worker::run_job and worker::run_bundled_job against a real store in a temporary directory,
 * then calls judge_result, completion_for and media_output_digest directly. In the JobTasks
 * fixture, claim() saves a claim, context() builds a context whose hooks write into the fixture,
 * and run() blocks until the coroutine ends. The tests then compare three separate records: the
 * completions pending in the store, the recorded events and the wake-up counts. A job that fails
 * still ends its task normally and leaves a completion with an error; an exception from run()
 * means the task itself failed.
 */
#include "worker/job_tasks.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/codec.hpp"
#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using operational_events::Code;
using operational_events::Event;

// Maps a null pointer to "no error", so a test expecting success compares strings and prints the
// whole error chain when it fails.
std::string failure_of(const std::exception_ptr& error) {
  return error ? errors::full_chain(error) : "no error";
}

boost::json::value text_payload(std::string_view text) {
  boost::json::object payload;
  payload["text"] = text;
  return payload;
}

// The storage node's telemetry jobs, answering fixed receipts.
class FakeTelemetry : public handlers::TelemetryJobs {
 public:
  asio::awaitable<boost::json::value> store_metrics(const metrics::MongoConfig&,
                                                    const boost::json::value&) override {
    boost::json::object receipt;
    receipt["stored_samples"] = 2;
    co_return receipt;
  }
  asio::awaitable<boost::json::value> store_events(const metrics::MongoConfig&,
                                                   const boost::json::value&) override {
    co_return nullptr;
  }
  asio::awaitable<boost::json::value> query_events(const metrics::MongoConfig&,
                                                   const boost::json::value&) override {
    co_return nullptr;
  }
};

// Counts a run before deciding whether to throw, so failed runs are counted too. The counter is
// atomic because the coroutine may run on a runtime thread while the test reads from its own.
class FakeMedia : public worker::MediaJobs {
 public:
  explicit FakeMedia(bool succeed) : succeed_(succeed) {}
  asio::awaitable<void> run_media_job(const Claim&, const config::WorkerConfig&,
                                      const worker::Prepared&) override {
    ++runs;
    if (!succeed_) throw errors::fixed_message("render failed");
    co_return;
  }
  std::atomic<int> runs{0};

 private:
  bool succeed_;
};

class JobTasks : public testing::Test {
 protected:
  // Saves the claim before returning it, because journaling a completion into the outbox needs the
  // claim's row. Fresh ids on each call let one test claim several jobs in the same store.
  Claim claim(std::string kind, boost::json::value payload) {
    Claim claim;
    claim.job_id = codec::new_uuid_v4();
    claim.claim_id = codec::new_uuid_v4();
    claim.kind = std::move(kind);
    claim.payload.text = json::serialize(payload);
    claim.lease_expires_at = 4102444800;
    store_.save_claim(claim);
    return claim;
  }

  // Leaves cache, media and telemetry unset, so a test opts into each by assigning it. Both hooks
  // capture the fixture, so no job may still be running when the fixture is destroyed.
  worker::JobContext context() {
    worker::JobContext context{.store = store_, .node_id = "node-1"};
    context.events = operational_events::Recorder([this](Event event) {
      // Events may arrive on a runtime thread, so the append takes the same lock as event_codes().
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(event));
    });
    context.upload_wake = [this] { ++upload_wakes_; };
    return context;
  }

  // Returns the exception instead of letting it escape, so a test can tell a task that threw from
  // a job whose failure was journaled. Null means the coroutine finished normally. Callers that
  // ignore the return value look at the store instead.
  std::exception_ptr run(Claim claim, worker::JobContext context) {
    try {
      runtime_.block_on(worker::run_job(std::move(claim), std::move(context)));
    } catch (...) {
      return std::current_exception();
    }
    return nullptr;
  }

  // The one journaled completion, which must exist.
  Completion completion() {
    const auto pending = store_.pending();
    // A gtest ASSERT cannot be used in a function that returns a value, so a wrong count is only
    // recorded, and the empty case returns a default Completion rather than calling front() on an
    // empty vector.
    EXPECT_EQ(pending.size(), 1u);
    return pending.empty() ? Completion{} : pending.front().second;
  }

  std::vector<Code> event_codes() {
    std::lock_guard lock(mutex_);
    std::vector<Code> codes;
    for (const Event& event : events_) codes.push_back(event.code);
    return codes;
  }

  // Built afresh with equal values and the store's own cipher each time, so the settings given to
  // a job match those used to read its cached results back.
  result_cache::CacheSettings cache_settings() {
    result_cache::CacheSettings settings{store_.cipher()};
    settings.max_cache_bytes = 1 << 20;
    settings.retention_seconds = 3600;
    settings.max_cache_rows = 100;
    return settings;
  }

  // Declaration order matters: store_ opens a file inside dir_, so dir_ must come first.
  // Destruction runs in reverse, which closes the store before the directory object goes and ends
  // the runtime after both.
  runtime::Runtime runtime_{2, 2};
  support::TempDir dir_;
  worker::WorkerStore store_ = worker::WorkerStore::open(dir_.file("worker.sqlite3"));
  std::mutex mutex_;
  std::vector<Event> events_;
  std::atomic<int> upload_wakes_{0};
};

TEST_F(JobTasks, Sha256JobJournalsItsResultAndRecordsCompletion) {
  const Claim job = claim("sha256", text_payload("abc"));
  ASSERT_EQ(failure_of(run(job, context())), "no error");
  const Completion done = completion();
  EXPECT_EQ(done.node_id, "node-1");
  EXPECT_EQ(done.job_id, job.job_id);
  EXPECT_EQ(done.claim_id, job.claim_id);
  EXPECT_FALSE(done.error);
  ASSERT_TRUE(done.result);
  // The digest covers the three bytes of the text itself, not the JSON around it: this is the
  // well-known SHA-256 of "abc". Comparing serialized text also pins the key order.
  EXPECT_EQ(json::serialize(*done.result),
            R"({"sha256":"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",)"
            R"("bytes":3})");
  EXPECT_EQ(event_codes(), std::vector<Code>{Code::job_completed});
  EXPECT_EQ(events_[0].kind, operational_events::EventKind::sha256);
  EXPECT_TRUE(events_[0].duration_ms);
  EXPECT_EQ(upload_wakes_, 0);
}

TEST_F(JobTasks, FailedJobJournalsOnlyTheFixedSentence) {
  // The payload has no "text" member, so the handler has nothing to hash and the job fails.
  run(claim("sha256", boost::json::object()), context());
  const Completion done = completion();
  EXPECT_FALSE(done.result);
  // Written out rather than taken from worker::kJobFailure, so a change to the journaled wording
  // shows up here.
  EXPECT_EQ(done.error, "computation failed or exceeded configured limits");
  EXPECT_EQ(event_codes(), std::vector<Code>{Code::job_failed});
}

TEST_F(JobTasks, UnsupportedKindFailsTheJobNotTheTask) {
  EXPECT_EQ(failure_of(run(claim("no-such-kind", nullptr), context())), "no error");
  EXPECT_EQ(completion().error, worker::kJobFailure);
}

TEST_F(JobTasks, ResultAtTheLimitIsKeptOneByteMoreFails) {
  // Measures the real result instead of hard-coding its length. For "x" the JSON is 87 bytes: 64
  // hex digits plus 23 of punctuation, keys and the count. A limit of 87 keeps it and 86 fails it.
  const std::size_t size = json::serialize(handlers::sha256_job(text_payload("x"))).size();
  for (const std::size_t limit : {size, size - 1}) {
    worker::JobContext job_context = context();
    job_context.config.max_result_bytes = limit;
    const Claim job = claim("sha256", text_payload("x"));
    run(job, std::move(job_context));
    const auto pending = store_.pending();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].second.error.has_value(), limit < size) << limit;
    // Clears the pending completion, so the next round again finds exactly one.
    store_.acknowledge(job.claim_id, 0);
  }
}

TEST_F(JobTasks, CommandPrintingNullFails) {
  worker::JobContext job_context = context();
  config::CommandConfig command;
  // Drains its input before printing, so the command does not exit while its payload is still
  // being written. The output is valid JSON, which leaves the null value as the reason for the
  // failure.
  command.argv = {"/bin/sh", "-c", "cat >/dev/null; echo null"};
  job_context.config.commands["print-null"] = command;
  run(claim("print-null", boost::json::object()), std::move(job_context));
  EXPECT_EQ(completion().error, worker::kJobFailure);
  // A command configured under its own name is recorded with the kind "other"; that name does not
  // become an event kind.
  EXPECT_EQ(events_.at(0).kind, operational_events::EventKind::other);
}

TEST_F(JobTasks, TelemetryJobJournalsReceiptWithoutEventOutboxOrWakeUp) {
  worker::JobContext job_context = context();
  job_context.prepared.storage_role_active = true;
  job_context.config.mongodb = metrics::MongoConfig{"/etc/velnor/mongodb.uri"};
  job_context.telemetry = std::make_shared<FakeTelemetry>();
  job_context.job_events = false;
  // The outbox is switched on deliberately: the empty cache and the zero writer count below then
  // show that this kind of job bypasses it, not that it was disabled.
  job_context.cache = cache_settings();
  int writer_wakes = 0;
  job_context.writer_wake = [&] { ++writer_wakes; };

  run(claim("metrics.store.v1", boost::json::object()), std::move(job_context));
  EXPECT_EQ(json::serialize(*completion().result), R"({"stored_samples":2})");
  EXPECT_TRUE(event_codes().empty());
  EXPECT_TRUE(store_.cached_results(cache_settings()).empty());
  EXPECT_EQ(writer_wakes, 0);
}

// Same setup as the previous test but with no telemetry object, so the missing subsystem has to
// become a journaled failure rather than a null dereference.
TEST_F(JobTasks, TelemetryJobWithoutTheSubsystemFails) {
  worker::JobContext job_context = context();
  job_context.prepared.storage_role_active = true;
  job_context.config.mongodb = metrics::MongoConfig{"/etc/velnor/mongodb.uri"};
  job_context.job_events = false;
  run(claim("metrics.store.v1", boost::json::object()), std::move(job_context));
  EXPECT_EQ(completion().error, worker::kJobFailure);
}

TEST_F(JobTasks, SuccessfulResultEntersTheOutboxAndWakesTheWriter) {
  worker::JobContext job_context = context();
  job_context.cache = cache_settings();
  int writer_wakes = 0;
  job_context.writer_wake = [&] { ++writer_wakes; };
  const Claim job = claim("text_stats", text_payload("two words\n"));
  run(job, std::move(job_context));
  const auto cached = store_.cached_results(cache_settings());
  ASSERT_EQ(cached.size(), 1u);
  EXPECT_EQ(cached[0].job_id, job.job_id);
  EXPECT_EQ(cached[0].kind, "text_stats");
  EXPECT_EQ(writer_wakes, 1);

  // A failed job wakes nobody and stores nothing in the outbox.
  worker::JobContext failing = context();
  failing.cache = cache_settings();
  failing.writer_wake = [&] { ++writer_wakes; };
  // A null payload has no text to count, so the job fails. The row count and the wake count both
  // stay at 1 from the successful job above.
  run(claim("text_stats", nullptr), std::move(failing));
  EXPECT_EQ(store_.cached_results(cache_settings()).size(), 1u);
  EXPECT_EQ(writer_wakes, 1);
}

TEST_F(JobTasks, JournalFailureEndsTheTask) {
  // Journaling into the outbox requires the claim's row; this claim was never journaled.
  worker::JobContext job_context = context();
  job_context.cache = cache_settings();
  Claim job;
  job.job_id = codec::new_uuid_v4();
  job.claim_id = codec::new_uuid_v4();
  job.kind = "sha256";
  job.payload.text = json::serialize(text_payload("abc"));
  const std::string failure = failure_of(run(job, std::move(job_context)));
  EXPECT_TRUE(failure.starts_with("cannot persist computation result: ")) << failure;
  // No event either: a completion that could not be stored must not be reported as a finished job.
  EXPECT_TRUE(event_codes().empty());
}

TEST_F(JobTasks, VideoJobWakesTheUploadTaskAndJournalsNothing) {
  worker::JobContext job_context = context();
  auto media = std::make_shared<FakeMedia>(true);
  job_context.media = media;
  ASSERT_EQ(failure_of(
                run(claim("media.video-poster.v1", boost::json::object()), std::move(job_context))),
            "no error");
  EXPECT_EQ(media->runs, 1);
  EXPECT_TRUE(store_.pending().empty());
  // The claim stays active with no completion pending, since a successful video job leaves the
  // rest to the upload task it wakes. The completed event is recorded all the same.
  EXPECT_EQ(store_.active().size(), 1u);
  EXPECT_EQ(upload_wakes_, 1);
  EXPECT_EQ(event_codes(), std::vector<Code>{Code::job_completed});
  EXPECT_EQ(events_[0].kind, operational_events::EventKind::video_poster);
}

TEST_F(JobTasks, FailedOrUnavailableVideoJobJournalsTheSentence) {
  // The first round has a media object that throws, the second has none. Both must end in the same
  // journaled sentence, and the events of the two rounds add up to two failures.
  for (const bool available : {true, false}) {
    worker::JobContext job_context = context();
    if (available) job_context.media = std::make_shared<FakeMedia>(false);
    const Claim job = claim("media.video-transcode.v1", boost::json::object());
    run(job, std::move(job_context));
    EXPECT_EQ(completion().error, worker::kJobFailure);
    store_.acknowledge(job.claim_id, 0);
  }
  EXPECT_EQ(upload_wakes_, 0);
  EXPECT_EQ(event_codes(), (std::vector<Code>{Code::job_failed, Code::job_failed}));
}

TEST_F(JobTasks, FullUploadChannelDoesNotFailTheJob) {
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  Channel channel(runtime_.executor(), 8);
  // Fills all eight slots, so the job's own try_send is the ninth and is refused.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(channel.try_send(boost::system::error_code()));
  worker::JobContext job_context = context();
  job_context.media = std::make_shared<FakeMedia>(true);
  // Starts as true, so finding it false afterwards proves both that the hook ran and that the
  // channel turned it away.
  bool offered = true;
  job_context.upload_wake = [&] { offered = channel.try_send(boost::system::error_code()); };
  EXPECT_EQ(failure_of(run(claim("media.video-poster.v1", nullptr), std::move(job_context))),
            "no error");
  EXPECT_FALSE(offered);
}

TEST_F(JobTasks, CancelledJobJournalsNothing) {
  worker::JobContext job_context = context();
  const auto started = dir_.file("started");
  config::CommandConfig command;
  // The marker file appears only after the input is drained. With exec, sleep replaces the shell,
  // so ending the process ends the sleep itself and leaves no child behind.
  command.argv = {"/bin/sh", "-c", "cat >/dev/null; : > " + started.string() + "; exec sleep 60"};
  job_context.config.commands["slow"] = command;
  const Claim job = claim("slow", boost::json::object());

  runtime::TaskSet tasks(runtime_.executor());
  tasks.spawn(worker::run_job(job, std::move(job_context)));
  // Cancel only once the handler is running.
  for (int i = 0; i < 6000 && !std::filesystem::exists(started); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(std::filesystem::exists(started));
  tasks.cancel_all();
  // Cancellation must not surface as an error from wait(). The claim then remains active with
  // nothing pending, so no outcome was invented for the interrupted job.
  EXPECT_NO_THROW(runtime_.block_on(tasks.wait()));
  EXPECT_TRUE(store_.pending().empty());
  EXPECT_EQ(store_.active(), std::vector<std::string>{job.claim_id});
  EXPECT_TRUE(event_codes().empty());
}

TEST_F(JobTasks, BundledJobPastItsLimitFails) {
  worker::JobContext job_context = context();
  config::CommandConfig command;
  command.argv = {"/bin/sleep", "60"};
  job_context.config.commands["slow"] = command;
  job_context.job_events = false;  // the desktop loop records the end regardless
  // The 50 ms limit expires long before the 60 second sleep. Nothing catches around block_on, so
  // the timeout must turn into a journaled failure rather than an exception.
  runtime_.block_on(
      worker::run_bundled_job(claim("slow", boost::json::object()), std::move(job_context), 50ms));
  EXPECT_EQ(completion().error, worker::kJobFailure);
  EXPECT_EQ(event_codes(), std::vector<Code>{Code::job_failed});
}

TEST_F(JobTasks, BundledJobJournalsWithoutTheOutbox) {
  worker::JobContext job_context = context();
  // The same settings make run_job fill the outbox; here the cache must stay empty although the
  // job succeeds.
  job_context.cache = cache_settings();
  runtime_.block_on(
      worker::run_bundled_job(claim("text_stats", text_payload("a b")), std::move(job_context)));
  EXPECT_EQ(json::serialize(*completion().result),
            R"({"bytes":3,"characters":3,"words":2,"lines":1})");
  EXPECT_TRUE(store_.cached_results(cache_settings()).empty());
  EXPECT_EQ(event_codes(), std::vector<Code>{Code::job_completed});
}

// --- Judging results ---

TEST(JobOutcome, JudgesHandlerValues) {
  const auto kept = [](boost::json::value value, std::uint64_t limit) {
    return worker::judge_result(std::move(value), limit).result.has_value();
  };
  // Only a null at the top level counts as no result. False, zero, the empty string and an array
  // holding null are all real values and pass.
  EXPECT_FALSE(kept(nullptr, 100));
  EXPECT_TRUE(kept(false, 100));
  EXPECT_TRUE(kept(0, 100));
  EXPECT_TRUE(kept("", 100));
  EXPECT_TRUE(kept(boost::json::array{nullptr}, 100));
  EXPECT_TRUE(kept("abcd", 6));  // "abcd" is 6 bytes of JSON
  EXPECT_FALSE(kept("abcd", 5));
  // JSON has no notation for NaN or infinity, so such numbers are refused, including one buried
  // inside an object's array as below.
  EXPECT_FALSE(kept(std::numeric_limits<double>::quiet_NaN(), 100));
  boost::json::object nested;
  nested["a"] = boost::json::array{1, std::numeric_limits<double>::infinity()};
  EXPECT_FALSE(kept(nested, 100));

  const worker::JobOutcome failed = worker::judge_result(nullptr, 100);
  // The outcome keeps the specific cause for the worker's own use, while the completion built from
  // it carries only the fixed sentence and an explicit null result.
  EXPECT_EQ(failure_of(failed.cause), "job result is null");
  Claim job;
  job.job_id = "j";
  job.claim_id = "c";
  const Completion completion = worker::completion_for(job, "n", failed);
  EXPECT_EQ(json::to_text(completion),
            R"({"node_id":"n","job_id":"j","claim_id":"c","result":null,)"
            R"("error":"computation failed or exceeded configured limits"})");
}

// --- The media output digest ---

class MediaOutputDigest : public testing::Test {
 protected:
  // Writes the content first and then sets the length; ftruncate pads with zeros and does not move
  // the file offset. With "abc" and size 3 the offset is left at 3, and with no content it stays
  // at 0. Each call truncates and reuses the same path, so finish with one file before asking for
  // the next.
  security::File file_of_size(std::uint64_t size, std::string_view content = "") {
    const auto path = dir_.file("output.mp4");
    security::File file(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    EXPECT_TRUE(file);
    if (!content.empty()) security::write_all(file, content);
    EXPECT_EQ(::ftruncate(file.fd(), static_cast<off_t>(size)), 0);
    return file;
  }

  runtime::Runtime runtime_{1, 1};
  support::TempDir dir_;
};

TEST_F(MediaOutputDigest, HashesTheWholeFileFromItsStart) {
  // Reading from the current offset would find no bytes and give the digest of empty input, so the
  // expected "abc" digest shows that hashing starts at offset zero.
  security::File file = file_of_size(3, "abc");  // positioned at the end
  const worker::MediaDigest digest =
      runtime_.block_on(worker::media_output_digest(std::move(file)));
  EXPECT_EQ(digest.size, 3u);
  EXPECT_EQ(digest.sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(MediaOutputDigest, SixtyFourMebibytesPassOneByteMoreFails) {
  // 64 << 20 is 67,108,864 bytes. The limit is inclusive: that size is hashed, and 67,108,865
  // throws.
  const std::uint64_t limit = 64ull << 20;
  security::File exact = file_of_size(limit);
  const worker::MediaDigest digest =
      runtime_.block_on(worker::media_output_digest(std::move(exact)));
  EXPECT_EQ(digest.size, limit);
  // The file was only extended, never written, so it reads as zeros, and an equally long zero
  // string hashed in memory gives the expected digest.
  const std::string zeros(limit, '\0');
  EXPECT_EQ(digest.sha256, codec::hex_digest(crypto::sha256(zeros)));

  security::File over = file_of_size(limit + 1);
  try {
    runtime_.block_on(worker::media_output_digest(std::move(over)));
    FAIL() << "no error";
  } catch (const errors::Error& error) {
    EXPECT_EQ(std::string(error.what()), "media output exceeds limit");
  }
}

}  // namespace
