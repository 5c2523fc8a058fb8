/*
 * Turns an argument list into a running mode and its exit status. run_async_main builds the
 * runtime and blocks on async_main, which selects by argument count first and by words second.
 * Three-word command lines other than the node control helper go through configured_mode, which
 * checks the configuration path before it chooses a role. Manifest and worker configuration files
 * are read through runtime::blocking and awaited. A mode that fails throws; nothing here turns
 * that into an exit status.
 */
#include "app/async_main.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json/value.hpp>
#include <cerrno>
#include <memory>
#include <optional>

#include "app/entry.hpp"
#include "coordinator/coordinator_run.hpp"
#include "core/build_constants.hpp"
#include "core/config_file.hpp"
#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "core/security.hpp"
#include "core/standard_streams.hpp"
#include "desktop/local_runtime.hpp"
#include "media/media_video.hpp"
#include "node/node_control_helper.hpp"
#include "protocol/update.hpp"
#include "worker/boot_service.hpp"
#include "worker/worker_capacity.hpp"
#include "worker/worker_config.hpp"
#include "worker/worker_desktop.hpp"
#include "worker/worker_run.hpp"

namespace entry {
namespace {

namespace asio = boost::asio;

// Releases are published under this path of the release origin.
constexpr std::string_view kReleasePathPrefix = "/compute-tarvel/releases/";

struct SelfCheck {
  bool ok = true;
  std::string version;
  std::string target;
  int protocol = 0;
};
// Reflection sees just the members listed here, so a new field must be added to this list as well
// as to the struct.
BOOST_DESCRIBE_STRUCT(SelfCheck, (), (ok, version, target, protocol))

struct GpuReport {
  std::string version;
  std::string target;
  bool media_ready = false;
  boost::json::value gpus;
  std::vector<std::string> inventory_diagnostics;
  std::optional<std::vector<std::string>> encoder_diagnostics;
};
BOOST_DESCRIBE_STRUCT(GpuReport, (),
                      (version, target, media_ready, gpus, inventory_diagnostics,
                       encoder_diagnostics))

struct LocalRuntimeReport {
  bool postgres_ready = false;
  bool media_ready = false;
  bool host_root_visible = false;
};
BOOST_DESCRIBE_STRUCT(LocalRuntimeReport, (), (postgres_ready, media_ready, host_root_visible))

[[noreturn]] void usage_error() { throw errors::fixed_message(kUsage); }

template <class Report>
void print_report(const Report& report) {
  standard_streams::write_output(json::to_text(report) + "\n");
}

// ---------------------------------------------------------------------------------------------
// Report modes

int self_check() {
  SelfCheck report;
  report.version = std::string(build::kVersion);
  report.target = std::string(build::kTarget);
  report.protocol = build::kProtocol;
  print_report(report);
  return 0;
}

asio::awaitable<int> gpu_check() {
  media_video::ScratchDirectory scratch =
      co_await runtime::blocking([] { return media_video::scratch_directory(std::nullopt); });
  media_video::DiscoverySettings settings;
  settings.scratch_parent = scratch.path();
  // Finding no tools is a valid result: media_ready is then false, the snapshot gets a null
  // pointer and encoder_diagnostics stays none.
  std::optional<media_video::MediaTools> tools =
      co_await media_video::MediaTools::discover(std::nullopt, std::move(settings));
  const media_video::NvidiaInventory inventory;

  GpuReport report;
  report.version = std::string(build::kVersion);
  report.target = std::string(build::kTarget);
  report.media_ready = tools.has_value();
  // A server-mode admission controller with one slot, as a worker with the default desktop table
  // would build; its status only frames the snapshot, whose GPU list is what gets reported.
  const worker_desktop::Controller controller(worker_desktop::DesktopConfig{}, 1,
                                              wire::AdmissionPriority::not_requested);
  const worker_capacity::Capacity capacity = worker_capacity::snapshot_with_inventory(
      controller.status(), tools ? &*tools : nullptr, inventory);
  report.gpus = worker_capacity::Gpu::to_value(capacity.gpus);
  if (tools) report.encoder_diagnostics = tools->encoder_diagnostics;

  // Order matters: the snapshot and diagnostics are taken while the tools live, the tools go
  // before the scratch directory they were given, and the report is printed last, so a removal
  // that throws leaves no output.
  tools.reset();
  co_await runtime::blocking([&scratch] { scratch.remove(); });
  print_report(report);
  co_return 0;
}

// Reads at most one byte more than a manifest file may hold, with an ordinary open.
std::string read_manifest_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw errors::last_os_error();
  security::File file(fd);
  // The extra byte tells a full file from an oversized one: 65536 bytes leave one place unused and
  // pass, a larger file fills all 65537 and verify_release rejects it by its size.
  std::string text(kMaxManifestFileBytes + 1, '\0');
  std::size_t filled = 0;
  while (filled < text.size()) {
    // read may deliver less than asked, so filled advances until the buffer is full or the file
    // ends; an interrupted read leaves it unchanged.
    const ssize_t n = ::read(file.fd(), text.data() + filled, text.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw errors::last_os_error();
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  text.resize(filled);
  return text;
}

// The release must be on the release origin, over https, without a query, under the release path.
void check_release_location(std::string_view url_text) {
  const boost::urls::url url = security::same_origin_url(build::kReleaseOrigin, url_text);
  const std::string_view path = url.encoded_path();
  // The prefix ends in a slash, so a sibling path such as "/compute-tarvel/releases-old/" does not
  // match.
  if (url.scheme() != "https" || url.has_query() || path.size() < kReleasePathPrefix.size() ||
      !path.starts_with(kReleasePathPrefix)) {
    throw errors::fixed_message("release location rejected");
  }
}

// The arguments are taken by value because a coroutine can resume after its caller's temporaries
// are gone; the lambda refers to the copy in this frame.
asio::awaitable<int> verify_release(std::string manifest_path, std::string public_key) {
  const std::string text =
      co_await runtime::blocking([&manifest_path] { return read_manifest_file(manifest_path); });
  if (text.size() > kMaxManifestFileBytes) throw errors::fixed_message("manifest too large");
  const update::Envelope envelope = update::Envelope::from_json(text);
  // Target and location are looked at only after the envelope verifies against the given key, and
  // output comes last, so a manifest that fails a step is not printed.
  const update::Manifest manifest = update::verify(envelope, public_key);
  if (manifest.target != build::kTarget) throw errors::fixed_message("release target mismatch");
  check_release_location(manifest.url);
  standard_streams::write_output(manifest.to_json() + "\n");
  co_return 0;
}

// The path is held by reference, also in the lambda; both callers await at once and keep their own
// copy alive in their suspended frame.
asio::awaitable<config::WorkerConfig> read_worker_config(const std::filesystem::path& path) {
  co_return co_await runtime::blocking(
      [&path] { return config::load<config::WorkerConfig>(path); });
}

asio::awaitable<int> local_runtime_check(std::filesystem::path path) {
  const config::WorkerConfig config = co_await read_worker_config(path);
  if (config.bundled_desktop) {
    throw errors::fixed_message("bundled desktop does not prepare local runtimes");
  }
  const local_runtime::RuntimeTrust trust = co_await local_runtime::attest_host(config.database);
  LocalRuntimeReport report;
  report.postgres_ready = trust.postgres.has_value();
  report.media_ready = trust.tools.has_value();
  struct stat root {};
  // A failed stat reports false instead of an error. True needs "/" to belong to user 0 as this
  // process sees it.
  report.host_root_visible = ::stat("/", &root) == 0 && root.st_uid == 0;
  print_report(report);
  co_return 0;
}

asio::awaitable<int> worker_role(std::filesystem::path path) {
  config::WorkerConfig config = co_await read_worker_config(path);
  // Named first: g++ 12 destroys a braced temporary written inside the co_await twice.
  worker::RunOptions options;
  co_return co_await worker::run(std::move(config), std::move(options));
}

// ---------------------------------------------------------------------------------------------
// Dispatch

// The configuration path must be absolute and must exist (links followed) before the mode word
// is even looked at.
void check_configuration_path(const std::string& path) {
  if (path.empty() || path.front() != '/') {
    throw errors::fixed_message("configuration path must be absolute");
  }
  struct stat status {};
  // stat follows links, so a link to a missing file fails here; the system error is kept as the
  // cause.
  if (::stat(path.c_str(), &status) != 0) {
    throw errors::Error("configuration does not exist",
                        std::make_exception_ptr(errors::last_os_error()));
  }
}

// Needs three arguments, which async_main's switch ensures. The reference points into async_main's
// frame, which stays suspended until this ends.
asio::awaitable<int> configured_mode(const std::vector<std::string>& arguments) {
  const std::string& mode = arguments[0];
  if (arguments[1] != "--config") usage_error();
  check_configuration_path(arguments[2]);
  const std::filesystem::path path = arguments[2];
  if (mode == "coordinator") co_return co_await coordinator::run(path);
  if (mode == "worker") co_return co_await worker_role(path);
  if (mode == "local-runtime-check") co_return co_await local_runtime_check(path);
  // Reached only with an existing path: an unknown mode word together with a missing file reports
  // the missing file.
  throw errors::fixed_message("unknown mode");
}

}  // namespace

// The mask is set before a mode runs because it applies to the whole process: a file requested
// with mode 0666 is created as 0600. A count or word that matches no case ends in usage_error,
// which does not return, so no co_return follows it.
asio::awaitable<int> async_main(std::vector<std::string> arguments) {
  ::umask(077);
  switch (arguments.size()) {
    case 1:
      if (arguments[0] == "self-check") co_return self_check();
      if (arguments[0] == "gpu-check") co_return co_await gpu_check();
      break;
    case 3:
      // Tested first, since configured_mode takes the other three-word lines and would answer
      // "--request" with the usage error.
      if (arguments[0] == "node-control-helper" && arguments[1] == "--request") {
        node_bootstrap::ConfigurationDecoder decode = worker::installed_configuration;
        co_return co_await node_control_helper::run(arguments[2], std::move(decode));
      }
      co_return co_await configured_mode(arguments);
    case 5:
      if (arguments[0] == "verify-release" && arguments[1] == "--manifest" &&
          arguments[3] == "--public-key") {
        co_return co_await verify_release(arguments[2], arguments[4]);
      }
      break;
    default:
      break;
  }
  usage_error();
}

int run_async_main(std::vector<std::string> arguments) {
  runtime::Runtime* process_runtime = nullptr;
  // The handler covers only the construction; errors of the modes arise later, outside this block,
  // and pass to the caller.
  try {
    // Never destroyed: the entry ends the process without tearing the runtime down.
    process_runtime = new runtime::Runtime();
  } catch (const std::exception& error) {
    standard_streams::write_error_line(errors::full_chain(error));
    finish(1);
  }
  return process_runtime->block_on(async_main(std::move(arguments)));
}

}  // namespace entry
