// The example configurations in examples/ against the real readers: every file loads with
// config::load and passes validate() once its installed locations point into a private temporary
// directory, the example workers are enrolled for everything they offer, and the real coordinator
// starts on its example file and stops on SIGTERM.
//
// The examples name installed locations (/etc/velnor-compute, /var/lib/velnor-compute, a worker
// account's home /home/velnor) and the placeholder @DESIGNATED_STORAGE_NODE@; a test rewrites
// those and nothing else, so whatever else an example says is what the readers see.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "coordinator/coordinator_config.hpp"
#include "core/build_constants.hpp"
#include "core/config_file.hpp"
#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "node/node_bootstrap_definitions.hpp"
#include "protocol/job_kinds.hpp"
#include "support/background_process.hpp"
#include "support/files.hpp"
#include "support/media_tools_stand_in.hpp"
#include "support/temp_dir.hpp"
#include "worker/worker_config.hpp"

namespace {

namespace fs = std::filesystem;
using support::replace_all;
using namespace std::chrono_literals;

constexpr std::string_view kDesignatedPlaceholder = "@DESIGNATED_STORAGE_NODE@";

// Each installed location the examples use, and the directory below the test's own that stands
// in for it.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kInstalledRoots = {{
    {"/etc/velnor-compute", "etc"},
    {"/var/lib/velnor-compute", "var"},
    {"/home/velnor", "home"},
}};

enum class ExampleRole { coordinator, worker };

// coordinator.toml is the coordinator's file; worker-*.toml are workers' files.
std::optional<ExampleRole> role_of(const fs::path& example) {
  const std::string name = example.filename().string();
  if (name == "coordinator.toml") return ExampleRole::coordinator;
  if (name.starts_with("worker-")) return ExampleRole::worker;
  return std::nullopt;
}

fs::path examples_directory() { return fs::path(VELNOR_SOURCE_DIR) / "examples"; }

