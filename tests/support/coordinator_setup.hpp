// The files a coordinator needs, generated for one test: a private directory with the producer,
// observer and node token files, the database path and a coordinator.toml that names them, plus
// the command line that starts the real executable on it. It also writes the configuration of a
// worker that serves this coordinator as one of its nodes.
//
// A CoordinatorSetup owns its directory; it is used by one test at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "coordinator/coordinator_config.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"

namespace support {

// The media work a worker written by CoordinatorSetup::write_worker_config takes on; off unless
// asked for.
struct WorkerMedia {
  bool image_previews = false;
  bool video_processing = false;
};

class CoordinatorSetup {
 public:
  // Generates the producer and observer tokens and one token per node id; each node may take
  // `capabilities`. `port` 0 picks a free loopback port.
  explicit CoordinatorSetup(std::vector<std::string> node_ids = {}, std::uint16_t port = 0);

  // Writes coordinator.toml: bind, database, the token files, `extra` (TOML lines for the root
  // table, such as "lease_seconds = 60"), then the node tables. Returns its path.
  std::filesystem::path write_config(const std::string& extra = "") const;

  // The decoded form of that configuration (defaults for everything else), for tests that open
  // the coordinator in-process.
  config::CoordinatorConfig record() const;

  // velnor-compute coordinator --config <the configuration written by write_config>.
  std::vector<std::string> command() const;

  // Writes worker.toml for a worker of this coordinator acting as `node_id` (one of the setup's
  // nodes, with its token file): loopback HTTP, its database in the private directory "worker",
  // which it creates, a claim every second, image previews and video only as `media` says, then
  // `extra` (TOML lines). Returns its path.
  std::filesystem::path write_worker_config(std::string_view node_id, std::string_view label,
                                            std::string_view extra = "",
                                            WorkerMedia media = {}) const;
  // velnor-compute worker --config <config>.
  static std::vector<std::string> worker_command(const std::filesystem::path& config);
  // The line a worker writes to standard error once it has started, with its newline.
  static std::string worker_started_line();

  const TempDir& directory() const { return directory_; }
  std::filesystem::path database() const { return directory_.file("coordinator.sqlite3"); }
  std::filesystem::path config_path() const { return directory_.file("coordinator.toml"); }
  std::filesystem::path worker_config_path() const { return directory_.file("worker.toml"); }
  std::uint16_t port() const { return port_; }
  // "127.0.0.1:<port>".
  std::string bind() const;
  // The line the coordinator writes to standard error once it listens, with its newline.
  std::string listening_line() const;

  // One exchange with the coordinator on its port, authorised with `token`; a body is sent as JSON.
  HttpAnswer send(std::string_view method, std::string_view target, const std::string& token,
                  std::string_view body = {}) const;

  // What every node may take; write_config and record() use it.
  std::vector<std::string> capabilities = {"sha256", "text_stats"};
  // What a node takes instead, by node id.
  std::map<std::string, std::vector<std::string>> node_capabilities;

  std::string producer_token;
  std::string observer_token;
  // Node id to token, and to its token file.
  std::map<std::string, std::string> node_tokens;

 private:
  const std::vector<std::string>& capabilities_of(const std::string& node) const;

  TempDir directory_;
  std::uint16_t port_;
};

}  // namespace support
