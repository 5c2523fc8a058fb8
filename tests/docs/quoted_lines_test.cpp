// Lines the documents quote from the real binary's standard error. Each case names a document, the
// line it quotes and the state in which it says the line appears; the document must hold the line
// word for word (its line breaks read as spaces), and velnor-compute, started on that state, must
// print it. A case may also say that a line does not appear, where the document ties the line to
// one cause.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/build_constants.hpp"
#include "core/crypto.hpp"
#include "support/background_process.hpp"
#include "support/collapsed_text.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path source_directory() { return fs::path(VELNOR_SOURCE_DIR); }

using support::collapsed;

// A loopback port bound and never listened on: a worker's connections to it are refused at once,
// and no other test can take it while the socket is held.
class SilentPort {
 public:
  SilentPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (fd_ < 0) throw std::runtime_error("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ::close(fd_);
      throw std::runtime_error("bind a loopback port");
    }
    port_ = ntohs(address.sin_port);
  }
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;
  ~SilentPort() { ::close(fd_); }

  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

// What one start of the binary printed on standard error.
struct StartErrors {
  std::string errors;
};

// The coordinator of examples/coordinator.toml with `line` written right below its bare `[nodes]`
// header, started once; its start must fail.
StartErrors coordinator_with_below_nodes(const std::string& line) {
  const support::TempDir dir;
  std::string text = support::read_file(source_directory() / "examples" / "coordinator.toml");
  const std::size_t header = text.find("\n[nodes]\n");
  if (header == std::string::npos) throw std::runtime_error("no bare [nodes] header");
  text.insert(header + 9, line + "\n");
  const fs::path config = dir.file("coordinator.toml");
  support::write_private_file(config, text);
  support::BackgroundProcess coordinator(
      {VELNOR_COMPUTE_BINARY, "coordinator", "--config", config.string()});
  const std::optional<int> status = coordinator.wait_exit(30s);
  EXPECT_EQ(status, 1) << coordinator.stderr_text();
  return {coordinator.stderr_text()};
}

// A worker with nothing to offer but the text kinds, whose coordinator never answers, started
// once on a state directory that `prepare` fills first; stopped once it has said it started.
StartErrors worker_with_state(const std::function<void(const fs::path& state)>& prepare) {
  const support::TempDir dir;
  const SilentPort coordinator;
  const fs::path state = dir.file("state");
  fs::create_directory(state);
  fs::permissions(state, fs::perms::owner_all, fs::perm_options::replace);
  prepare(state);
  support::write_private_file(dir.file("worker.token"), support::random_token() + "\n");
  const fs::path config = dir.file("worker.toml");
  support::write_private_file(
      config, "node_id = \"video-1\"\nlabel = \"\"\ncoordinator_url = \"http://127.0.0.1:" +
                  std::to_string(coordinator.port()) +
                  "/\"\nallow_loopback_http = true\ntoken_file = \"" +
                  dir.file("worker.token").string() + "\"\ndatabase = \"" +
                  (state / "worker.sqlite3").string() +
                  "\"\nimage_previews = false\nvideo_processing = false\n");
  support::BackgroundProcess worker({VELNOR_COMPUTE_BINARY, "worker", "--config", config.string()});
  const std::string started = "compute worker " + std::string(build::kVersion) + " started\n";
  EXPECT_TRUE(worker.wait_for_stderr(started, 60s)) << worker.stderr_text();
  worker.send_signal(SIGTERM);
  EXPECT_EQ(worker.wait_exit(30s), 0) << worker.stderr_text();
  return {worker.stderr_text()};
}

// A file of the worker's state made readable by the group, as a copy or a wrong umask leaves it.
void group_readable(const fs::path& path, std::string_view content) {
  support::write_private_file(path, content);
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read,
                  fs::perm_options::replace);
}

std::string content_key() {
  const std::vector<std::uint8_t> bytes = crypto::random_bytes(32);
  return std::string(bytes.begin(), bytes.end());
}

struct QuotedLine {
  std::string name;      // the test's name
  std::string document;  // below the source directory
  std::string line;      // as the document quotes it, and as the binary prints it
  std::function<StartErrors()> start;
  bool printed = true;
};

void PrintTo(const QuotedLine& the, std::ostream* out) { *out << the.name; }

class QuotedLines : public ::testing::TestWithParam<QuotedLine> {};

TEST_P(QuotedLines, TheDocumentsLineIsWhatTheBinaryPrints) {
  const QuotedLine& the = GetParam();
  const std::string document = support::read_file(source_directory() / the.document);
  ASSERT_FALSE(document.empty()) << "cannot read " << the.document;
  if (the.printed) {
    EXPECT_NE(collapsed(document).find(the.line), std::string::npos)
        << the.document << " does not quote: " << the.line;
  }
  const StartErrors run = the.start();
  EXPECT_EQ(run.errors.find(the.line) != std::string::npos, the.printed) << run.errors;
}

const std::string kEventBufferLine =
    "operational event buffer unavailable; compute remains enabled";

INSTANTIATE_TEST_SUITE_P(
    Cases, QuotedLines,
    ::testing::Values(
        // A top-level key below the bare header of a table of named entries is one more entry.
        QuotedLine{"TopLevelKeyBelowTheNodesHeader", "docs/configuration.md",
                   "invalid type: integer `60`, expected struct NodeAccess",
                   [] { return coordinator_with_below_nodes("lease_seconds = 60"); }},
        QuotedLine{"EventBufferContentKeyReadableByTheGroup", "docs/configuration.md",
                   kEventBufferLine,
                   [] {
                     return worker_with_state([](const fs::path& state) {
                       group_readable(state / "worker.events.content.key", content_key());
                     });
                   }},
        QuotedLine{"EventBufferDatabaseReadableByTheGroup", "docs/configuration.md",
                   kEventBufferLine,
                   [] {
                     return worker_with_state([](const fs::path& state) {
                       group_readable(state / "worker.events.sqlite3", "");
                     });
                   }},
        // The line is tied to the buffer's files: a private state gives none.
        QuotedLine{"EventBufferOfAPrivateState", "docs/configuration.md", kEventBufferLine,
                   [] { return worker_with_state([](const fs::path&) {}); }, false}),
    [](const ::testing::TestParamInfo<QuotedLine>& info) { return info.param.name; });

}  // namespace
