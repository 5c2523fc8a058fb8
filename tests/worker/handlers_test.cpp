/*
 * Checks how a worker runs its jobs: handler programs that read JSON on standard input and print
 * JSON, built-in text jobs, and the dispatcher that picks one by kind. Handlers are small shell
 * scripts run as real child processes, with real pipes, timeouts and signals. The await helper
 * drives a coroutine to its end, and failure_of turns an error into its message so that case
 * tables can compare strings. Some scripts write a process id to a file, which lets a test look
 * for that process after the run. Dispatch tests change their fixture's configuration between
 * calls and use a fake for storage.
 */
#include "worker/handlers.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "support/scripts.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace asio = boost::asio;

// Runs the task on a private context in the calling thread. run() returns only when the context
// has no work left, so the future is filled by then; get() hands over the value or rethrows what
// the coroutine threw.
template <class T>
T await(asio::awaitable<T> task) {
  asio::io_context context;
  std::future<T> done = asio::co_spawn(context, std::move(task), asio::use_future);
  context.run();
  return done.get();
}

// The message of the error the task fails with, or "" when it succeeds.
std::string failure_of(asio::awaitable<boost::json::value> task) {
  // Only errors::Error is turned into text. Another exception passes through and fails the test,
  // so it can't be mistaken for the empty string that means success.
  try {
    await(std::move(task));
  } catch (const errors::Error& error) {
    return error.message();
  }
  return "";
}

boost::json::value value_of(std::string_view text) {
  return json::from_text<boost::json::value>(text);
}

boost::json::value text_payload(std::string_view text) {
  boost::json::object payload;
  payload["text"] = text;
  return payload;
}

