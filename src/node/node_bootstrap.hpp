// The worker's boot service: reading what is installed into the boot facts of a restart preflight,
// retiring the account's login agent once the worker runs as the approved system daemon, and the
// privileged set-up that installs that daemon (the body of `node-boot-setup`).
//
// Every step is written against a Host (node_bootstrap_host) so that tests can drive it with a
// scripted one; the entry points use Native. The service manager's tools run as fixed programs at
// the paths of platform_paths::Paths::system(). Nothing here is changed unless it was first proven
// to be this installation's own: a foreign definition is left in place and the step fails.
//
// The worker's configuration record belongs to the worker role, which this layer may not name, so
// the steps see a configuration through what they read of it (Running, InstalledConfiguration) and
// worker.toml is decoded by a ConfigurationDecoder the caller passes in. Uses core, the platform
// layer, node_bootstrap_definitions, node_bootstrap_host and node_restart_protocol.
//
// The blocking steps hold no state of their own: any number may run at once on any threads, as the
// host allows. inspect and retire_login_agent run their work on the blocking pool, each with its
// own copy of what it is given. privileged_entrypoint is for a single-threaded process.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/wire_enums.hpp"
#include "node/node_bootstrap_definitions.hpp"
#include "node/node_bootstrap_host.hpp"
#include "node/node_restart_protocol.hpp"

namespace node_bootstrap {

// Largest property list read back through plutil, and largest worker.toml.
inline constexpr std::uint64_t kMaxDefinitionBytes = 1048576;
// Largest installed worker executable.
inline constexpr std::uint64_t kMaxExecutableBytes = 268435456;
// Largest worker.token.
inline constexpr std::uint64_t kMaxTokenBytes = 513;
// Largest sudo, launchctl or plutil the inspection trusts.
inline constexpr std::uint64_t kMaxToolBytes = 67108864;

// What the boot service reads of the configuration the worker runs with.
struct Running {
  std::string node_id;
  std::filesystem::path database;
  std::filesystem::path token_file;
};

// What the boot service reads of an installed worker.toml.
struct InstalledConfiguration {
  std::string node_id;
  std::filesystem::path database;
  std::filesystem::path token_file;
  // `installed_binary` of the updates section; none when the file has no updates section.
  std::optional<std::filesystem::path> installed_binary;
};

// Decodes worker.toml's text exactly as the worker's configuration loader does, without its
// validation; throws the decoding error.
using ConfigurationDecoder = std::function<InstalledConfiguration(std::string_view text)>;

// Runs `program` with `arguments` as the calling process's user.
CommandOutput run_fixed(const Host& host, const std::filesystem::path& program,
                        std::vector<std::string> arguments);

// None when nothing exists at `path`; else the property list there (a trusted file of `owner`, at
// most 1 MiB) as plutil's JSON form. Fails with the trusted-file errors, "startup path must be
// UTF-8", "fixed startup operation failed" (plutil refused) or the JSON reader's error.
std::optional<boost::json::value> read_plist_json(const Host& host,
                                                  const std::filesystem::path& path,
                                                  std::uint32_t owner);

// The disk-encryption state as fdesetup reports it: disabled, enabled, or unknown for anything
// else. Never fails.
wire::FileVaultState filevault_state(const Host& host);

// True when launchd runs the approved daemon of `account` and it is not disabled; false when
// launchd does not know the daemon's label. Fails when launchd runs something else under the label
// ("loaded startup daemon differs from approved definition", "worker path must be UTF-8") or lists
// the label as disabled or ambiguously ("system worker daemon is disabled or ambiguous").
bool daemon_loaded(const Host& host, const Account& account);

// Succeeds when the installation of `account` is whole and its worker.toml names this
// installation's own files, and, given `running`, the same node, database and token file as the
// running worker. Failures: the trusted-file errors, "worker executable missing", "startup
// configuration invalid", "startup configuration belongs to another installation", "runtime
// installation changed".
void verify_installation(const Host& host, const Account& account,
                         const std::optional<Running>& running, const ConfigurationDecoder& decode);

// The boot facts a preflight starts from, and keeps when nothing better is known: platform macos,
// persistence and disk encryption unknown, sudo unavailable, no boot set-up, `active_jobs` capped
// at 32, blockers boot_startup_not_ready and sudo_unavailable.
node_restart_protocol::ControlPreflight starting_preflight(std::uint32_t active_jobs);

// The boot facts of `account`'s installation as `host` shows them. Never fails: whatever cannot
// be established keeps its starting value.
node_restart_protocol::ControlPreflight inspect_account(const Host& host, const Account& account,
                                                        const Running& running,
                                                        std::uint32_t active_jobs,
                                                        const ConfigurationDecoder& decode);

// The boot facts of this machine for the account of the effective user id (the starting values
// when that account or its installation cannot be verified). Never fails.
node_restart_protocol::ControlPreflight inspect_native(const Running& running,
                                                       std::uint32_t active_jobs,
                                                       const ConfigurationDecoder& decode);

// inspect_native on the blocking pool; the starting values when that task itself fails.
boost::asio::awaitable<node_restart_protocol::ControlPreflight> inspect(
    Running running, std::uint32_t active_jobs, ConfigurationDecoder decode);

// One retirement pass for `account` by the worker process `pid`: proves that `pid` is launchd's
// approved daemon job and that the login agent file is the approved agent, then disables the
// agent in the account's gui and user domains and boots out a copy loaded there. Answers true when
// some domain is not done yet (the caller tries again later), false when nothing is left to do.
// Changes nothing before every proof has passed; fails with the first failure.
bool retire_agent(const Host& host, const Account& account, std::int64_t pid,
                  const Running& running, const ConfigurationDecoder& decode);

// retire_agent for this process and the account of the effective user id, on the blocking pool.
boost::asio::awaitable<bool> retire_login_agent(Running running, ConfigurationDecoder decode);

// Makes launchd load the system daemon definition; fails with "fixed startup operation failed"
// when launchctl refuses.
CommandOutput bootstrap_daemon(const Host& host);

// Writes (only when absent), enables and loads the approved system daemon of `account`, once
// disk encryption is verified off and the login agent file, if any, is the approved agent. A
// foreign daemon or agent file is left untouched and fails the set-up ("foreign system daemon
// preserved", "foreign login agent preserved").
void install_system_daemon(const Host& host, const Account& account);

// The account that started the set-up through sudo, from the effective user id and the raw
// values of SUDO_UID and SUDO_USER (none when unset). Failures: "startup helper requires
// per-command sudo authorization", "sudo invoking account missing", the integer reader's error,
// the account lookup's errors, "sudo invoking account mismatch".
Account invoking_account(std::uint32_t euid, const std::optional<std::string>& sudo_uid,
                         const std::optional<std::string>& sudo_user);

// Succeeds when `executable`, with every link resolved, is the installed worker executable of
// `account`; else "startup helper must be the installed worker executable".
void require_installed_executable(const Account& account,
                                  const std::filesystem::path& canonical_executable);

// The body of `node-boot-setup`, run through sudo as root: checks who asked and what runs, clears
// the environment, verifies the installation and installs the system daemon, then prints
// {"ok":true} and a line feed. Throws on any failure; the entry reports it with its fixed line.
void privileged_entrypoint(const ConfigurationDecoder& decode);

}  // namespace node_bootstrap
