#include "app/entry.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <utility>

#include "app/async_main.hpp"
#include "core/errors.hpp"
#include "core/process.hpp"
#include "core/standard_streams.hpp"
#include "core/text.hpp"
#include "desktop/desktop_local.hpp"
#include "desktop/local_runtime.hpp"
#include "media/image_preview.hpp"
#include "node/node_bootstrap.hpp"
#include "worker/boot_service.hpp"

extern char** environ;

namespace entry {
namespace {

constexpr std::string_view kStorageFailure = "Desktop storage could not be prepared.";
constexpr std::string_view kBootSetupFailure = "Worker boot service setup could not be verified.";
constexpr std::string_view kDesktopFailure = "Desktop processing could not complete.";
constexpr std::string_view kPreviewFailure = "Preview computation failed.";
constexpr std::string_view kRuntimeFailure = "compute runtime could not start: ";

// The variables node-boot-setup keeps, in the order they are put back.
constexpr const char* kSudoVariables[] = {"SUDO_UID", "SUDO_USER"};

[[noreturn]] void fail_with(std::string_view sentence) {
  standard_streams::write_error_line(sentence);
  finish(1);
}

// No mode may run in a half-prepared environment: stop at once, naming the variable.
[[noreturn]] void environment_failure(std::string_view action, std::string_view name, int code) {
  std::string line = std::string(action) + " environment variable " + std::string(name) + ": " +
                     std::strerror(code);
  standard_streams::write_error_line(line);
  finish(1);
}

// The names of the variables present that `wanted` accepts, all listed before any is removed. An
// entry without "=" after its first character has no name the C library would find it by.
template <class Wanted>
std::vector<std::string> variable_names(Wanted wanted) {
  std::vector<std::string> names;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::size_t equals = text.find('=', 1);
    if (equals == std::string_view::npos) continue;
    const std::string_view name = text.substr(0, equals);
    if (wanted(name)) names.emplace_back(name);
  }
  return names;
}

void remove_variables(const std::vector<std::string>& names, const Modes& modes) {
  for (const std::string& name : names) {
    if (modes.remove_variable(name.c_str()) != 0) environment_failure("remove", name, errno);
  }
}

// Removes every variable by name. An entry that has no name of its own cannot be removed by name
// and is swept away with the rest, so that nothing at all is left.
void empty_environment(const Modes& modes) {
  remove_variables(variable_names([](std::string_view) { return true; }), modes);
  if (environ != nullptr && *environ != nullptr) ::clearenv();
}

// libpq takes every connection setting left unset from a PG* variable, and some of them (a
// service and its file, the date style, a required peer, an empty password) cannot be pinned by
// the settings a connection gives. An entry without a name stays: getenv never finds it.
void remove_postgres_variables(const Modes& modes) {
  remove_variables(variable_names([](std::string_view name) { return name.starts_with("PG"); }),
                   modes);
}

// Empties the environment but for SUDO_UID and SUDO_USER, which keep their former raw values.
void prepare_boot_environment(const Modes& modes) {
  std::vector<std::pair<std::string, std::string>> kept;
  for (const char* name : kSudoVariables) {
    if (const char* value = ::getenv(name)) kept.emplace_back(name, value);
  }
  empty_environment(modes);
  for (const auto& [name, value] : kept) {
    if (::setenv(name.c_str(), value.c_str(), 1) != 0) environment_failure("set", name, errno);
  }
}

void run_local_runtime_helper(const std::vector<std::string>& arguments, const Modes& modes) {
  if (arguments.size() != 5 || arguments[1] != "--directory" || arguments[3] != "--nonce") {
    throw errors::fixed_message("invalid local helper arguments");
  }
  const codec::Uuid nonce = codec::parse_uuid(arguments[4]);
  modes.local_runtime_helper(arguments[2], nonce);
}

// Runs a first-level operation; its failure is reported only as the mode's fixed sentence.
template <class F>
[[noreturn]] void run_first_level(std::string_view failure_sentence, F&& operation) {
  try {
    operation();
  } catch (...) {
    fail_with(failure_sentence);
  }
  finish(0);
}

}  // namespace

Modes installed_modes() {
  Modes modes;
  modes.prepare_storage = desktop_local::prepare_storage;
  modes.cleanup_storage = desktop_local::cleanup_storage;
  modes.boot_setup = [] { node_bootstrap::privileged_entrypoint(worker::installed_configuration); };
  modes.desktop_local = desktop_local::run_stdio;
  modes.local_runtime_helper = local_runtime::run_helper;
  modes.image_preview = image_preview::run_stdio;
  modes.second_level = run_async_main;
  return modes;
}

void run(int argc, char** argv, const Modes& modes) {
  // A write to a closed pipe or socket must become an error that reaches the error line, not a
  // silent death by signal.
  ::signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  for (const std::string& argument : arguments) {
    if (!text::valid_utf8(argument)) {
      standard_streams::write_error_line(std::string(kRuntimeFailure) +
                                         "command-line arguments must be UTF-8");
      finish(1);
    }
  }

  const std::size_t count = arguments.size();
  const std::string_view word = count > 0 ? std::string_view(arguments[0]) : std::string_view();
  if (word == "desktop-storage" || word == "desktop-cleanup") {
    // A storage word never falls through to another mode, whatever follows it.
    if (count != 3 || arguments[1] != "--directory") fail_with(kStorageFailure);
    const auto& operation =
        word == "desktop-storage" ? modes.prepare_storage : modes.cleanup_storage;
    run_first_level(kStorageFailure, [&] {
      operation(arguments[2]);
      standard_streams::write_output("{\"ok\":true}\n");
    });
  }
  if (word == "node-boot-setup" && count == 1) {
    prepare_boot_environment(modes);
    ::umask(077);
    run_first_level(kBootSetupFailure, modes.boot_setup);
  }
  if (word == "desktop-local" && count == 1) run_first_level(kDesktopFailure, modes.desktop_local);
  if (word == "node-control-helper") {
    empty_environment(modes);
  } else if (word == "worker") {
    // Whatever follows the word: a command line the second level refuses loses nothing by it.
    remove_postgres_variables(modes);
  } else if (word == "local-runtime-prepare") {
    empty_environment(modes);
    ::umask(077);
    try {
      run_local_runtime_helper(arguments, modes);
    } catch (...) {
      finish(1);
    }
    finish(0);
  }
  if (word == "image-preview" && count == 1) run_first_level(kPreviewFailure, modes.image_preview);

  int status = 1;
  try {
    status = modes.second_level(std::move(arguments));
  } catch (const std::exception& error) {
    standard_streams::write_error_line(std::string(kRuntimeFailure) + errors::full_chain(error));
    finish(1);
  } catch (...) {
    standard_streams::write_error_line(std::string(kRuntimeFailure) + "unknown error");
    finish(1);
  }
  finish(status);
}

void finish(int status) {
  std::cout.flush();
  std::cerr.flush();
  if (std::fflush(stdout) != 0 && status == 0) status = 1;
  std::fflush(stderr);
  // No child may outlive the program: whatever run still has one (an abandoned exchange, a job
  // whose grace ran out) loses it here.
  process::kill_live_groups();
  std::_Exit(status);
}

}  // namespace entry
