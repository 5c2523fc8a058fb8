/*
 * Derives from one account what the boot service should look like, and compares that with what is
 * found. An account comes in through account() or vet_account(), which end in the same checks, so
 * the other functions take its name and home as already vetted. layout() fixes the paths,
 * agent_definition() builds on them and daemon_definition() on the agent, as JSON values that are
 * written out as property-list XML or compared with one read back. The launchctl readers hold job
 * text against the same layout. A change to a definition therefore alters both what is installed
 * and what is accepted as already installed.
 */
#include "node/node_bootstrap_definitions.hpp"

#include <pwd.h>
#include <stdlib.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <cerrno>
#include <memory>
#include <optional>
#include <vector>

#include "core/errors.hpp"
#include "core/text.hpp"

namespace node_bootstrap {
namespace {

namespace bjson = boost::json;

// Room for the strings of one password entry. An entry that does not fit makes getpwuid_r return
// an error, which account() reports as a failed lookup.
constexpr std::size_t kPasswordBufferBytes = 65536;
// Must stay relative: joining an absolute path to the home would replace the home instead of
// extending it.
constexpr std::string_view kExecutableBelowHome = ".local/lib/velnor-tarvel/bin/velnor-compute";
// Leaves the plist element open; kDocumentEnd closes it, so the two are used as a pair around one
// value.
constexpr std::string_view kDocumentHeader =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">"
    "<plist version=\"1.0\">";
constexpr std::string_view kDocumentEnd = "</plist>\n";

// The components of a path that carry meaning: a repeated or trailing separator and a "." after
// the first component change nothing.
std::vector<std::string> components(const std::filesystem::path& path) {
  std::vector<std::string> parts;
  for (const std::filesystem::path& part : path) {
    // "/a//b/./c/" gives "/", "a", "b", "c". A leading "." stays, and ".." is kept everywhere, so
    // "/a/../b" is not the same as "/b".
    if (part.empty() || (part == "." && !parts.empty())) continue;
    parts.push_back(part.native());
  }
  return parts;
}

// The ranges are spelled out because isalnum depends on the locale. Every byte of a non-ASCII
// character is refused.
bool allowed_name_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

[[noreturn]] void canonical_home_required() {
  throw errors::fixed_message("canonical worker home required");
}

void check_home(std::string_view home) {
  // "/" alone has a single component, so the root directory is refused as a home just like a
  // relative path.
  if (home.empty() || home.front() != '/' || components(std::string(home)).size() <= 1) {
    canonical_home_required();
  }
  const std::string owned(home);
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(owned.c_str(), nullptr), &::free);
  if (!resolved) throw errors::last_os_error();
  // The home must already be in resolved form: a symbolic link or ".." on the way makes the two
  // differ. The comparison goes by components, so a trailing separator is accepted.
  if (!same_path(resolved.get(), owned)) canonical_home_required();
  for (const char c : home) {
    // The unsigned cast keeps bytes above 0x7F from turning negative and being taken for control
    // characters. A line feed in the home would break the line-by-line comparison with launchctl
    // output.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) canonical_home_required();
  }
}

// The trimmed lines of launchctl output (valid UTF-8).
std::vector<std::string_view> trimmed_lines(std::string_view output) {
  // The views point into `output`, which has to outlive them. Text that ends in a line feed yields
  // one more, empty line, and empty text yields one empty line.
  std::vector<std::string_view> lines;
  for (;;) {
    const std::size_t end = output.find('\n');
    lines.push_back(text::trim(output.substr(0, end)));
    if (end == std::string_view::npos) break;
    output.remove_prefix(end + 1);
  }
  return lines;
}

// arguments_match repeats these four values in this order; a change here has to be made there too,
// or a correctly loaded job is rejected.
bjson::array program_arguments(const Layout& paths) {
  return bjson::array{bjson::value(paths.executable.native()), bjson::value("worker"),
                      bjson::value("--config"), bjson::value(paths.configuration.native())};
}

// A JSON integer of either width as an unsigned value; nothing for a negative one.
std::optional<std::uint64_t> unsigned_integer(const bjson::value& value) {
  // Boost.JSON may hold the same number as signed or unsigned, depending on where it came from.
  // Bringing both to one type lets equal compare them and write_value print them.
  if (value.is_uint64()) return value.get_uint64();
  if (value.is_int64() && value.get_int64() >= 0)
    return static_cast<std::uint64_t>(value.get_int64());
  return std::nullopt;
}

// Declared ahead because write_entry and write_value call each other for nested dictionaries.
void write_value(std::string& out, const bjson::value& value);

void write_entry(std::string& out, std::string_view key, const bjson::value& value) {
  out += "<key>";
  out += xml_escape(key);
  out += "</key>";
  write_value(out, value);
}

// Writes the value recursively, members in the order in which the object holds them, so the same
// definition gives the same text each time. A throw leaves `out` half written.
void write_value(std::string& out, const bjson::value& value) {
  switch (value.kind()) {
    case bjson::kind::string:
      out += "<string>";
      out += xml_escape(value.get_string());
      out += "</string>";
      return;
    case bjson::kind::bool_:
      out += value.get_bool() ? "<true/>" : "<false/>";
      return;
    case bjson::kind::int64:
    case bjson::kind::uint64: {
      const std::optional<std::uint64_t> number = unsigned_integer(value);
      if (!number) throw errors::fixed_message("unsigned startup integer required");
      out += "<integer>" + std::to_string(*number) + "</integer>";
      return;
    }
    // Fractions are refused even when whole, such as 5.0; only integer kinds are written.
    case bjson::kind::double_:
      throw errors::fixed_message("unsigned startup integer required");
    case bjson::kind::array:
      out += "<array>";
      for (const bjson::value& element : value.get_array()) write_value(out, element);
      out += "</array>";
      return;
    case bjson::kind::object:
      out += "<dict>";
      for (const bjson::key_value_pair& member : value.get_object()) {
        write_entry(out, member.key(), member.value());
      }
      out += "</dict>";
      return;
    // A property list has no null, so this case leaves the switch and reaches the throw below.
    case bjson::kind::null:
      break;
  }
  throw errors::fixed_message("unsupported startup property");
}

}  // namespace

