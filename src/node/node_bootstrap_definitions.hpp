// What the worker's boot service is made of: the vetted worker account, where an installation's
// files live, the two service definitions (the account's login agent and the system daemon that
// runs as the account), their XML property-list form, and the matching of what launchctl prints
// about a loaded job against them. Data and pure functions only; the file and command work is
// done through the host (node_bootstrap_host). Uses core and the platform layer (its fixed paths).
//
// A definition is a JSON value tree of text, booleans, non-negative integers, arrays and objects
// (objects keep their keys in insertion order, as boost::json does), which is also the form an
// installed definition takes when read back through plutil.
//
// Every function is stateless and reentrant; any thread may call it.
#pragma once

#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/platform_paths.hpp"

namespace node_bootstrap {

inline constexpr std::string_view kAgentLabel = "com.velnor.compute-worker";
inline constexpr std::string_view kDaemonLabel = "com.velnor.compute-worker.system";
inline constexpr std::size_t kMaxAccountNameBytes = 80;

// A vetted worker account.
struct Account {
  std::string name;       // 1 to 80 bytes of ASCII letters, digits, ".", "_" and "-"
  std::string home;       // absolute, canonical, not "/", no control characters
  std::uint32_t uid = 0;  // never 0
  std::uint32_t gid = 0;  // primary group
};

// Where one worker installation keeps its files.
struct Layout {
  std::filesystem::path executable;         // the installed worker executable
  std::filesystem::path configuration;      // worker.toml
  std::filesystem::path token;              // worker.token
  std::filesystem::path database;           // worker.sqlite3
  std::filesystem::path agent_definition;   // the account's login agent file
  std::filesystem::path daemon_definition;  // the system daemon file
};

// The account of `uid` from the account database, vetted. Fails with "startup must use the
// existing non-root worker account" (uid 0), "worker account lookup failed", the UTF-8 decoding
// error, "unsupported worker account name" or "canonical worker home required" (or the OS error of
// resolving the home).
Account account(std::uint32_t uid);

// The vetting of account() for an entry already looked up (name, home and primary group of uid).
Account vet_account(std::uint32_t uid, std::string_view name, std::string_view home,
                    std::uint32_t gid);

// The installation layout of `account`; the daemon definition lies in the daemon folder of `paths`.
Layout layout(const Account& account,
              const platform_paths::Paths& paths = platform_paths::Paths::system());

// The launchd target of the system daemon: "system/" and the daemon label.
std::string daemon_target();
// The launchd target of the login agent in `domain` ("gui" or "user") of `uid`.
std::string agent_target(std::string_view domain, std::uint32_t uid);

// The login agent definition of `account` (eleven keys, Label first).
boost::json::value agent_definition(const Account& account);
// The system daemon definition of `account`: the agent's with the daemon label, then UserName and
// EnvironmentVariables.
boost::json::value daemon_definition(const Account& account);

// True when the two trees are equal: same kind; texts byte for byte, booleans and integers by
// value (whatever their JSON width), arrays element by element in order, objects of the same size
// whose keys all map to equal values in any order. Fractional numbers and null never equal a
// definition's values but compare like for like.
bool equal(const boost::json::value& a, const boost::json::value& b);

// The XML text of a value (no document frame). Fails with "unsigned startup integer required"
// (negative or fractional number) or "unsupported startup property" (null).
std::string plist_xml(const boost::json::value& value);

// One dictionary entry: the key element followed by the written value.
std::string plist_entry(std::string_view key, const boost::json::value& value);

// The whole property-list document of a value: header, body, "</plist>" and one line feed.
std::string plist_document(const boost::json::value& value);

// `text` with "&", "<", ">", the double quote and the apostrophe replaced by their entities.
std::string xml_escape(std::string_view text);

// True when some line of launchctl's `output`, trimmed, reads "<key> = <value>".
bool line(std::string_view output, std::string_view key, std::string_view value);

// True when launchctl's `output` lists in its first "arguments = {" block exactly the worker's
// four program arguments of `account`, in order.
bool arguments_match(std::string_view output, const Account& account);

// True when `a` and `b` have the same components; a repeated or trailing separator and an inner
// "." change nothing. Nothing is resolved.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// True when `path` names the installed worker executable of `home`, component by component.
bool is_default_binary_path(const std::filesystem::path& home, const std::filesystem::path& path);

}  // namespace node_bootstrap
