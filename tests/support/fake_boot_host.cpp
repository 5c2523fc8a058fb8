/*
 * Keeps an in-memory file tree and queues of command answers behind one mutex. Setup calls fill
 * the tree, queue answers and arm failures; the Host overrides then work from that state, and
 * create_root_file and invoke also change it. Metadata and bytes sit in separate maps joined by
 * the key from key_of, so an entry can exist without contents. An answer has to be queued before
 * the invocation that uses it.
 */
#include "support/fake_boot_host.hpp"

#include "core/errors.hpp"

namespace support {

namespace {

// Paths are keys in their lexical normal form, so "/a//b" and "/a/b" name one entry.
std::string key_of(const std::filesystem::path& path) {
  std::string text = path.lexically_normal().native();
  // The normal form keeps a trailing slash, so "/a/b/" would otherwise be another key than "/a/b".
  // The size test leaves the root "/" whole.
  if (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

// The caller holds mutex_, which is not recursive. For /etc/app/conf the loop visits /etc/app,
// /etc and /.
void FakeHost::add_ancestors_locked(const std::filesystem::path& path) {
  const std::filesystem::path normal = path.lexically_normal();
  for (std::filesystem::path parent = normal.parent_path(); !parent.empty();
       parent = parent.parent_path()) {
    // try_emplace leaves an existing entry alone, so a parent added earlier with its own owner or
    // mode keeps them.
    entries_.try_emplace(key_of(parent),
                         node_bootstrap::Entry{.kind = node_bootstrap::EntryKind::directory,
                                               .owner = 0,
                                               .mode = 040755,
                                               .links = 2,
                                               .size = 4096});
    // The parent of "/" is "/" itself, so the test for an empty path would never end the loop on
    // an absolute one.
    if (parent == parent.parent_path()) break;
  }
}

void FakeHost::add_directory(const std::filesystem::path& path, std::uint32_t owner,
                             std::uint32_t mode) {
  std::lock_guard lock(mutex_);
  add_ancestors_locked(path);
  // Unlike an ancestor, the named directory replaces what its key held before.
  entries_[key_of(path)] = node_bootstrap::Entry{.kind = node_bootstrap::EntryKind::directory,
                                                 .owner = owner,
                                                 .mode = mode,
                                                 .links = 2,
                                                 .size = 4096};
}

void FakeHost::add_file(const std::filesystem::path& path, std::string contents,
                        std::uint32_t owner, std::uint32_t mode, std::uint64_t links) {
  std::lock_guard lock(mutex_);
  add_ancestors_locked(path);
  // The size is taken here, before the contents are moved away below.
  entries_[key_of(path)] = node_bootstrap::Entry{.kind = node_bootstrap::EntryKind::regular_file,
                                                 .owner = owner,
                                                 .mode = mode,
                                                 .links = links,
                                                 .size = contents.size()};
  contents_[key_of(path)] = std::move(contents);
}

void FakeHost::add_entry(const std::filesystem::path& path, node_bootstrap::Entry entry) {
  std::lock_guard lock(mutex_);
  add_ancestors_locked(path);
  entries_[key_of(path)] = entry;
  // Drops the bytes of a file that stood here before, so that contents() does not report them for
  // the new entry.
  contents_.erase(key_of(path));
}

void FakeHost::fail_entry(const std::filesystem::path& path, std::string message) {
  std::lock_guard lock(mutex_);
  entry_failures_[key_of(path)] = std::move(message);
}

void FakeHost::refuse_creation(std::string message) {
  std::lock_guard lock(mutex_);
  creation_refusal_ = std::move(message);
}

void FakeHost::script(const std::filesystem::path& program, std::vector<std::string> arguments,
                      node_bootstrap::CommandOutput output) {
  std::lock_guard lock(mutex_);
  // The arguments are part of the key, order included, so the same program with other arguments
  // has its own queue.
  answers_[Key{program.native(), std::move(arguments)}].emplace_back(std::move(output));
}

void FakeHost::script_failure(const std::filesystem::path& program,
                              std::vector<std::string> arguments, std::string message) {
  std::lock_guard lock(mutex_);
  // The string alternative of Answer marks an error. It joins the same queue as the outputs, so
  // one command can be scripted to fail first and succeed next.
  answers_[Key{program.native(), std::move(arguments)}].emplace_back(std::move(message));
}

std::vector<node_bootstrap::Invocation> FakeHost::invocations() const {
  std::lock_guard lock(mutex_);
  return invocations_;
}

std::optional<std::string> FakeHost::contents(const std::filesystem::path& path) const {
  std::lock_guard lock(mutex_);
  const auto found = contents_.find(key_of(path));
  if (found == contents_.end()) return std::nullopt;
  return found->second;
}

void FakeHost::create_root_file(const std::filesystem::path& path,
                                std::string_view contents) const {
  std::lock_guard lock(mutex_);
  // An armed refusal wins over the checks of the tree below.
  if (creation_refusal_) throw errors::Error(*creation_refusal_);
  const std::string key = key_of(path);
  // An entry of whatever kind blocks the creation, as with an exclusive create. A missing parent
  // is an error here, not filled in as add_file does.
  if (entries_.count(key) != 0) throw errors::OsError(EEXIST);
  if (entries_.count(key_of(path.parent_path())) == 0) throw errors::OsError(ENOENT);
  entries_[key] = node_bootstrap::Entry{.kind = node_bootstrap::EntryKind::regular_file,
                                        .owner = 0,
                                        .mode = 0100644,
                                        .links = 1,
                                        .size = contents.size()};
  contents_[key] = std::string(contents);
}

std::string FakeHost::read(const std::filesystem::path& path, std::uint64_t limit) const {
  std::lock_guard lock(mutex_);
  const std::string key = key_of(path);
  const auto found = entries_.find(key);
  if (found == entries_.end()) throw errors::OsError(ENOENT);
  const auto bytes = contents_.find(key);
  // The limit is inclusive: 10 bytes pass with a limit of 10 and fail with 9. The stored bytes are
  // measured, not the size in the entry.
  if (found->second.kind != node_bootstrap::EntryKind::regular_file || bytes == contents_.end() ||
      bytes->second.size() > limit) {
    throw errors::fixed_message("bounded regular startup file required");
  }
  return bytes->second;
}

std::optional<node_bootstrap::Entry> FakeHost::entry(const std::filesystem::path& path) const {
  std::lock_guard lock(mutex_);
  const std::string key = key_of(path);
  // An armed failure comes before the lookup, so it also strikes a path that has no entry. read()
  // does not consult it.
  if (const auto failure = entry_failures_.find(key); failure != entry_failures_.end()) {
    throw errors::Error(failure->second);
  }
  const auto found = entries_.find(key);
  if (found == entries_.end()) return std::nullopt;
  return found->second;
}

node_bootstrap::CommandOutput FakeHost::invoke(node_bootstrap::Invocation invocation) const {
  std::lock_guard lock(mutex_);
  // Recorded before the lookup, so that a command which then fails still shows up in
  // invocations().
  invocations_.push_back(invocation);
  const auto found = answers_.find(Key{invocation.program.native(), invocation.arguments});
  // A used-up queue stays in the map empty, hence the second test.
  if (found == answers_.end() || found->second.empty()) {
    throw errors::fixed_message("unscripted startup command");
  }
  // Taken off the queue before the throw below, so that a scripted failure is used up just as an
  // output is.
  Answer answer = std::move(found->second.front());
  found->second.pop_front();
  if (auto* message = std::get_if<std::string>(&answer)) throw errors::Error(*message);
  return std::get<node_bootstrap::CommandOutput>(std::move(answer));
}

}  // namespace support