Account account(std::uint32_t uid) {
  if (uid == 0)
    throw errors::fixed_message("startup must use the existing non-root worker account");
  std::vector<char> buffer(kPasswordBufferBytes, '\0');
  struct passwd entry {};
  struct passwd* found = nullptr;
  // A uid without an entry is not an error for getpwuid_r: it returns 0 and leaves `found` null,
  // so both have to be tested.
  const int rc = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
  if (rc != 0 || found == nullptr) throw errors::fixed_message("worker account lookup failed");
  // The entry's strings live in `buffer`, and vet_account copies them before the buffer goes away.
  // A missing name or home becomes an empty string, which the vetting rejects.
  return vet_account(uid, found->pw_name != nullptr ? found->pw_name : "",
                     found->pw_dir != nullptr ? found->pw_dir : "", found->pw_gid);
}

Account vet_account(std::uint32_t uid, std::string_view name, std::string_view home,
                    std::uint32_t gid) {
  // Repeated from account() because this function can also be called directly with values from
  // elsewhere.
  if (uid == 0)
    throw errors::fixed_message("startup must use the existing non-root worker account");
  if (!text::valid_utf8(name) || !text::valid_utf8(home)) {
    throw errors::fixed_message("stream did not contain valid UTF-8");
  }
  if (name.empty() || name.size() > kMaxAccountNameBytes) {
    throw errors::fixed_message("unsupported worker account name");
  }
  for (const char c : name) {
    if (!allowed_name_byte(c)) throw errors::fixed_message("unsupported worker account name");
  }
  // Comes after the cheaper text checks because it asks the file system: the home has to exist
  // when the account is vetted.
  check_home(home);
  return Account{.name = std::string(name), .home = std::string(home), .uid = uid, .gid = gid};
}

// Only builds names; nothing here looks at the disk. `paths` decides where the daemon definition
// lies, while everything else hangs below the home.
Layout layout(const Account& account, const platform_paths::Paths& paths) {
  const std::filesystem::path home = account.home;
  return Layout{
      .executable = home / kExecutableBelowHome,
      .configuration = home / ".config/velnor-tarvel/worker.toml",
      .token = home / ".config/velnor-tarvel/worker.token",
      .database = home / ".local/state/velnor-tarvel/worker.sqlite3",
      .agent_definition = home / "Library/LaunchAgents/velnor-tarvel-worker.plist",
      .daemon_definition = paths.launch_daemons / (std::string(kDaemonLabel) + ".plist"),
  };
}

std::string daemon_target() { return "system/" + std::string(kDaemonLabel); }

// The domain "user" with uid 501 gives "user/501/" and the agent's label, the form in which
// launchctl names a service.
std::string agent_target(std::string_view domain, std::uint32_t uid) {
  return std::string(domain) + "/" + std::to_string(uid) + "/" + std::string(kAgentLabel);
}

boost::json::value agent_definition(const Account& account) {
  const Layout installed = layout(account);
  bjson::object definition;
  definition["Label"] = kAgentLabel;
  definition["ProgramArguments"] = program_arguments(installed);
  definition["KeepAlive"] = true;
  definition["RunAtLoad"] = true;
  // Seconds launchd leaves at least between two starts; together with KeepAlive this paces a
  // worker that keeps exiting.
  definition["ThrottleInterval"] = 5;
  definition["Nice"] = 10;
  definition["ProcessType"] = "Background";
  definition["LowPriorityIO"] = true;
  // Octal 077 is 63, and that decimal number is what the property list carries.
  definition["Umask"] = 077;
  definition["StandardOutPath"] = "/dev/null";
  definition["StandardErrorPath"] = "/dev/null";
  return definition;
}

