// A scripted stand-in for the boot-service host: an in-memory tree of entries and file contents,
// and answers scripted per program and argument vector. The boot-service steps run against it
// exactly as against the real host, without touching the machine.
//
// A FakeHost is safe to use from several threads at once (one mutex guards its state).
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "node/node_bootstrap_host.hpp"

namespace support {

class FakeHost final : public node_bootstrap::Host {
 public:
  // Adds a directory; missing ancestors are added as root-owned directories of mode 0755.
  void add_directory(const std::filesystem::path& path, std::uint32_t owner = 0,
                     std::uint32_t mode = 040755);
  // Adds a regular file holding `contents`, its ancestors as add_directory does.
  void add_file(const std::filesystem::path& path, std::string contents, std::uint32_t owner = 0,
                std::uint32_t mode = 0100644, std::uint64_t links = 1);
  // Places any entry (a link, a device) without contents.
  void add_entry(const std::filesystem::path& path, node_bootstrap::Entry entry);
  // Makes entry(path) fail with `message`.
  void fail_entry(const std::filesystem::path& path, std::string message);
  // Makes every create_root_file fail with `message`, creating nothing.
  void refuse_creation(std::string message);

  // Queues the answer to the next invocation of `program` with `arguments`: an output, or an
  // error with the given message. Answers are used once each, in the order queued; an invocation
  // without a queued answer fails with "unscripted startup command".
  void script(const std::filesystem::path& program, std::vector<std::string> arguments,
              node_bootstrap::CommandOutput output);
  void script_failure(const std::filesystem::path& program, std::vector<std::string> arguments,
                      std::string message);

  // Every invocation so far, in order.
  std::vector<node_bootstrap::Invocation> invocations() const;
  // The contents of a regular file (created or added), or none.
  std::optional<std::string> contents(const std::filesystem::path& path) const;

  void create_root_file(const std::filesystem::path& path,
                        std::string_view contents) const override;
  std::string read(const std::filesystem::path& path, std::uint64_t limit) const override;
  std::optional<node_bootstrap::Entry> entry(const std::filesystem::path& path) const override;
  node_bootstrap::CommandOutput invoke(node_bootstrap::Invocation invocation) const override;

 private:
  using Answer = std::variant<node_bootstrap::CommandOutput, std::string>;
  using Key = std::pair<std::string, std::vector<std::string>>;

  void add_ancestors_locked(const std::filesystem::path& path);

  mutable std::mutex mutex_;
  // Everything below is guarded by mutex_; the host's operations are const but record calls.
  mutable std::map<std::string, node_bootstrap::Entry> entries_;
  mutable std::map<std::string, std::string> contents_;
  std::map<std::string, std::string> entry_failures_;
  std::optional<std::string> creation_refusal_;
  mutable std::map<Key, std::deque<Answer>> answers_;
  mutable std::vector<node_bootstrap::Invocation> invocations_;
};

}  // namespace support
