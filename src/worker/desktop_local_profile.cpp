/*
 * Holds a bundled worker to its narrow profile before it runs. validate_state looks at the file
 * system: one private directory for database and token, then the SQLite files inside it.
 * validate_profile compares the configuration and the prepared record with fixed limits and ends
 * with the coordinator URL. The two share no state, and each stops at its first refusal by
 * throwing.
 */
#include "worker/desktop_local_profile.hpp"

#include <sys/stat.h>

#include <boost/url/url.hpp>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "core/build_constants.hpp"
#include "core/errors.hpp"
#include "core/security.hpp"
#include "core/text.hpp"

namespace desktop_local {
namespace {

[[noreturn]] void refuse(std::string_view message) { throw errors::fixed_message(message); }

// HTTPS to the gateway host on its default port, or (loopback development only) plain HTTP to
// exactly 127.0.0.1 on any port; the gateway's worker path either way.
bool is_desktop_gateway(const boost::urls::url& url, bool allow_loopback_http) {
  // The host must be a name and equal the constant exactly, and even an explicit :443 is refused
  // because has_port() is then true.
  const bool gateway = url.scheme() == "https" && url.host_type() == boost::urls::host_type::name &&
                       url.encoded_host() == build::kProducerGatewayHost && !url.has_port();
  const bool loopback = allow_loopback_http && url.scheme() == "http" &&
                        url.host_type() == boost::urls::host_type::ipv4 &&
                        url.encoded_host() == "127.0.0.1";
  return (gateway || loopback) && url.encoded_path() == kDesktopGatewayPath;
}

// The parent of `path` compared by components: absoluteness and every component but the last.
struct Parent {
  bool absolute = false;
  std::vector<std::string> components;
  friend bool operator==(const Parent&, const Parent&) = default;
};

// For "/srv/w/jobs.db" this gives absolute with components srv and w; for "srv/w/jobs.db" the same
// components but not absolute, so the two differ. A path without components has no parent and
// gives nullopt.
std::optional<Parent> parent_of(const std::filesystem::path& path) {
  const std::string& text = path.native();
  std::vector<std::string> components = text::path_components(text);
  if (components.empty()) return std::nullopt;
  components.pop_back();
  return Parent{!text.empty() && text.front() == '/', std::move(components)};
}

}  // namespace

void validate_state(const config::WorkerConfig& config) {
  const std::optional<Parent> state = parent_of(config.database);
  if (!state) refuse("private state directory required");
  // A token path without components yields nullopt, which never equals the engaged `state`, so it
  // is refused here too.
  if (parent_of(config.token_file) != state) {
    refuse("worker credentials and state require the same private directory");
  }
  const std::filesystem::path directory = config.database.parent_path();
  struct stat status {};
  // lstat does not follow a final symbolic link, so a link to a directory fails the S_ISDIR test
  // below.
  if (::lstat(directory.c_str(), &status) != 0) {
    throw errors::last_os_error();
  }
  if (!S_ISDIR(status.st_mode)) refuse("state must be a real directory");
  // No group or other permission bit may be set: 0700 & 077 is 0 and passes, 0750 & 077 is 050 and
  // is refused. The owner must be the effective user.
  if ((status.st_mode & 077) != 0 || status.st_uid != ::geteuid()) {
    refuse("state must be account-private");
  }

  std::filesystem::path events = config.database;
  // Replaces the last extension: "jobs.sqlite3" becomes "jobs.events.sqlite3". The suffixes below
  // are appended to the full name, as SQLite names its side files, such as "jobs.sqlite3-wal".
  events.replace_extension("events.sqlite3");
  for (const std::filesystem::path& base : {config.database, events}) {
    for (std::string_view suffix : {"", "-wal", "-shm", "-journal"}) {
      const std::filesystem::path path = base.native() + std::string(suffix);
      struct stat file {};
      if (::lstat(path.c_str(), &file) != 0) {
        // SQLite creates these files when it needs them, so a missing one is normal, as on a first
        // start. Other errors end the check.
        if (errno == ENOENT) continue;
        throw errors::last_os_error();
      }
      security::private_file(path).close();
    }
  }
}

void validate_profile(const config::WorkerConfig& config, const worker::Prepared& prepared) {
  const worker_desktop::DesktopConfig& desktop = config.desktop;
  if (!desktop.enabled || desktop.max_jobs != 1 || desktop.max_cpu_threads != 1 ||
      !desktop.pause_on_battery || config.slots != 1) {
    refuse("bundled desktop requires one low-priority, battery-protected slot");
  }
  // The prepared record is tested as well as the configuration, since media tools or an active
  // storage role show up there.
  if (!config.commands.empty() || config.postgres || config.mongodb || config.updates ||
      config.video_processing || prepared.media_tools || prepared.storage_role_active) {
    refuse("bundled desktop forbids host, storage, downloaded runtime and update capabilities");
  }
  // Both ends are allowed: 2 to 30 seconds, and 1024 to 4194304 bytes (4 MiB) for payloads and for
  // results.
  if (config.poll_seconds < 2 || config.poll_seconds > 30 || config.max_payload_bytes < 1024 ||
      config.max_payload_bytes > 4194304 || config.max_result_bytes < 1024 ||
      config.max_result_bytes > 4194304) {
    refuse("bundled desktop limits must remain bounded");
  }
  const boost::urls::url url =
      security::coordinator_url(config.coordinator_url, config.allow_loopback_http);
  if (!is_desktop_gateway(url, config.allow_loopback_http)) {
    refuse("bundled worker requires the account-bound desktop gateway");
  }
}

}  // namespace desktop_local
