/*
 * Fills the worker's Prepared record with a media tool set and the names of the commands whose
 * Python project is synchronised. The media step runs first, so its result is already recorded
 * while the Python step works. Both steps rethrow a cancellation and turn other preparation errors
 * into one fixed line on standard error. Runtimes come from install_runtime with settings drawn
 * from the configuration: uv for Python projects, ffmpeg and ffprobe only when discovery finds no
 * pair.
 */
#include "worker/capabilities.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "core/process.hpp"
#include "core/runtime.hpp"
#include "media/media_video.hpp"
#include "desktop/worker_dependencies.hpp"
#include "core/async_permits.hpp"

namespace worker {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kVideoWithheld =
    "Video processing unavailable; verified FFmpeg and FFprobe are required\n";
constexpr std::string_view kPythonWithheld =
    "Managed Python runtime unavailable; affected capability withheld\n";
// How long one uv synchronisation may run.
constexpr std::chrono::seconds kUvLimit{120};

// Writes by length, since a string_view need not end in a null character. The result is ignored,
// so an unwritable standard error does not stop the preparation.
void print(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

worker_dependencies::InstallSettings install_settings(const config::WorkerConfig& config) {
  worker_dependencies::InstallSettings settings;
  settings.coordinator_url = config.coordinator_url;
  settings.database = config.database;
  settings.bundled_desktop = config.bundled_desktop;
  // Without an updates table the key keeps its default value.
  if (config.updates) settings.public_key_base64 = config.updates->public_key_base64;
  return settings;
}

// uv's environment: nothing of the worker's but its home and account names.
std::vector<std::string> uv_environment(const std::filesystem::path& cache,
                                        const std::filesystem::path& pythons) {
  // The search path is fixed, and the cache and interpreters stay in the directories given here,
  // so the worker's own PATH and uv settings have no influence on the run.
  std::vector<std::string> environment = {"PATH=/usr/bin:/bin", "UV_CACHE_DIR=" + cache.string(),
                                          "UV_PYTHON_INSTALL_DIR=" + pythons.string(),
                                          "UV_NO_PROGRESS=1"};
  // A variable the worker itself lacks is left out rather than passed on empty.
  for (const char* name : {"HOME", "USER", "SYSTEMROOT"}) {
    if (const char* value = std::getenv(name))
      environment.push_back(std::string(name) + "=" + value);
  }
  return environment;
}

// Synchronises the locked project with uv and answers whether uv succeeded. A failure to start uv
// is its own error; its group is killed on every unsuccessful end.
asio::awaitable<bool> synchronise(const worker_dependencies::Tool& uv,
                                  const worker_dependencies::PythonProject& project,
                                  std::vector<std::string> environment) {
  process::Command command;
  // With --locked uv fails instead of updating a stale lock file, and --managed-python keeps it
  // from using the system's interpreters.
  command.argv = {uv.path.string(), "sync",
                  "--locked",       "--no-dev",
                  "--no-editable",  "--managed-python",
                  "--python",       project.python_version};
  command.environment = std::move(environment);
  command.working_directory = project.project;
  command.timeout = kUvLimit;
  std::exception_ptr failure;
  bool succeeded = false;
  try {
    const process::Result result = co_await process::run(std::move(command));
    succeeded = result.succeeded();
  } catch (const process::StartError&) {
    throw;
  } catch (...) {
    // Held for the check below: a cancellation travels on to the caller, while any other error
    // ends as false, the same answer as an unsuccessful exit.
    failure = std::current_exception();
  }
  if (failure && runtime::is_cancellation(failure)) std::rethrow_exception(failure);
  co_return succeeded;
}

// Prepares every managed command in name order; the first failure ends the pass and leaves the
// commands after it as they were.
asio::awaitable<void> prepare_projects(const config::WorkerConfig& config, Prepared& prepared) {
  worker_dependencies::InstallSettings settings = install_settings(config);
  const std::optional<worker_dependencies::Tool> uv =
      co_await worker_dependencies::install_runtime(std::move(settings), "uv");
  if (!uv) throw errors::fixed_message("signed uv runtime unavailable");
  const std::filesystem::path runtime = local_runtime::runtime_directory(config.database);
  const std::filesystem::path cache = runtime / "uv-cache";
  const std::filesystem::path pythons = runtime / "python";
  co_await runtime::blocking([&uv, &cache, &pythons] {
    uv->verify();
    worker_dependencies::directory(cache);
    worker_dependencies::directory(pythons);
  });

  // If the second of three managed commands a, b and c fails, a is ready, b is not, and c keeps
  // whatever an earlier pass gave it.
  for (const auto& [name, command] : config.commands) {
    if (!command.managed_python) continue;
    // Withdrawn before any work, so a command that fails now is not still offered on the strength
    // of an earlier pass.
    prepared.python_ready.erase(name);
    const worker_dependencies::PythonProject project = co_await runtime::blocking([&command] {
      return worker_dependencies::python_project(command.working_directory, command.argv);
    });
    // Checked again before each run, because synchronising the previous projects may have taken
    // minutes since the last check.
    co_await runtime::blocking([&uv] { uv->verify(); });
    const bool synchronised = co_await synchronise(*uv, project, uv_environment(cache, pythons));
    if (!synchronised) throw errors::fixed_message("locked Python preparation failed");
    // The project is read a second time because readiness is meant for the project as it was
    // before uv ran; a differing fingerprint means the environment may not match it.
    const worker_dependencies::PythonProject after = co_await runtime::blocking([&command] {
      return worker_dependencies::python_project(command.working_directory, command.argv);
    });
    if (after.fingerprint != project.fingerprint) {
      throw errors::fixed_message("Python project changed during preparation");
    }
    // With the error code overload, a path that cannot be examined counts as missing instead of
    // throwing a filesystem error.
    std::error_code error;
    if (!std::filesystem::is_regular_file(command.argv.front(), error)) {
      throw errors::fixed_message("prepared Python executable missing");
    }
    prepared.python_ready.insert(name);
  }
}

asio::awaitable<void> prepare_python(const config::WorkerConfig& config, Prepared& prepared) {
  // A bundled desktop leaves python_ready untouched and prints nothing.
  if (config.bundled_desktop) co_return;
  // Without a managed command the pass ends here, so no uv runtime is installed and no line is
  // printed.
  bool managed = false;
  for (const auto& entry : config.commands) managed = managed || entry.second.managed_python;
  if (!managed) co_return;
  std::exception_ptr failure;
  try {
    co_await prepare_projects(config, prepared);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  if (runtime::is_cancellation(failure)) std::rethrow_exception(failure);
  // Why it failed is not shown: the capability is simply withheld.
  print(kPythonWithheld);
}

// The managed FFmpeg and FFprobe, when discovery found no pair: both installations are always
// attempted; their errors are dropped.
asio::awaitable<std::optional<media_video::MediaTools>> managed_tools(
    const config::WorkerConfig& config, const media_video::DiscoverySettings& discovery) {
  // Index 0 is ffmpeg and index 1 is ffprobe; the call to cpu() below relies on this order.
  std::optional<worker_dependencies::Tool> runtimes[2];
  const char* names[2] = {"ffmpeg", "ffprobe"};
  for (int i = 0; i < 2; ++i) {
    try {
      worker_dependencies::InstallSettings settings = install_settings(config);
      runtimes[i] = co_await worker_dependencies::install_runtime(std::move(settings), names[i]);
    } catch (...) {
      if (runtime::is_cancellation(std::current_exception())) throw;
    }
  }
  if (!runtimes[0] || !runtimes[1]) co_return std::nullopt;
  media_video::MediaTools tools =
      media_video::MediaTools::cpu(media_video::MediaTool{runtimes[0]->path, runtimes[0]->sha256},
                                   media_video::MediaTool{runtimes[1]->path, runtimes[1]->sha256});
  // Carried over by hand because cpu() received only the two executables; both are in place before
  // the self test and the encoder probe.
  tools.scratch_parent = discovery.scratch_parent;
  tools.encoder_candidates = discovery.encoder_candidates;
  std::exception_ptr failure;
  try {
    co_await tools.self_test();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (runtime::is_cancellation(failure)) std::rethrow_exception(failure);
    co_return std::nullopt;
  }
  // An error here is not caught in this function; prepare_media catches it and withholds video
  // just as for a missing pair.
  co_await tools.probe_encoders();
  co_return tools;
}

}  // namespace

bool apply_execution_bounds(const config::WorkerConfig& config, media_video::MediaTools& tools) {
  const bool desktop = config.desktop.enabled;
  // On a desktop with max_jobs 4 and 12 slots this gives 4; without the desktop it gives 12, which
  // the cap below reduces to 8 permits.
  const std::uint32_t jobs =
      desktop ? std::min(config.desktop.max_jobs, config.slots) : config.slots;
  const std::uint64_t threads = desktop ? config.desktop.max_cpu_threads : 2;
  // A configuration that passed its validation always meets these.
  if (jobs < 1 || threads < 1 || threads > 2) return false;
  tools.execution_slots =
      std::make_shared<async_permits::Permits>(std::min<std::uint32_t>(jobs, kMaxExecutionSlots));
  tools.threads = threads;
  if (desktop) {
    const std::uint8_t utilization = config.desktop.gpu_pause_percent;
    const std::uint8_t memory = config.desktop.gpu_memory_pause_percent;
    // Both thresholds must lie in 1 to 100; 0 and 101 are refused, not clamped. By now the slots
    // and threads are already written, so after false the tool set is only partly bounded and has
    // to be dropped, as prepare_media does.
    if (utilization < 1 || utilization > 100 || memory < 1 || memory > 100) return false;
    tools.gpu_utilization_limit = utilization;
    tools.gpu_memory_limit = memory;
  }
  return true;
}

namespace {

asio::awaitable<void> prepare_media(const config::WorkerConfig& config, Prepared& prepared,
                                    std::optional<local_runtime::AttestedTools> attested,
                                    media_video::DiscoverySettings discovery) {
  // With video processing off, media_tools stays as it was and no line is printed.
  if (!config.video_processing) co_return;
  std::optional<media_video::MediaTools> candidate;
  std::exception_ptr failure;
  try {
    // Discovery consumes its settings, so it gets a copy; the fallback below still needs the
    // original.
    media_video::DiscoverySettings settings = discovery;
    candidate =
        co_await media_video::MediaTools::discover(std::move(attested), std::move(settings));
    // The fallback runs only when discovery answers with no pair. If discovery throws, this line
    // is skipped and video is withheld.
    if (!candidate) candidate = co_await managed_tools(config, discovery);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && runtime::is_cancellation(failure)) std::rethrow_exception(failure);
  // Bounds go on before the set is published, because the shared object is const from then on.
  // Refused bounds count as having no tools.
  if (candidate && !apply_execution_bounds(config, *candidate)) candidate.reset();
  if (candidate) {
    prepared.media_tools = std::make_shared<const media_video::MediaTools>(std::move(*candidate));
    co_return;
  }
  // A tool set of an earlier pass never survives a pass that could not prepare one.
  prepared.media_tools.reset();
  print(kVideoWithheld);
}

}  // namespace

boost::asio::awaitable<void> prepare_capabilities(const config::WorkerConfig& config,
                                                  Prepared& prepared,
                                                  std::optional<local_runtime::AttestedTools> tools,
                                                  media_video::DiscoverySettings discovery) {
  // A cancellation in the media step leaves by exception, so the Python step never starts; a
  // failed discovery or installation is absorbed there and Python is still prepared.
  co_await prepare_media(config, prepared, std::move(tools), std::move(discovery));
  co_await prepare_python(config, prepared);
}

}  // namespace worker
