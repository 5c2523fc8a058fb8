// The desktop modes: the local protocol, text counts, job admission, the storage directory and its
// cleanup, and the parent-lifetime watch of standard input.
#include "desktop/desktop_local.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "core/security.hpp"
#include "support/errors.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The answer is compared as text, so the cases also fix the order of the keys and the lack of
// blanks between them.
std::string answer(std::string_view input) {
  return json::serialize(desktop_local::execute(input));
}

std::string error_of(std::string_view input) {
  return support::error_of([&] { desktop_local::execute(input); });
}

TEST(DesktopLocal, AnswersSha256AndTextStats) {
  struct Case {
    std::string request;
    std::string answer;
  };
  // "YQ==" decodes to the single byte "a", so the second and third rows must give the same digest,
  // and a null base64 counts as absent, not as a second input. A request may also be an array,
  // with its values in the order operation, text, base64. Blanks around the JSON value are
  // accepted.
  const std::vector<Case> cases = {
      {R"({"operation":"sha256","text":""})",
       R"({"algorithm":"SHA-256","hex":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855","bytes":0})"},
      {R"({"operation":"sha256","base64":"YQ=="})",
       R"({"algorithm":"SHA-256","hex":"ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb","bytes":1})"},
      {R"({"operation":"sha256","text":"a","base64":null})",
       R"({"algorithm":"SHA-256","hex":"ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb","bytes":1})"},
      {R"(["text_stats","a b",null])", R"({"bytes":3,"characters":3,"words":2,"lines":1})"},
      {" \t\r\n{\"operation\":\"text_stats\",\"text\":\"\"} \n",
       R"({"bytes":0,"characters":0,"words":0,"lines":0})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(answer(c.request), c.answer);
  }
}

TEST(DesktopLocal, RefusesInOrder) {
  const std::string long_text(1048577, 'a');
  struct Case {
    std::string request;
    std::string error;
  };
  // Operation names are matched by exact case. "YQ" has two characters, which is no multiple of
  // four, so its length alone refuses it. The long text is 1024 * 1024 + 1 bytes, one more than 1
  // MiB. The last row decodes to 44739248 / 4 * 3 = 33554436 bytes, four above 32 MiB; its message
  // shows that a request this long still passes the limit on the whole input.
  const std::vector<Case> cases = {
      {R"({"operation":"sha256","text":"a","base64":"YQ=="})", "choose one input"},
      {R"({"operation":"sha256"})", "choose one input"},
      {R"({"operation":"SHA256","text":"a"})", "unsupported local operation"},
      {R"({"operation":"text_stats","base64":"YQ=="})", "text is required"},
      {R"({"operation":"sha256","base64":"YQ"})", "invalid base64 length"},
      {R"({"operation":"sha256","text":")" + long_text + R"("})", "text exceeds limit"},
      {R"({"operation":"text_stats","text":")" + long_text + R"("})", "text exceeds limit"},
      {R"({"operation":"sha256","base64":")" + std::string(44739248, 'A') + R"("})",
       "hash exceeds limit"},
  };
  for (const Case& c : cases) {
    // Without the cut, a failure would print the megabytes of text in the last rows.
    SCOPED_TRACE(c.request.substr(0, 60));
    EXPECT_EQ(error_of(c.request), c.error);
  }
  EXPECT_THAT(error_of(R"({"operation":"sha256","text":"a","x":1})"),
              HasSubstr("unknown field `x`"));
  // A repeated key is an error here, where many JSON readers would keep the last value.
  EXPECT_THAT(error_of(R"({"operation":"sha256","text":"a","text":"b"})"),
              HasSubstr("duplicate field `text`"));
  EXPECT_THAT(error_of(R"({"operation":"sha256","text":1})"), HasSubstr("invalid type"));
  // The array form cannot leave out its last value: two elements are refused, though the same
  // request as an object needs no base64.
  EXPECT_THAT(error_of(R"(["sha256","a"])"), HasSubstr("invalid length 2"));
  EXPECT_THAT(error_of(R"({"operation":"sha256","text":"a"} x)"), HasSubstr("trailing"));
}

TEST(DesktopLocal, RequestLengthLimitIsExact) {
  const std::string request = R"({"operation":"text_stats","text":"a"})";
  // Blanks at the end are valid JSON but count towards the length, so the padding brings the
  // request to exactly kMaxRequestBytes without changing its meaning.
  std::string padded = request + std::string(desktop_local::kMaxRequestBytes - request.size(), ' ');
  EXPECT_EQ(answer(padded), R"({"bytes":1,"characters":1,"words":1,"lines":1})");
  padded += ' ';
  EXPECT_EQ(error_of(padded), "local input exceeds limit");
  // A decoded base64 input above 32 MiB cannot be hashed.
  const std::string too_much =
      R"({"operation":"sha256","base64":")" + std::string(44739244, 'A') + R"("})";
  // 44739244 / 4 * 3 = 33554433, one byte above 33554432.
  EXPECT_EQ(error_of(too_much), "hash exceeds limit");
}

