/*
 * Establishes how a macOS worker comes back after a reboot, installs it as a system launchd
 * daemon, and retires the login agent afterwards. Definitions on disk are read as JSON through
 * plutil and compared with ones built in memory, while launchd's own view is taken from launchctl
 * output; a mismatch in either ends the step. The inspection path turns such failures into unknown
 * or the starting values, whereas set-up and retirement throw. Set-up comes first, as root under
 * sudo; only a worker that launchd runs as that daemon can then retire the agent. No state is kept
 * between calls, so each step proves its facts again.
 */
#include "node/node_bootstrap.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <utility>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "platform/self_executable.hpp"

namespace node_bootstrap {
namespace {

namespace fs = std::filesystem;
using node_restart_protocol::ControlPreflight;

constexpr std::string_view kOperationFailed = "fixed startup operation failed";
constexpr std::string_view kDaemonDiffers =
    "loaded startup daemon differs from approved definition";
constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

// Never returns, so the code after a failed check may rely on what was checked.
[[noreturn]] void fail(std::string_view message) { throw errors::fixed_message(message); }

platform_paths::Paths paths() { return platform_paths::Paths::system(); }

// Needs no account, which lets bootstrap_daemon use it. layout() builds its daemon_definition by
// the same rule, and the two must stay in step: the file is written here, but launchd's reported
// path is compared with the layout's.
fs::path daemon_definition_path() {
  return paths().launch_daemons / (std::string(kDaemonLabel) + ".plist");
}

// A POSIX path may hold nearly any bytes. Those that are not UTF-8 are refused before the path is
// passed to plutil or compared with launchctl's text.
bool is_text(const fs::path& path) { return text::valid_utf8(path.native()); }

// The lines of launchd's job description that tie a loaded daemon to the approved definition:
// its definition file, the worker's arguments and program, and the account it runs as.
void require_approved_daemon_job(std::string_view output, const Account& account) {
  const Layout installed = layout(account);
  if (!line(output, "path", installed.daemon_definition.native())) fail(kDaemonDiffers);
  if (!arguments_match(output, account)) fail(kDaemonDiffers);
  if (!is_text(installed.executable)) fail("worker path must be UTF-8");
  if (!line(output, "program", installed.executable.native())) fail(kDaemonDiffers);
  // Either form of the account is enough: for a user "worker" with uid 501, "username = worker" or
  // "uid = 501" passes. The job fails only when neither line is there.
  if (!line(output, "username", account.name) &&
      !line(output, "uid", std::to_string(account.uid))) {
    fail(kDaemonDiffers);
  }
}

// Every line of "print-disabled system" that names the daemon label must read it as enabled.
void require_daemon_enabled(const Host& host) {
  const CommandOutput listed = run_fixed(host, paths().launchctl, {"print-disabled", "system"});
  if (!listed.success) fail(kOperationFailed);
  if (!text::valid_utf8(listed.stdout)) fail(kNotUtf8);
  // The listing maps a label to its disabled flag, so "false" is the wanted answer. A label that
  // is not listed has no override and passes.
  const std::string enabled = "\"" + std::string(kDaemonLabel) + "\" => false";
  std::string_view rest = listed.stdout;
  for (;;) {
    const std::size_t end = rest.find('\n');
    const std::string_view piece = rest.substr(0, end);
    // This is a substring search, so a longer label that contains the daemon's is examined too and
    // fails the exact comparison below.
    if (piece.find(kDaemonLabel) != std::string_view::npos) {
      // An entry is indented and may end in a comma; both are stripped, so that only the quoted
      // label, the arrow and the flag are compared.
      std::string_view trimmed = text::trim(piece);
      while (!trimmed.empty() && trimmed.back() == ',') trimmed.remove_suffix(1);
      if (trimmed != enabled) fail("system worker daemon is disabled or ambiguous");
    }
    // Leaving the loop only after the piece was examined means that a last line without a line
    // feed is checked as well.
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
}

void remove_blocker(ControlPreflight& preflight, wire::ControlBlocker blocker) {
  std::erase(preflight.blockers, blocker);
}

// How the worker comes back after a reboot, as far as the installed definitions show; unknown
// whenever a definition is foreign or a step fails.
wire::Persistence persistence(const Host& host, const Account& account) {
  // The daemon is looked at first, and its file must belong to root (0), the agent's to the
  // account. A foreign daemon definition ends the search at once, whatever the agent looks like.
  try {
    const std::optional<boost::json::value> daemon =
        read_plist_json(host, daemon_definition_path(), 0);
    if (daemon) {
      if (!equal(*daemon, daemon_definition(account))) return wire::Persistence::unknown;
      // An approved definition that launchd has not loaded falls through to the agent. A loaded
      // job that differs, or a disabled one, throws and ends as unknown.
      if (daemon_loaded(host, account)) return wire::Persistence::launch_daemon;
    }
    const std::optional<boost::json::value> agent =
        read_plist_json(host, layout(account).agent_definition, account.uid);
    // Manual means that no agent file exists and no approved daemon is loaded: nothing seen here
    // would start the worker.
    if (!agent) return wire::Persistence::manual;
    if (equal(*agent, agent_definition(account))) return wire::Persistence::launch_agent;
  } catch (const std::exception&) {
    // The inspection reports what it found; a failed step leaves persistence unknown.
  }
  return wire::Persistence::unknown;
}

// Turns the exception of check_startup_file into false, so one unusable tool lowers a single fact
// of the preflight instead of ending the inspection.
bool trusted_tool(const Host& host, const fs::path& program) {
  try {
    check_startup_file(host, program, 0, false, kMaxToolBytes);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Disables the agent in one domain and boots out a copy loaded there; true when both worked.
bool retire_in_domain(const Host& host, const Account& account, std::string_view domain,
                      std::int64_t pid) {
  // For the domain "gui" and uid 501 this is "gui/501/" followed by the agent's label.
  const std::string target = agent_target(domain, account.uid);
  const fs::path launchctl = paths().launchctl;
  const CommandOutput loaded = run_fixed(host, launchctl, {"print", target});
  // A failed print is taken as "not loaded here". There is nothing to boot out then, but the agent
  // is still disabled, because its definition file stays on disk and launchd could load it at a
  // later login.
  if (!loaded.success) return run_fixed(host, launchctl, {"disable", target}).success;

  const Layout installed = layout(account);
  constexpr std::string_view kChanged = "login agent runtime changed";
  // The loaded agent must be the approved one, and never this very process.
  if (line(loaded.stdout, "pid", std::to_string(pid))) fail(kChanged);
  if (!is_text(installed.agent_definition)) fail("agent path invalid");
  if (!line(loaded.stdout, "path", installed.agent_definition.native())) fail(kChanged);
  if (!is_text(installed.executable)) fail("worker path invalid");
  if (!line(loaded.stdout, "program", installed.executable.native())) fail(kChanged);
  if (!arguments_match(loaded.stdout, account)) fail(kChanged);

  // Disabling comes before removal, so the agent cannot be started again in between. Both results
  // are stored before they are combined; a direct && would skip the bootout when disabling failed.
  const bool disabled = run_fixed(host, launchctl, {"disable", target}).success;
  const bool removed = run_fixed(host, launchctl, {"bootout", target}).success;
  return disabled && removed;
}

// SUDO_UID as an unsigned 32-bit decimal number, an optional "+" first.
std::uint32_t parse_uid(std::string_view text) {
  // At most one sign is dropped: "+501" gives 501, "+" alone fails as empty, and "++501" or "-1"
  // fails on its first remaining character.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) fail("cannot parse integer from empty string");
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') fail("invalid digit found in string");
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after each digit, so the value is at most 4294967295 before it is multiplied and the
    // 64-bit sum cannot wrap. For "4294967296" the last step gives 429496729 * 10 + 6, one above
    // the limit, and fails.
    if (value > UINT32_MAX) fail("number too large to fit in target type");
  }
  return static_cast<std::uint32_t>(value);
}

// Keeps an unset variable apart from an empty one, and returns a copy that does not depend on the
// environment staying in place.
std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// `path` with every symbolic link resolved.
fs::path resolved(const fs::path& path) {
  // Given a null buffer, realpath allocates the result with malloc, hence the deleter that calls
  // free. It also fails when the path does not exist.
  std::unique_ptr<char, decltype(&::free)> target(::realpath(path.c_str(), nullptr), &::free);
  if (!target) throw errors::last_os_error();
  return fs::path(target.get());
}

void print_ok() {
  constexpr std::string_view kOk = "{\"ok\":true}\n";
  // The flush belongs to the check: a buffered write can succeed although the output cannot take
  // the data, and the error shows only when the buffer is written out.
  if (std::fwrite(kOk.data(), 1, kOk.size(), stdout) != kOk.size() || std::fflush(stdout) != 0) {
    throw errors::last_os_error();
  }
}

}  // namespace

// Leaves `success` to the caller, since a refusal can be an answer, as for daemon_loaded, or an
// error, as for read_plist_json.
CommandOutput run_fixed(const Host& host, const fs::path& program,
                        std::vector<std::string> arguments) {
  return host.invoke(
      Invocation{.program = program, .arguments = std::move(arguments), .account = std::nullopt});
}

std::optional<boost::json::value> read_plist_json(const Host& host, const fs::path& path,
                                                  std::uint32_t owner) {
  // Absence is settled before the file check, so callers can tell "not installed" from a file that
  // fails its checks, which throws.
  if (!host.entry(path)) return std::nullopt;
  check_startup_file(host, path, owner, false, kMaxDefinitionBytes);
  if (!is_text(path)) fail("startup path must be UTF-8");
  // The output "-" sends the JSON to standard output; without it plutil would rewrite the
  // definition in place. "--" ends the options before the path.
  const CommandOutput converted =
      run_fixed(host, paths().plutil, {"-convert", "json", "-o", "-", "--", path.native()});
  if (!converted.success) fail(kOperationFailed);
  return json::value_from_tree(json::parse(converted.stdout));
}

wire::FileVaultState filevault_state(const Host& host) {
  try {
    const CommandOutput status = run_fixed(host, paths().fdesetup, {"status"});
    // The whole trimmed answer must equal one of the two sentences. An extra line, such as a
    // progress note, therefore gives unknown, which install_system_daemon refuses just like
    // enabled.
    if (!status.success || !text::valid_utf8(status.stdout)) return wire::FileVaultState::unknown;
    const std::string_view said = text::trim(status.stdout);
    if (said == "FileVault is On.") return wire::FileVaultState::enabled;
    if (said == "FileVault is Off.") return wire::FileVaultState::disabled;
  } catch (const std::exception&) {
    // An fdesetup that cannot run tells nothing.
  }
  return wire::FileVaultState::unknown;
}

bool daemon_loaded(const Host& host, const Account& account) {
  const CommandOutput job = run_fixed(host, paths().launchctl, {"print", daemon_target()});
  // Any failure of print counts as not loaded. From here on the label is known to launchd, and a
  // difference throws instead of answering false.
  if (!job.success) return false;
  require_approved_daemon_job(job.stdout, account);
  require_daemon_enabled(host);
  return true;
}

void verify_installation(const Host& host, const Account& account,
                         const std::optional<Running>& running,
                         const ConfigurationDecoder& decode) {
  // The files are checked before the configuration is read, and its content is compared only after
  // it was decoded. Callers that change something run this first.
  const Layout installed = layout(account);
  const Entry executable =
      check_startup_file(host, installed.executable, account.uid, false, kMaxExecutableBytes);
  // One execute bit is enough, be it the owner's, the group's or the others'.
  if ((executable.mode & 0111) == 0) fail("worker executable missing");
  check_startup_file(host, installed.configuration, account.uid, true, kMaxDefinitionBytes);
  check_startup_file(host, installed.token, account.uid, true, kMaxTokenBytes);

  const std::string text = host.read(installed.configuration, kMaxDefinitionBytes);
  if (!text::valid_utf8(text)) fail(kNotUtf8);
  InstalledConfiguration file;
  try {
    file = decode(text);
  } catch (...) {
    // The decoder's own exception is kept as the cause, under one fixed message for every decoding
    // failure.
    throw errors::Error("startup configuration invalid", std::current_exception());
  }
  // Each path must match the layout of this account by its components. A configuration without
  // installed_binary is refused too, as it names no executable to compare.
  if (!same_path(file.database, installed.database) ||
      !same_path(file.token_file, installed.token) || !file.installed_binary ||
      !same_path(*file.installed_binary, installed.executable)) {
    fail("startup configuration belongs to another installation");
  }
  // Applies only when the caller knows the running worker's configuration; the privileged set-up
  // passes none. It catches a worker.toml that was changed after the worker had loaded it.
  if (running &&
      (running->node_id != file.node_id || !same_path(running->database, file.database) ||
       !same_path(running->token_file, file.token_file))) {
    fail("runtime installation changed");
  }
}

// Starts from the least favourable facts. inspect_account removes a blocker or improves a fact
// only after a check has passed, so an early return never reports more than was proven.
ControlPreflight starting_preflight(std::uint32_t active_jobs) {
  ControlPreflight preflight;
  preflight.platform = wire::Platform::macos;
  preflight.persistence = wire::Persistence::unknown;
  preflight.filevault = wire::FileVaultState::unknown;
  preflight.sudo = wire::SudoAccess::unavailable;
  preflight.boot_setup_supported = false;
  preflight.active_jobs = std::min(active_jobs, node_restart_protocol::kMaxActiveJobs);
  preflight.blockers = {wire::ControlBlocker::boot_startup_not_ready,
                        wire::ControlBlocker::sudo_unavailable};
  return preflight;
}

ControlPreflight inspect_account(const Host& host, const Account& account, const Running& running,
                                 std::uint32_t active_jobs, const ConfigurationDecoder& decode) {
  ControlPreflight preflight = starting_preflight(active_jobs);
  try {
    verify_installation(host, account, running, decode);
  } catch (const std::exception&) {
    // Without a verified installation the remaining checks would describe something other than
    // this worker, so none of them runs.
    return preflight;
  }
  if (trusted_tool(host, paths().sudo)) {
    // Only the sudo program file was examined, not whether the account may use it, so no more than
    // "password required" is reported.
    preflight.sudo = wire::SudoAccess::password_required;
    remove_blocker(preflight, wire::ControlBlocker::sudo_unavailable);
  }
  preflight.filevault = filevault_state(host);
  // The starting list holds no FileVault blocker, so one is added for enabled, another for
  // unknown, and none for disabled.
  if (preflight.filevault == wire::FileVaultState::enabled) {
    preflight.blockers.push_back(wire::ControlBlocker::filevault_unlock_required);
  } else if (preflight.filevault == wire::FileVaultState::unknown) {
    preflight.blockers.push_back(wire::ControlBlocker::filevault_state_unknown);
  }
  preflight.persistence = persistence(host, account);
  // Unknown may stand for a foreign definition, which the set-up would refuse. A known state, even
  // a daemon already in place, can go through set-up again.
  if (preflight.persistence != wire::Persistence::unknown) {
    preflight.boot_setup_supported =
        trusted_tool(host, paths().launchctl) && trusted_tool(host, paths().plutil);
  }
  // Only the system daemon starts without a login. A login agent or a manual start keeps the
  // blocker.
  if (preflight.persistence == wire::Persistence::launch_daemon) {
    remove_blocker(preflight, wire::ControlBlocker::boot_startup_not_ready);
  }
  return preflight;
}

ControlPreflight inspect_native(const Running& running, std::uint32_t active_jobs,
                                const ConfigurationDecoder& decode) {
  std::optional<Account> owner;
  try {
    // The lookup refuses uid 0, so a process running as root gets the starting values.
    owner = account(::geteuid());
  } catch (const std::exception&) {
    return starting_preflight(active_jobs);
  }
  return inspect_account(Native(), *owner, running, active_jobs, decode);
}

boost::asio::awaitable<ControlPreflight> inspect(Running running, std::uint32_t active_jobs,
                                                 ConfigurationDecoder decode) {
  // The closure owns its copies, because it runs on a pool thread and must not refer to this
  // coroutine's parameters.
  auto work = [running = std::move(running), active_jobs, decode = std::move(decode)] {
    return inspect_native(running, active_jobs, decode);
  };
  std::optional<ControlPreflight> found;
  try {
    found = co_await runtime::blocking(std::move(work));
  } catch (const std::exception&) {
    found.reset();
  }
  // Reached with a value unless the task threw; the starting values then stand in for the missing
  // answer.
  if (!found) co_return starting_preflight(active_jobs);
  co_return std::move(*found);
}

bool retire_agent(const Host& host, const Account& account, std::int64_t pid,
                  const Running& running, const ConfigurationDecoder& decode) {
  verify_installation(host, account, running, decode);
  const std::optional<boost::json::value> daemon =
      read_plist_json(host, daemon_definition_path(), 0);
  // Here an absent daemon definition is a failure, unlike in persistence, because retiring the
  // agent without it could leave nothing to start the worker.
  if (!daemon || !equal(*daemon, daemon_definition(account))) fail("system daemon not verified");

  // daemon_loaded is not used because the job text is needed for the pid line below, and because
  // an unknown job is an error here.
  const CommandOutput job = run_fixed(host, paths().launchctl, {"print", daemon_target()});
  if (!job.success) fail("current worker is not the system daemon");
  require_approved_daemon_job(job.stdout, account);
  if (!line(job.stdout, "pid", std::to_string(pid))) {
    fail("only the running system worker may retire its login agent");
  }
  require_daemon_enabled(host);

  const std::optional<boost::json::value> agent =
      read_plist_json(host, layout(account).agent_definition, account.uid);
  // Without an agent file the pass ends here, and launchctl is not asked about the two domains.
  if (!agent) return false;
  if (!equal(*agent, agent_definition(account))) fail("foreign login agent preserved");

  // Strictly in order, gui before user: both run, whatever the first answered.
  const bool gui_done = retire_in_domain(host, account, "gui", pid);
  const bool user_done = retire_in_domain(host, account, "user", pid);
  // The answer means "try again": with gui done and user refused it is true, with both done false.
  // The definition file is not removed, so a later pass goes through both domains again.
  return !(gui_done && user_done);
}

boost::asio::awaitable<bool> retire_login_agent(Running running, ConfigurationDecoder decode) {
  auto work = [running = std::move(running), decode = std::move(decode)] {
    const Account owner = account(::geteuid());
    return retire_agent(Native(), owner, ::getpid(), running, decode);
  };
  // Failures of the pass reach the awaiting caller, unlike in inspect, which replaces them with
  // the starting values.
  const bool repeat = co_await runtime::blocking(std::move(work));
  co_return repeat;
}

CommandOutput bootstrap_daemon(const Host& host) {
  // launchctl reads the definition from disk, so the file must be in place before this call.
  CommandOutput loaded = run_fixed(host, paths().launchctl,
                                   {"bootstrap", "system", daemon_definition_path().native()});
  if (!loaded.success) fail(kOperationFailed);
  return loaded;
}

void install_system_daemon(const Host& host, const Account& account) {
  // Compared with disabled, not enabled, so an unknown state stops the set-up as well.
  if (filevault_state(host) != wire::FileVaultState::disabled) {
    fail("FileVault must be verified off before unattended restart setup");
  }
  const boost::json::value definition = daemon_definition(account);

  // The agent is examined before anything is written, so a foreign one stops the set-up with the
  // system unchanged.
  const std::optional<boost::json::value> agent =
      read_plist_json(host, layout(account).agent_definition, account.uid);
  if (agent && !equal(*agent, agent_definition(account))) fail("foreign login agent preserved");

  const fs::path daemon_path = daemon_definition_path();
  // Needed for a first installation: read_plist_json returns before its own file check when the
  // definition is absent, and the file is about to be created below these directories.
  check_ancestors(host, daemon_path, 0);
  const std::optional<boost::json::value> present = read_plist_json(host, daemon_path, 0);
  if (!present) {
    host.create_root_file(daemon_path, plist_document(definition));
    // Reading the new file back proves that plutil parses the generated XML into the same
    // definition and that the file passes the root-owner check. When a matching file was already
    // there, nothing is written and the set-up goes on.
    const std::optional<boost::json::value> written = read_plist_json(host, daemon_path, 0);
    if (!written || !equal(*written, definition)) fail("new startup daemon verification failed");
  } else if (!equal(*present, definition)) {
    fail("foreign system daemon preserved");
  }

  // Enabling has to come before loading: launchd does not bootstrap a disabled service, and
  // daemon_loaded throws when the label is listed as disabled.
  if (!run_fixed(host, paths().launchctl, {"enable", daemon_target()}).success) {
    fail(kOperationFailed);
  }
  // A daemon that is already loaded is not bootstrapped again. The second call asks launchd
  // itself, since a successful bootstrap does not yet prove that the approved job is there.
  if (!daemon_loaded(host, account)) bootstrap_daemon(host);
  if (!daemon_loaded(host, account)) fail("new startup daemon did not load");
}

Account invoking_account(std::uint32_t euid, const std::optional<std::string>& sudo_uid,
                         const std::optional<std::string>& sudo_user) {
  if (euid != 0) fail("startup helper requires per-command sudo authorization");
  if (!sudo_uid || !text::valid_utf8(*sudo_uid)) fail("sudo invoking account missing");
  // The lookup refuses uid 0, so root calling sudo is turned away. The name must then match the
  // one recorded for that uid: both variables have to describe the same account.
  const Account invoker = account(parse_uid(*sudo_uid));
  if (!sudo_user || !text::valid_utf8(*sudo_user) || *sudo_user != invoker.name) {
    fail("sudo invoking account mismatch");
  }
  return invoker;
}

// Only the given path has its links resolved. The layout's path is taken as built, so a link
// between the home and the executable makes the two differ.
void require_installed_executable(const Account& account, const fs::path& canonical_executable) {
  if (!same_path(canonical_executable, layout(account).executable)) {
    fail("startup helper must be the installed worker executable");
  }
}

void privileged_entrypoint(const ConfigurationDecoder& decode) {
  // Has to run before the environment is cleared, which removes both variables.
  const Account invoker =
      invoking_account(::geteuid(), variable("SUDO_UID"), variable("SUDO_USER"));
  require_installed_executable(invoker, resolved(self_executable::path()));
  // Nothing inherited may reach the fixed programs or the files written from here on.
  if (::clearenv() != 0) fail("startup environment could not be cleared");
  ::umask(077);
  const Native host;
  // There is no running worker's configuration in this process to compare with, hence the empty
  // optional.
  verify_installation(host, invoker, std::nullopt, decode);
  install_system_daemon(host, invoker);
  // Comes last, so the line appears only when every step before it has succeeded.
  print_ok();
}

}  // namespace node_bootstrap