// Every examples/*.toml, in name order.
std::vector<fs::path> example_files() {
  std::vector<fs::path> files;
  for (const fs::directory_entry& entry : fs::directory_iterator(examples_directory())) {
    if (entry.path().extension() == ".toml") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

fs::path the_coordinator_example() { return examples_directory() / "coordinator.toml"; }

std::vector<fs::path> worker_examples() {
  std::vector<fs::path> workers;
  for (const fs::path& file : example_files()) {
    if (role_of(file) == ExampleRole::worker) workers.push_back(file);
  }
  return workers;
}

// Sets the `bind` line of a coordinator file to `bind`, or puts one first when it has none.
std::string with_bind(const std::string& text, const std::string& bind) {
  const std::string line = "bind = \"" + bind + "\"";
  std::istringstream lines(text);
  std::string out;
  std::string current;
  bool replaced = false;
  while (std::getline(lines, current)) {
    const bool is_bind = current.starts_with("bind ") || current.starts_with("bind=");
    out += is_bind ? line : current;
    out += '\n';
    replaced |= is_bind;
  }
  return replaced ? out : line + "\n" + out;
}

// One example made concrete in a private temporary directory.
class Installation {
 public:
  explicit Installation(const fs::path& example) : source_(example) {
    text_ = support::read_file(example);
    if (text_.empty()) throw std::runtime_error("cannot read " + example.string());
    for (const auto& [installed, local] : kInstalledRoots) {
      replace_all(text_, installed, (dir_.path() / local).string());
    }
    replace_all(text_, kDesignatedPlaceholder, build::kDesignatedStorageNode);
  }

  // The directory that stands in for the installed location `installed`.
  fs::path stand_in(std::string_view installed) const {
    for (const auto& [root, local] : kInstalledRoots) {
      if (root == installed) return dir_.path() / local;
    }
    throw std::runtime_error("no stand-in for " + std::string(installed));
  }

  // The example as written, and as rewritten.
  std::string original() const { return support::read_file(source_); }
  std::string& text() { return text_; }

  // Writes the rewritten file as a private file and answers its path.
  fs::path write() const {
    const fs::path path = dir_.file(source_.filename().string());
    support::write_private_file(path, text_);
    return path;
  }

  // Puts a private file at `path`, which must lie in this installation; every directory above it
  // up to the test's own directory is made private too.
  void provide(const fs::path& path, std::string_view content) const {
    provide_directory(path.parent_path());
    support::write_private_file(path, content);
  }

  // Makes `directory` and every directory between it and the test's own, each with mode 0700.
  void provide_directory(const fs::path& directory) const {
    require_inside(directory);
    fs::create_directories(directory);
    const std::size_t root_length = dir_.path().native().size();
    for (fs::path at = directory.lexically_normal(); at.native().size() > root_length;
         at = at.parent_path()) {
      if (at.has_filename() && ::chmod(at.c_str(), 0700) != 0) {
        throw std::runtime_error("chmod " + at.string());
      }
    }
  }

 private:
  // Nothing a test writes may land outside its temporary directory, whatever an example names.
  void require_inside(const fs::path& path) const {
    const fs::path relative = path.lexically_normal().lexically_relative(dir_.path());
    if (relative.empty() || relative.native().starts_with("..")) {
      throw std::runtime_error("example names a location outside its installation: " +
                               path.string());
    }
  }

  fs::path source_;
  support::TempDir dir_;
  std::string text_;
};

// config::load with the whole error chain in a failure, the TOML reader's report included.
template <class Record>
Record load(const fs::path& path) {
  try {
    return config::load<Record>(path);
  } catch (const std::exception& error) {
    throw std::runtime_error(errors::full_chain(error));
  }
}

std::string random_key() {
  const std::vector<std::uint8_t> bytes = crypto::random_bytes(32);
  return std::string(bytes.begin(), bytes.end());
}

// What the coordinator reads at start-up: a fresh token in every token file (all different), the
// vault key, and the database's directory.
void provide_coordinator_files(const Installation& installed,
                               const config::CoordinatorConfig& config) {
  std::vector<fs::path> tokens = {config.producer_token_file, config.observer_token_file};
  if (config.worker_ip_proxy_token_file) tokens.push_back(*config.worker_ip_proxy_token_file);
  for (const auto& [node_id, access] : config.nodes) tokens.push_back(access.token_file);
  for (const fs::path& token : tokens) installed.provide(token, support::random_token() + "\n");
  if (config.postgres_vault_key_file) {
    installed.provide(*config.postgres_vault_key_file, random_key());
  }
  installed.provide_directory(config.database.parent_path());
}

// What a worker reads at start-up: its token file, and the private directory of its state.
void provide_worker_files(const Installation& installed, const config::WorkerConfig& config) {
  installed.provide(config.token_file, support::random_token() + "\n");
  installed.provide_directory(config.database.parent_path());
}

// ---------------------------------------------------------------------------------------------
// Every example loads and validates.

class Example : public ::testing::TestWithParam<fs::path> {};

TEST_P(Example, LoadsWithTheRealReaderAndValidates) {
  Installation installed(GetParam());
  EXPECT_EQ(installed.original().find(build::kDesignatedStorageNode), std::string::npos)
      << "the designated storage node's id is written as a literal; write "
      << kDesignatedPlaceholder;
  const fs::path path = installed.write();

  const std::optional<ExampleRole> role = role_of(GetParam());
  ASSERT_TRUE(role) << "no reader for " << GetParam().filename()
                    << ": name it coordinator.toml or worker-<what>.toml";
  if (*role == ExampleRole::coordinator) {
    const auto config = load<config::CoordinatorConfig>(path);
    provide_coordinator_files(installed, config);
    config.validate();
  } else {
    const auto config = load<config::WorkerConfig>(path);
    provide_worker_files(installed, config);
    config.validate();
  }
}

std::string example_name(const ::testing::TestParamInfo<fs::path>& info) {
  std::string name = info.param.stem().string();
  std::replace_if(
      name.begin(), name.end(), [](unsigned char ch) { return !std::isalnum(ch); }, '_');
  return name;
}

INSTANTIATE_TEST_SUITE_P(Files, Example, ::testing::ValuesIn(example_files()), example_name);

// ---------------------------------------------------------------------------------------------
// The example network agrees with itself.

// Everything a worker may come to offer in its heartbeats: what it offers at start, its managed
// Python commands once ready, the video kinds once media tools are verified, and on the
// designated storage node the storage kinds once its role is active.
std::vector<std::string> most_offered(const config::WorkerConfig& config) {
  worker::Prepared prepared;
  for (const auto& [name, command] : config.commands) {
    if (command.managed_python) prepared.python_ready.insert(name);
  }
  prepared.media_tools = support::media_tools_stand_in();
  prepared.storage_role_active =
      config.mongodb.has_value() && config.node_id == build::kDesignatedStorageNode;
  return config.capabilities(prepared);
}

// The coordinator refuses every heartbeat that offers a kind the node's enrolment does not grant
// (coordinator/heartbeat.cpp), so an example worker that offers one would never get work.
TEST(ExampleNetwork, EnrolsEveryExampleWorkerForEverythingItOffers) {
  Installation coordinator_file(the_coordinator_example());
  const auto coordinator = load<config::CoordinatorConfig>(coordinator_file.write());
  const std::vector<fs::path> workers = worker_examples();
  ASSERT_FALSE(workers.empty());

  std::set<std::string> worker_ids;
  for (const fs::path& example : workers) {
    SCOPED_TRACE(example.filename().string());
    Installation installed(example);
    const auto worker = load<config::WorkerConfig>(installed.write());
    EXPECT_TRUE(worker_ids.insert(worker.node_id).second)
        << "node id used twice: " << worker.node_id;
    const auto enrolled = coordinator.nodes.find(worker.node_id);
    if (enrolled == coordinator.nodes.end()) {
      ADD_FAILURE() << worker.node_id << " is not enrolled in coordinator.toml";
      continue;
    }
    const std::vector<std::string>& granted = enrolled->second.capabilities;
    for (const std::string& kind : most_offered(worker)) {
      const bool is_granted = std::find(granted.begin(), granted.end(), kind) != granted.end();
      EXPECT_TRUE(is_granted) << worker.node_id << " offers " << kind
                              << ", which its enrolment does not grant";
      if (kind == job_kinds::kImagePreview) {
        EXPECT_TRUE(coordinator.allows_image_preview_node(worker.node_id))
            << worker.node_id << " offers image previews but image_preview_nodes leaves it out";
      }
      if (job_kinds::is_video(kind)) {
        EXPECT_TRUE(coordinator.allows_video_node(worker.node_id))
            << worker.node_id << " offers video work but video_processing_nodes leaves it out";
      }
    }
  }
  for (const auto& [node_id, access] : coordinator.nodes) {
    EXPECT_TRUE(worker_ids.contains(node_id))
        << "coordinator.toml enrols " << node_id << ", which no example worker is";
  }
}

// The boot service accepts an installed worker.toml only when it names the installed layout of
// its account (node/node_bootstrap.cpp), updates included: every worker example is written as
// such a file.
TEST(ExampleWorkers, NameTheInstalledLayoutOfTheirAccount) {
  for (const fs::path& example : worker_examples()) {
    SCOPED_TRACE(example.filename().string());
    Installation installed(example);
    const auto worker = load<config::WorkerConfig>(installed.write());
    const node_bootstrap::Layout layout =
        node_bootstrap::layout({.name = "velnor", .home = installed.stand_in("/home/velnor")});
    EXPECT_EQ(worker.database, layout.database);
    EXPECT_EQ(worker.token_file, layout.token);
    ASSERT_TRUE(worker.updates) << "an installed worker has an [updates] table";
    EXPECT_EQ(worker.updates->installed_binary, layout.executable);
  }
}

// ---------------------------------------------------------------------------------------------
// The real coordinator runs on its example.

TEST(ExampleCoordinator, StartsOnItsExampleFileAndStopsOnSigterm) {
  Installation installed(the_coordinator_example());
  // Port 0: the system picks one, and the start-up line names it.
  installed.text() = with_bind(installed.text(), "127.0.0.1:0");
  const fs::path path = installed.write();
  provide_coordinator_files(installed, load<config::CoordinatorConfig>(path));

  support::BackgroundProcess coordinator(
      {VELNOR_COMPUTE_BINARY, "coordinator", "--config", path.string()});
  const std::string listening =
      "compute coordinator " + std::string(build::kVersion) + " listening on 127.0.0.1:";
  const std::optional<std::string> line = coordinator.wait_for_stderr_line(listening);
  ASSERT_TRUE(line) << coordinator.stderr_text();
  EXPECT_TRUE(std::regex_match(line->substr(listening.size()), std::regex("[1-9][0-9]{0,4}")))
      << *line;
  coordinator.send_signal(SIGTERM);
  EXPECT_EQ(coordinator.wait_exit(30s), 0) << coordinator.stderr_text();
}

}  // namespace