// Reads in binary mode so the bytes compare exactly. A file that can't be opened gives an empty
// string, not an error.
std::string slurp(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

class FixedHandlerTest : public ::testing::Test {
 protected:
  // The counter gives each script its own file name, so a test can build several handlers without
  // one replacing another. The 20-second timeout leaves room for a slow machine; tests about
  // timeouts lower it.
  config::CommandConfig handler(std::string_view body) {
    config::CommandConfig command;
    command.argv = {support::write_script(dir_.file("handler" + std::to_string(next_++)), body)};
    command.timeout_seconds = 20;
    return command;
  }
  // Scripts and test code must agree on this one path, so both take it from here.
  std::string pid_file() const { return dir_.file("pid").string(); }

  support::TempDir dir_;
  int next_ = 0;
  const boost::json::value empty_ = boost::json::object();
};

TEST_F(FixedHandlerTest, OutcomesOfTheHandlerProtocol) {
  struct Case {
    const char* name;
    const char* body;
    const char* failure;  // "" for success
    const char* result;   // compact JSON of the result
  };
  // The exit status outranks the output: a handler that prints valid JSON and then exits with 1 or
  // dies by a signal has still failed. After a normal exit, the output must be exactly one JSON
  // value, with white space around it allowed. Results are compared after being serialized again,
  // which is why the spaces in the first case are gone.
  const Case cases[] = {
      {"one object", "echo '{\"ok\": [1, 2.5, \"x\"]}'", "", R"({"ok":[1,2.5,"x"]})"},
      {"a bare value with whitespace", "printf '\\n  42 \\n'", "", "42"},
      {"valid JSON, exit 1", "echo '{}'; exit 1", "handler failed", ""},
      {"killed by a signal", "echo '{}'; kill -KILL $$", "handler failed", ""},
      {"two JSON values", "echo '{}'; echo '{}'", "handler returned invalid JSON", ""},
      {"nothing printed", "exit 0", "handler returned invalid JSON", ""},
      {"not JSON", "echo hello", "handler returned invalid JSON", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const config::CommandConfig command = handler(c.body);
    if (*c.failure == '\0') {
      const boost::json::value result = await(handlers::run_fixed_handler(command, empty_));
      EXPECT_EQ(json::serialize(result), c.result);
    } else {
      EXPECT_EQ(failure_of(handlers::run_fixed_handler(command, empty_)), c.failure);
    }
  }
}

TEST_F(FixedHandlerTest, InvalidJsonKeepsTheReaderErrorAsCause) {
  const config::CommandConfig command = handler("echo '{} {}'");
  try {
    await(handlers::run_fixed_handler(command, empty_));
    FAIL() << "no failure";
  } catch (const errors::Error& error) {
    EXPECT_STREQ(error.what(), "handler returned invalid JSON");
    // The outer message stays fixed for callers; the detail of what the reader rejected is kept in
    // the cause.
    EXPECT_TRUE(error.cause());
  }
}

TEST_F(FixedHandlerTest, OutputAtTheLimitPassesAndOneByteMoreFails) {
  // A JSON string of 70,000 bytes, quotes included: more than a pipe holds.
  config::CommandConfig command =
      handler("printf '\"'; head -c 69998 /dev/zero | tr '\\0' a; printf '\"'");
  // The limit is inclusive and counts raw output: 1 quote + 69,998 letters + 1 quote = 70,000
  // bytes pass at 70,000. The same script is one byte over at 69,999. The parsed string is two
  // bytes shorter than the output because the quotes are gone.
  command.max_output_bytes = 70000;
  const boost::json::value result = await(handlers::run_fixed_handler(command, empty_));
  EXPECT_EQ(result.as_string().size(), 69998u);
  command.max_output_bytes = 69999;
  EXPECT_EQ(failure_of(handlers::run_fixed_handler(command, empty_)), "handler output too large");
}

TEST_F(FixedHandlerTest, ImagePreviewOutputLimit) {
  // The preview child's fixed limit, checked with a stand-in child.
  config::CommandConfig command =
      handler("printf '\"'; head -c " + std::to_string(handlers::kImagePreviewMaxOutputBytes - 2) +
              " /dev/zero | tr '\\0' a; printf '\"'");
  command.max_output_bytes = handlers::kImagePreviewMaxOutputBytes;
  EXPECT_TRUE(await(handlers::run_fixed_handler(command, empty_)).is_string());
  // One byte over the limit, and all of it spaces. That is not JSON either, so the expected
  // message also shows that the size is judged before the content.
  command = handler("head -c " + std::to_string(handlers::kImagePreviewMaxOutputBytes + 1) +
                    " /dev/zero | tr '\\0' ' '");
  command.max_output_bytes = handlers::kImagePreviewMaxOutputBytes;
  EXPECT_EQ(failure_of(handlers::run_fixed_handler(command, empty_)), "handler output too large");
}

TEST_F(FixedHandlerTest, EveryFailureKillsTheProcessGroup) {
  struct Case {
    const char* name;
    std::string tail;  // what the handler does after starting a helper in its group
    const char* failure;
  };
  // Each tail takes a different way to fail while a helper is still running. The helper's output
  // goes to /dev/null so that it doesn't hold the handler's pipe open; otherwise the run could end
  // as a timeout and not as the failure listed here.
  const Case cases[] = {
      {"output too large", "head -c 5000 /dev/zero | tr '\\0' ' '", "handler output too large"},
      {"exit 1", "echo '{}'; exit 1", "handler failed"},
      {"invalid JSON", "echo '{} {}'", "handler returned invalid JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, a script that never wrote its id would leave the previous case's id to be
    // read, and the check would pass on a process long gone.
    std::filesystem::remove(pid_file());
    config::CommandConfig command =
        handler("sleep 60 >/dev/null 2>&1 &\necho $! > " + pid_file() + "\n" + c.tail + "\n");
    command.max_output_bytes = 1000;
    EXPECT_EQ(failure_of(handlers::run_fixed_handler(command, empty_)), c.failure);
    const pid_t helper = support::read_pid_file(pid_file());
    ASSERT_GT(helper, 0);
    EXPECT_TRUE(support::process_ends(helper));
  }
}

TEST_F(FixedHandlerTest, SilentHandlerTimesOut) {
  // With exec, sleep takes over the shell's process, so the id written from $$ is that of the
  // sleeping process itself and no second process is involved.
  config::CommandConfig command = handler("echo $$ > " + pid_file() + "\nexec sleep 60\n");
  command.timeout_seconds = 1;
  EXPECT_EQ(failure_of(handlers::run_fixed_handler(command, empty_)), "handler timed out");
  const pid_t child = support::read_pid_file(pid_file());
  ASSERT_GT(child, 0);
  EXPECT_TRUE(support::process_ends(child));
}

TEST_F(FixedHandlerTest, GrandchildHoldingTheOutputTimesOutAndIsKilled) {
  // Here sleep inherits the handler's standard output. The handler prints valid JSON and exits
  // with 0, yet the pipe has no end of file while sleep holds it, so the run lasts until the
  // one-second timeout. The leftover process must then be killed although its parent is already
  // gone.
  config::CommandConfig command =
      handler("sleep 60 &\necho $! > " + pid_file() + "\necho '{}'\nexit 0\n");
  command.timeout_seconds = 1;
  EXPECT_EQ(failure_of(handlers::run_fixed_handler(command, empty_)), "handler timed out");
  const pid_t grandchild = support::read_pid_file(pid_file());
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(support::process_ends(grandchild));
}

TEST_F(FixedHandlerTest, PayloadArrivesAsCompactJsonFollowedByEndOfFile) {
  const std::filesystem::path seen = dir_.file("stdin");
  // cat returns only at end of file, so a run that finishes proves that the handler's input was
  // closed. The redirection truncates the file, which lets the second run reuse the script and see
  // only its own payload.
  const config::CommandConfig command = handler("cat > " + seen.string() + "\necho '{}'\n");
  await(handlers::run_fixed_handler(command, empty_));
  EXPECT_EQ(slurp(seen), "{}");

  boost::json::value payload = value_of(R"({"b": [1, {"c": "d é"}], "a": null})");
  await(handlers::run_fixed_handler(command, payload));
  // Members keep their order, b before a, and the accented letter travels as UTF-8, not as an
  // escape.
  EXPECT_EQ(slurp(seen), R"({"b":[1,{"c":"d é"}],"a":null})");
}

TEST_F(FixedHandlerTest, LargeOutputWhileTheHandlerStillWaitsForItsInput) {
  // The handler writes 100,000 bytes before it reads a 300,000-byte payload: neither side fits in
  // a pipe, so only an exchange that writes and reads at once finishes.
  const config::CommandConfig command = handler(
      "printf '\"'; head -c 100000 /dev/zero | tr '\\0' a\n"
      "cat > /dev/null\n"
      "printf '\"'\n");
  // If the exchange wrote the whole payload before reading, both sides would block on full pipes
  // and await would throw the timeout error instead of returning.
  const boost::json::value payload = text_payload(std::string(300000, 'p'));
  const boost::json::value result = await(handlers::run_fixed_handler(command, payload));
  EXPECT_EQ(result.as_string(), std::string(100000, 'a'));
}

// The script turns the NUL-separated entries of /proc/$$/environ into a JSON array. The separator
// starts empty and becomes a comma after the first entry. Entries are not escaped, so the values
// used here must contain no quotes or backslashes.
TEST_F(FixedHandlerTest, EnvironmentIsTheFixedListOnly) {
  // The environment block the handler was started with, in its order (the shell's own view of its
  // variables is neither ordered nor unchanged).
  const config::CommandConfig command = handler(
      "printf '['; sep=''\n"
      "tr '\\0' '\\n' < /proc/$$/environ | { while IFS= read -r line; do "
      "printf '%s\"%s\"' \"$sep\" \"$line\"; sep=','; done; }\n"
      "printf ']'\n");
  struct Saved {
    const char* name;
    std::optional<std::string> value;
  };
  // An empty optional means that the variable was not set and has to be unset again. The values
  // are copied because a pointer from getenv may become invalid once setenv or unsetenv runs.
  Saved saved[] = {{"HOME", {}}, {"USER", {}}, {"LOGNAME", {}}, {"VELNOR_SECRET", {}}};
  for (Saved& entry : saved) {
    if (const char* value = ::getenv(entry.name)) entry.value = value;
  }
  ::unsetenv("HOME");
  ::setenv("USER", "worker-account", 1);
  ::setenv("LOGNAME", "worker-login", 1);
  ::setenv("VELNOR_SECRET", "must-not-leak", 1);
  std::string seen;
  // The environment belongs to the whole test process, so it must be restored even when the run
  // fails. The error text goes into the compared string, where the mismatch will show it.
  try {
    seen = json::serialize(await(handlers::run_fixed_handler(command, empty_)));
  } catch (const std::exception& error) {
    seen = errors::full_chain(error);
  }
  for (const Saved& entry : saved) {
    if (entry.value) {
      ::setenv(entry.name, entry.value->c_str(), 1);
    } else {
      ::unsetenv(entry.name);
    }
  }
  // PATH and LANG have fixed values, while USER and LOGNAME are taken from the worker's own
  // environment. The expected order matters too, since the array is compared as text.
  EXPECT_EQ(
      seen,
      R"(["PATH=/usr/bin:/bin","LANG=C.UTF-8","USER=worker-account","LOGNAME=worker-login"])");
}

TEST_F(FixedHandlerTest, WorkingDirectory) {
  config::CommandConfig command = handler("printf '\"%s\"' \"$(pwd -P)\"");
  // pwd -P prints the path with symbolic links resolved, so the expected path is made canonical as
  // well; a temporary directory may be reached through a link.
  command.working_directory = dir_.path();
  EXPECT_EQ(await(handlers::run_fixed_handler(command, empty_)).as_string(),
            std::filesystem::canonical(dir_.path()).string());
}

TEST_F(FixedHandlerTest, ManagedPythonNotReadyStartsNothing) {
  // The script creates this file as its first act, so its absence shows that no process ran, not
  // merely that the result was refused. The second run, with the readiness flag set, proves that
  // the same script does create it.
  const std::filesystem::path marker = dir_.file("started");
  config::CommandConfig command = handler("touch " + marker.string() + "\necho '{}'\n");
  command.managed_python = true;
  EXPECT_EQ(failure_of(handlers::run_fixed_handler(command, empty_)),
            "managed Python capability is not ready");
  EXPECT_FALSE(std::filesystem::exists(marker));
  const bool python_ready = true;
  EXPECT_EQ(failure_of(handlers::run_fixed_handler(command, empty_, python_ready)), "");
  EXPECT_TRUE(std::filesystem::exists(marker));
}

TEST_F(FixedHandlerTest, ProgramThatCannotStart) {
  config::CommandConfig command;
  command.argv = {dir_.file("missing").string()};
  try {
    await(handlers::run_fixed_handler(command, empty_));
    FAIL() << "started";
  } catch (const errors::Error& error) {
    // The message names the step that failed, and the operating system's reason, ENOENT for the
    // missing program, sits in the cause.
    EXPECT_STREQ(error.what(), "start fixed handler");
    EXPECT_TRUE(errors::has_os_code(error.cause(), ENOENT));
  }
}

// ---------------------------------------------------------------------------------------------
// Built-in jobs

TEST(TextStats, CountingRules) {
  struct Case {
    const char* name;
    std::string text;
    handlers::TextStats expected;
  };
  // Expected values stand in the order bytes, characters, words, lines. Lines are the line feeds,
  // plus one if text follows the last of them: "a\n\n" has 2, "a\nb" also 2, "abc" 1. In the first
  // case two letters take two bytes each, so 12 characters make 14 bytes. A carriage return
  // separates words but doesn't end a line.
  const Case cases[] = {
      {"accented words", "h\u00e9llo w\u00f6rld\n", {14, 12, 2, 1}},
      {"empty", "", {0, 0, 0, 0}},
      {"one line without line feed", "abc", {3, 3, 1, 1}},
      {"line feed at the end", "abc\n", {4, 4, 1, 1}},
      {"two line feeds, the second at the end", "a\n\n", {3, 3, 1, 2}},
      {"line feed followed by text", "a\nb", {3, 3, 2, 2}},
      {"only a line feed", "\n", {1, 1, 0, 1}},
      {"no-break space separates", "a\u00a0b", {4, 3, 2, 1}},
      {"zero-width space does not", "a\u200bb", {5, 3, 1, 1}},
      {"ideographic space and tabs", "\t\u3000x\u2003y  ", {11, 7, 2, 1}},
      {"four-byte characters", "\U0001F600 \U0001F600", {9, 3, 2, 1}},
      {"carriage return only", "a\rb", {3, 3, 2, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const handlers::TextStats stats = handlers::count_text(c.text);
    EXPECT_EQ(stats.bytes, c.expected.bytes);
    EXPECT_EQ(stats.characters, c.expected.characters);
    EXPECT_EQ(stats.words, c.expected.words);
    EXPECT_EQ(stats.lines, c.expected.lines);
  }
}

TEST(TextStats, WhiteSpaceIsExactlyTheUnicodeProperty) {
  const char32_t white[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,  0x1680,
                            0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  // Many of these sit right beside a white code point, such as 0x08 and 0x0E around the range 0x09
  // to 0x0D, or 0x84 and 0x86 around 0x85, so a range that is off by one fails. 0x200B, 0x2060 and
  // 0xFEFF have no width but don't count as white space.
  const char32_t other[] = {0x08,   0x0E,   0x1F,   0x21,   0x84,   0x86,   0x9F,  0x180E,
                            0x200B, 0x200C, 0x2027, 0x202A, 0x2060, 0xFEFF, 0x3001};
  for (char32_t c : white)
    EXPECT_TRUE(text::is_white_space(c)) << std::hex << static_cast<std::uint32_t>(c);
  for (char32_t c : other)
    EXPECT_FALSE(text::is_white_space(c)) << std::hex << static_cast<std::uint32_t>(c);
}

TEST(TextStats, JobResultAndBadPayloads) {
  const boost::json::value result =
      handlers::text_stats_job(text_payload("h\u00e9llo w\u00f6rld\n"));
  EXPECT_EQ(json::serialize(result), R"({"bytes":14,"characters":12,"words":2,"lines":1})");
  // A wrong type, a missing member and a payload that isn't an object all end in the same message,
  // so no JSON library error reaches the caller.
  for (const char* payload : {R"({"text":42})", R"({})", R"("text")", R"(["text"])", "null"}) {
    SCOPED_TRACE(payload);
    try {
      handlers::text_stats_job(value_of(payload));
      ADD_FAILURE() << "accepted";
    } catch (const errors::Error& error) {
      EXPECT_STREQ(error.what(), "text_stats needs text");
    }
  }
}

TEST(Sha256Job, KnownAnswersAndBadPayloads) {
  EXPECT_EQ(
      json::serialize(handlers::sha256_job(text_payload("abc"))),
      R"({"sha256":"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad","bytes":3})");
  // Empty text is valid input with a digest of its own; only a missing or non-string member is
  // refused.
  EXPECT_EQ(
      json::serialize(handlers::sha256_job(text_payload(""))),
      R"({"sha256":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855","bytes":0})");
  for (const char* payload : {R"({"text":null})", R"({"txt":"abc"})", "3"}) {
    SCOPED_TRACE(payload);
    try {
      handlers::sha256_job(value_of(payload));
      ADD_FAILURE() << "accepted";
    } catch (const errors::Error& error) {
      EXPECT_STREQ(error.what(), "sha256 needs text");
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Dispatch

class FakeTelemetry : public handlers::TelemetryJobs {
 public:
  asio::awaitable<boost::json::value> store_metrics(const metrics::MongoConfig& mongodb,
                                                    const boost::json::value& payload) override {
    co_return answer("metrics", mongodb, payload);
  }
  asio::awaitable<boost::json::value> store_events(const metrics::MongoConfig& mongodb,
                                                   const boost::json::value& payload) override {
    co_return answer("events", mongodb, payload);
  }
  asio::awaitable<boost::json::value> query_events(const metrics::MongoConfig& mongodb,
                                                   const boost::json::value& payload) override {
    co_return answer("query", mongodb, payload);
  }

 private:
  // Echoes the job name and both arguments, so a test can tell from the result which method was
  // called and what the dispatcher passed to it.
  static boost::json::value answer(const char* job, const metrics::MongoConfig& mongodb,
                                   const boost::json::value& payload) {
    boost::json::object result;
    result["job"] = job;
    result["uri_file"] = mongodb.uri_file.string();
    result["payload"] = payload;
    return result;
  }
};

class DispatchTest : public ::testing::Test {
 protected:
  std::string failure(std::string_view kind, const boost::json::value& payload,
                      handlers::TelemetryJobs* telemetry = nullptr) {
    // The coroutine finishes inside this call, so a temporary payload given by a test lives long
    // enough. The fixture's configuration is read afresh each time, which lets tests change it
    // between calls.
    return failure_of(handlers::run_capability(kind, payload, config_, prepared_, telemetry));
  }
  boost::json::value result(std::string_view kind, const boost::json::value& payload,
                            handlers::TelemetryJobs* telemetry = nullptr) {
    return await(handlers::run_capability(kind, payload, config_, prepared_, telemetry));
  }

  support::TempDir dir_;
  config::WorkerConfig config_;
  worker::Prepared prepared_;
};

TEST_F(DispatchTest, BuiltInKindsWinOverCommandsOfTheSameName) {
  config::CommandConfig impostor;
  // The script prints a string, not an object, so as_object() below would throw if it were ever
  // chosen over the built-in job.
  impostor.argv = {support::write_script(dir_.file("impostor"), "echo '\"impostor\"'\n")};
  config_.commands["sha256"] = impostor;
  config_.commands["text_stats"] = impostor;
  EXPECT_EQ(result("sha256", text_payload("abc")).as_object().at("bytes").as_uint64(), 3u);
  EXPECT_EQ(result("text_stats", text_payload("a b")).as_object().at("words").as_uint64(), 2u);
  // A built-in job that rejects its payload doesn't fall back to the command of the same name.
  EXPECT_EQ(failure("text_stats", value_of(R"({"text":42})")), "text_stats needs text");
}

TEST_F(DispatchTest, CommandCapabilitiesRunThroughTheHandlerProtocol) {
  config::CommandConfig echo;
  echo.argv = {support::write_script(dir_.file("echo"), "cat\n")};
  config_.commands["demo.echo-v1"] = echo;
  const boost::json::value payload = value_of(R"({"x":[1,2]})");
  EXPECT_EQ(result("demo.echo-v1", payload), payload);
  // Kinds are compared exactly.
  EXPECT_EQ(failure("demo.Echo-v1", payload), "unsupported capability");
  EXPECT_EQ(failure("media.video-poster.v1", payload), "unsupported capability");
}

TEST_F(DispatchTest, TelemetryJobsNeedTheStorageRoleTheTableAndTheSubsystem) {
  struct Case {
    const char* kind;
    const char* without_role;
    const char* without_table;
    const char* without_subsystem;
    const char* job;
  };
  const Case cases[] = {
      {"metrics.store.v1", "verified metrics storage unavailable",
       "metrics storage is not configured", "MongoDB storage unavailable", "metrics"},
      {"events.store.v1", "verified event storage unavailable", "event storage not configured",
       "event storage unavailable", "events"},
      {"events.query.v1", "verified event history unavailable", "event history not configured",
       "event history unavailable", "query"},
  };
  FakeTelemetry telemetry;
  const boost::json::value payload = value_of(R"({"samples":[]})");
  // Each step takes away one condition and keeps the other two, so each message can be tied to its
  // cause. The role is cleared at the top because the previous case left it active.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    prepared_.storage_role_active = false;
    config_.mongodb = metrics::MongoConfig{"/var/lib/velnor/mongo.uri"};
    EXPECT_EQ(failure(c.kind, payload, &telemetry), c.without_role);
    prepared_.storage_role_active = true;
    config_.mongodb.reset();
    EXPECT_EQ(failure(c.kind, payload, &telemetry), c.without_table);
    config_.mongodb = metrics::MongoConfig{"/var/lib/velnor/mongo.uri"};
    EXPECT_EQ(failure(c.kind, payload, nullptr), c.without_subsystem);
    // With all three conditions met, the fake's answer shows that the right job ran with the
    // configured file and the untouched payload.
    const boost::json::object answer = result(c.kind, payload, &telemetry).as_object();
    EXPECT_EQ(answer.at("job").as_string(), c.job);
    EXPECT_EQ(answer.at("uri_file").as_string(), "/var/lib/velnor/mongo.uri");
    EXPECT_EQ(answer.at("payload"), payload);
  }
}

}  // namespace