TEST(DesktopLocal, TextStatsCounts) {
  struct Case {
    std::string text;
    std::uint64_t bytes, characters, words, lines;
  };
  // Characters are code points: "\xC3\xA9" is two bytes but one character. U+00A0 separates words,
  // while the control character 0x1f does not. Only "\n" ends a line, and a final one opens no
  // further line: "a\n" is one line, "a\nb" two and "a\rb" one. Two literals are split because "b"
  // is a hex digit and would be read as part of the escape before it.
  const std::vector<Case> cases = {
      {"", 0, 0, 0, 0},
      {"a\n", 2, 2, 1, 1},
      {"a\nb", 3, 3, 2, 2},
      {"\n\n", 2, 2, 0, 2},
      {"a\r\nb", 4, 4, 2, 2},
      {"\xC3\xA9", 2, 1, 1, 1},
      {"a\xC2\xA0"
       "b",
       4, 3, 2, 1},
      {"  a  b ", 7, 7, 2, 1},
      {"a\rb", 3, 3, 2, 1},
      {"a\x1f"
       "b",
       3, 3, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const boost::json::object stats = desktop_local::text_stats(c.text);
    EXPECT_EQ(json::serialize(stats), "{\"bytes\":" + std::to_string(c.bytes) +
                                          ",\"characters\":" + std::to_string(c.characters) +
                                          ",\"words\":" + std::to_string(c.words) +
                                          ",\"lines\":" + std::to_string(c.lines) + "}");
  }
}

TEST(DesktopLocal, ValidatesBundledJobs) {
  // Gives an empty string for an accepted job. The payload is turned from text into a tree and
  // then into a value, which is what validate_job takes.
  const auto check = [](std::string_view kind, std::string_view payload) {
    return support::error_of(
        [&] { desktop_local::validate_job(kind, json::value_from_tree(json::parse(payload))); });
  };
  // This kind is accepted with a null payload; the video poster kind at the end is refused with
  // the same payload, so there the kind alone decides.
  EXPECT_EQ(check("media.image-preview.v1", "null"), "");
  EXPECT_EQ(check("sha256", R"({"text":"a"})"), "");
  // An array payload fills the single field text by position, so one element is accepted and two
  // are refused below.
  EXPECT_EQ(check("sha256", R"(["a"])"), "");
  EXPECT_EQ(check("text_stats", R"({"text":""})"), "");
  EXPECT_THAT(check("sha256", R"({"text":"a","more":1})"), HasSubstr("unknown field `more`"));
  EXPECT_THAT(check("text_stats", R"({"text":5})"), HasSubstr("invalid type"));
  EXPECT_THAT(check("sha256", R"({})"), HasSubstr("missing field `text`"));
  EXPECT_THAT(check("sha256", R"(["a","b"])"), HasSubstr("invalid length"));
  EXPECT_THAT(check("sha256", R"("a")"), HasSubstr("invalid type"));
  EXPECT_EQ(check("sha256", R"({"text":")" + std::string(1048577, 'x') + R"("})"),
            "job text exceeds limit");
  EXPECT_EQ(check("SHA256", R"({"text":"a"})"), "unsupported bundled worker operation");
  EXPECT_EQ(check("media.video-poster.v1", "null"), "unsupported bundled worker operation");
}

// --- storage ---

std::string storage_error(const fs::path& directory) {
  return support::error_of([&] { desktop_local::prepare_storage(directory); });
}

std::string cleanup_error(const fs::path& directory) {
  return support::error_of([&] { desktop_local::cleanup_storage(directory); });
}

TEST(DesktopStorage, PathRules) {
  support::TempDir temp;
  // The root has no parent in which a directory could be made. In the rows after it, ".." is
  // refused and not resolved, since resolving it by text can name another place when a link is
  // involved.
  EXPECT_EQ(storage_error("/"), "storage parent required");
  EXPECT_EQ(storage_error("//"), "storage parent required");
  EXPECT_EQ(storage_error(""), "absolute normalized storage path required");
  EXPECT_EQ(storage_error("relative/state"), "absolute normalized storage path required");
  EXPECT_EQ(storage_error(temp.path() / ".." / "x"), "absolute normalized storage path required");

  // "." components, repeated "/" and a trailing "/" change nothing.
  const std::string dotted = temp.path().string() + "/./state//";
  EXPECT_EQ(storage_error(dotted), "");
  struct stat status {};
  ASSERT_EQ(::lstat(temp.file("state").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);
  // Run twice: the existing directory is fine.
  EXPECT_EQ(storage_error(temp.file("state")), "");
  // Widened in between, it is refused and left as it is.
  fs::permissions(temp.file("state"), fs::perms(0755));
  EXPECT_EQ(storage_error(temp.file("state")), "storage must be private and owned");
  ASSERT_EQ(::lstat(temp.file("state").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0755u);

  // An ancestor that is a link fails; the same place through its real path succeeds.
  fs::create_directory(temp.file("real"));
  fs::create_directory_symlink(temp.file("real"), temp.file("link"));
  EXPECT_EQ(storage_error(temp.file("link") / "state"),
            "storage ancestors must be real directories");
  EXPECT_EQ(storage_error(temp.file("real") / "state"), "");
  // A missing ancestor is the system's error.
  EXPECT_NE(storage_error(temp.file("missing") / "state"), "");
  // Missing parents are not created on the way to the storage directory.
  EXPECT_FALSE(fs::exists(temp.file("missing")));
  // A file where the storage directory should be.
  support::write_private_file(temp.file("file"), "x");
  EXPECT_EQ(storage_error(temp.file("file")), "storage must be private and owned");
}

TEST(DesktopStorage, CleanupRemovesOnlyTheWorkerCredentialsAndJournal) {
  support::TempDir temp;
  const fs::path state = temp.file("state");
  EXPECT_NE(cleanup_error(state), "");
  EXPECT_FALSE(fs::exists(state));

  desktop_local::prepare_storage(state);
  // Files that are absent are no error, so cleaning an empty directory succeeds.
  EXPECT_EQ(cleanup_error(state), "");

  // The token, the database and the side files that SQLite may leave next to a database.
  const std::vector<std::string> removed = {"worker.token", "worker.sqlite3", "worker.sqlite3-wal",
                                            "worker.sqlite3-shm", "worker.sqlite3-journal"};
  const std::vector<std::string> kept = {"worker.events.sqlite3", "worker.health.json"};
  for (const auto& name : removed) support::write_private_file(state / name, "x");
  for (const auto& name : kept) support::write_private_file(state / name, "x");

  // One file that is not private: nothing is removed.
  fs::permissions(state / "worker.token", fs::perms(0644));
  // Only worker.token was widened, yet the other files must survive too, so the check has to come
  // before the first removal.
  EXPECT_EQ(cleanup_error(state),
            "private file must belong to service account, have one link and mode 600");
  for (const auto& name : removed) EXPECT_TRUE(fs::exists(state / name)) << name;
  fs::permissions(state / "worker.token", fs::perms(0600));

  // While the worker holds the database lock, nothing is removed either.
  {
    // The lock lasts as long as this object, so leaving the block releases it and the next cleanup
    // can succeed.
    const security::File lock = security::database_lock(state / "worker.sqlite3");
    EXPECT_NE(cleanup_error(state), "");
    for (const auto& name : removed) EXPECT_TRUE(fs::exists(state / name)) << name;
  }

  EXPECT_EQ(cleanup_error(state), "");
  for (const auto& name : removed) EXPECT_FALSE(fs::exists(state / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(state / name)) << name;
  // The lock file stays. If it were deleted, a process with the old file open and one that creates
  // a new file could both hold a lock at once.
  EXPECT_TRUE(fs::exists(state / "worker.sqlite3.lock"));

  // A directory with wider permissions is refused, and one that is a file is not state at all.
  fs::permissions(state, fs::perms(0750));
  EXPECT_EQ(cleanup_error(state), "storage must be private and owned");
  support::write_private_file(temp.file("plain"), "x");
  EXPECT_EQ(cleanup_error(temp.file("plain")), "existing private state required");
}

TEST(DesktopStorage, ModesPrintOnlyTheirFixedLines) {
  support::TempDir temp;
  const std::string binary = VELNOR_COMPUTE_BINARY;
  const std::string dir = temp.file("state").string();
  const std::string failure = "Desktop storage could not be prepared.\n";
  struct Case {
    std::vector<std::string> arguments;
    std::string out;
    std::string err;
    int status;
  };
  // The rows run in order on one directory: the first creates it, the second finds it there and
  // the third cleans it. The refused rows show that the flag comes first, with exactly one value
  // after it. Their output is the same line whatever the cause, so neither path nor reason is
  // printed.
  const std::vector<Case> cases = {
      {{"desktop-storage", "--directory", dir}, "{\"ok\":true}\n", "", 0},
      {{"desktop-storage", "--directory", dir}, "{\"ok\":true}\n", "", 0},
      {{"desktop-cleanup", "--directory", dir}, "{\"ok\":true}\n", "", 0},
      {{"desktop-storage", dir, "--directory"}, "", failure, 1},
      {{"desktop-storage", "--directory", dir, "extra"}, "", failure, 1},
      {{"desktop-cleanup", "--directory"}, "", failure, 1},
      {{"desktop-cleanup", "--directory", dir + "/missing"}, "", failure, 1},
      {{"desktop-storage", "--directory", "relative"}, "", failure, 1},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {binary};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    const support::RunResult result = support::run(argv);
    EXPECT_EQ(result.stdout_text, c.out);
    EXPECT_EQ(result.stderr_text, c.err);
    EXPECT_EQ(result.exit_status, c.status);
  }
}

TEST(DesktopLocalMode, AnswersOneLineOrTheFixedFailure) {
  const std::string binary = VELNOR_COMPUTE_BINARY;
  struct Case {
    std::string input;
    std::string out;
    std::string err;
    int status;
  };
  const std::string failure = "Desktop processing could not complete.\n";
  // Empty input is not a JSON value, so it fails like a bad request. The reason execute gives for
  // the last row, "choose one input", does not reach the output.
  const std::vector<Case> cases = {
      {R"({"operation":"text_stats","text":"a b"})",
       "{\"bytes\":3,\"characters\":3,\"words\":2,\"lines\":1}\n", "", 0},
      {"", "", failure, 1},
      {R"({"operation":"sha256"})", "", failure, 1},
  };
  for (const Case& c : cases) {
    support::RunOptions options;
    options.argv = {binary, "desktop-local"};
    options.stdin_text = c.input;
    const support::RunResult result = support::run(options);
    EXPECT_EQ(result.stdout_text, c.out);
    EXPECT_EQ(result.stderr_text, c.err);
    EXPECT_EQ(result.exit_status, c.status);
  }
}

// --- parent lifetime ---

// Puts `fd` on standard input for the test's duration and restores the original afterwards.
class StandardInput {
 public:
  // The original is duplicated before dup2 replaces it; without the copy there would be nothing to
  // restore. The caller still owns fd and has to close it.
  explicit StandardInput(int fd) : saved_(::dup(STDIN_FILENO)) {
    ::dup2(fd, STDIN_FILENO);
    // The end-of-file and error flags belong to the stdio stream, not to the descriptor, so they
    // would survive the switch.
    std::clearerr(stdin);
  }
  ~StandardInput() {
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
    std::clearerr(stdin);
  }

 private:
  int saved_;
};

TEST(ParentLifetime, RequiresAPipe) {
  support::TempDir temp;
  support::write_private_file(temp.file("input"), "");
  // An empty regular file is at its end from the start, which would look the same as a parent that
  // has gone.
  const int file = ::open(temp.file("input").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(file, 0);
  {
    StandardInput input(file);
    EXPECT_EQ(support::error_of([] { desktop_local::parent_lifetime(); }),
              "parent lifetime pipe required");
  }
  ::close(file);
}

TEST(ParentLifetime, EndsWhenTheParentClosesOrWrites) {
  for (const bool write_byte : {false, true}) {
    SCOPED_TRACE(write_byte);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    // Declared before the runtime and the watch, so it is destroyed after both and the original
    // input returns only when nothing waits on the pipe. Descriptor 0 is a duplicate of the read
    // end, so closing fds[0] below does not take the pipe away from the watch.
    StandardInput input(fds[0]);
    // The runtime outlives the watch: the notice it waits on belongs to the runtime's executor.
    runtime::Runtime runtime(1, 1);
    const desktop_local::ParentLifetime parent = desktop_local::parent_lifetime();
    EXPECT_FALSE(parent.ended());
    if (write_byte) {
      // The write end stays open in this case, so the watch has to end on the byte itself and not
      // on end of file.
      ASSERT_EQ(::write(fds[1], "x", 1), 1);
    } else {
      ::close(fds[1]);
      // Marks the end as closed, so the cleanup below does not close a number that may be in use
      // again.
      fds[1] = -1;
    }
    // Waits until the watch has noticed; asking ended() straight after the write or close could
    // come too early.
    runtime.block_on(parent.gone());
    EXPECT_TRUE(parent.ended());
    // Once gone, it stays gone.
    runtime.block_on(parent.gone());
    if (fds[1] >= 0) ::close(fds[1]);
    ::close(fds[0]);
  }
}

}  // namespace