boost::json::value daemon_definition(const Account& account) {
  // Starting from the agent's definition keeps the shared keys identical. Only the label, the user
  // name and the environment are set here.
  bjson::value value = agent_definition(account);
  bjson::object& definition = value.get_object();
  // Replacing the label keeps it the first key.
  definition["Label"] = kDaemonLabel;
  // Without a user name launchd would run a system daemon as root.
  definition["UserName"] = account.name;
  bjson::object environment;
  // A system daemon does not get a login session's environment, so the account's variables are
  // spelled out.
  environment["HOME"] = account.home;
  environment["USER"] = account.name;
  environment["LOGNAME"] = account.name;
  environment["PATH"] = "/usr/bin:/bin:/usr/sbin:/sbin";
  environment["LANG"] = "C";
  definition["EnvironmentVariables"] = std::move(environment);
  return value;
}

bool equal(const boost::json::value& a, const boost::json::value& b) {
  const std::optional<std::uint64_t> a_number = unsigned_integer(a);
  const std::optional<std::uint64_t> b_number = unsigned_integer(b);
  // Numbers are settled before the kinds are compared, so a signed 5 equals an unsigned 5. If only
  // one side is a non-negative integer, the two differ.
  if (a_number || b_number) return a_number && b_number && *a_number == *b_number;
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case bjson::kind::array: {
      const bjson::array& left = a.get_array();
      const bjson::array& right = b.get_array();
      if (left.size() != right.size()) return false;
      // Arrays compare position by position, so program arguments in another order count as
      // different.
      for (std::size_t i = 0; i < left.size(); ++i) {
        if (!equal(left[i], right[i])) return false;
      }
      return true;
    }
    case bjson::kind::object: {
      const bjson::object& left = a.get_object();
      const bjson::object& right = b.get_object();
      // Keys are unique within an object. Equal sizes and every left key found on the right
      // therefore prove the same set of keys, in whatever order they come.
      if (left.size() != right.size()) return false;
      for (const bjson::key_value_pair& member : left) {
        const bjson::value* other = right.if_contains(member.key());
        if (other == nullptr || !equal(member.value(), *other)) return false;
      }
      return true;
    }
    default:
      // Texts, booleans, negative integers, fractions and null compare like for like.
      return a == b;
  }
}

// Gives the bare element without header or plist wrapper; plist_document adds those.
std::string plist_xml(const boost::json::value& value) {
  std::string out;
  write_value(out, value);
  return out;
}

std::string plist_entry(std::string_view key, const boost::json::value& value) {
  std::string out;
  write_entry(out, key, value);
  return out;
}

std::string plist_document(const boost::json::value& value) {
  return std::string(kDocumentHeader) + plist_xml(value) + std::string(kDocumentEnd);
}

std::string xml_escape(std::string_view text) {
  std::string out;
  // The input length is only the least that is needed; each escaped character lengthens the
  // result.
  out.reserve(text.size());
  // One pass gives the same result as the five ordered replacements: the ampersands written for
  // entities are never looked at again.
  for (const char c : text) {
    // The five special characters are ASCII, and such bytes never occur inside a longer UTF-8
    // sequence, so working byte by byte cannot split a character.
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The whole trimmed line has to match: looking for pid 12 does not accept "pid = 123". Indentation
// is dropped, so the nesting level of the line plays no part.
bool line(std::string_view output, std::string_view key, std::string_view value) {
  if (!text::valid_utf8(output)) return false;
  const std::string wanted = std::string(key) + " = " + std::string(value);
  for (const std::string_view piece : trimmed_lines(output)) {
    if (piece == wanted) return true;
  }
  return false;
}

bool arguments_match(std::string_view output, const Account& account) {
  if (!text::valid_utf8(output)) return false;
  const std::vector<std::string_view> lines = trimmed_lines(output);
  // Only the first arguments block is read; output without one does not match.
  std::size_t i = 0;
  while (i < lines.size() && lines[i] != "arguments = {") ++i;
  if (i == lines.size()) return false;
  const Layout installed = layout(account);
  const std::string expected[] = {installed.executable.native(), "worker", "--config",
                                  installed.configuration.native()};
  std::size_t count = 0;
  // `count` is the number of arguments accepted so far and moves on together with the line.
  for (++i; i < lines.size(); ++i, ++count) {
    // The closing brace is tested before the argument. After three arguments it arrives with a
    // count of 3 and fails; a fifth argument meets a count of 4 and fails below. Output that ends
    // before the brace fails as well.
    if (lines[i] == "}") return count == std::size(expected);
    if (count >= std::size(expected) || lines[i] != expected[count]) return false;
  }
  return false;
}

// Compares spelling only and never asks the file system, so two paths that lead to the same file
// through a link are different. Callers resolve links first where that matters.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return components(a) == components(b);
}

// Shares its relative path with layout(), so both keep the same idea of the default location. The
// file need not exist.
bool is_default_binary_path(const std::filesystem::path& home, const std::filesystem::path& path) {
  return same_path(path, home / kExecutableBelowHome);
}

}  // namespace node_bootstrap
