// The files a coordinator needs, generated for one test: a private directory with the producer,
// observer and node token files, the database path and a coordinator.toml that names them, plus
// the command line that starts the real executable on it. It also writes the configuration of a
// worker that serves this coordinator as one of its nodes.
//
// The coordinator is configured on port 0 of 127.0.0.1 and takes the port the system gives it:
// wait_listening reads that port from its start-up line, and the accessors that name the address
// work from then on. A test whose coordinator must come back on the same address (workers keep
// the URL across a restart), or whose worker is configured before the coordinator starts, holds
// a port for it instead (hold_port).
//
// A CoordinatorSetup owns its directory; it is used by one test at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "coordinator/coordinator_config.hpp"
#include "support/background_process.hpp"
#include "support/held_port.hpp"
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
  // `capabilities`. The configuration names `port`; 0 leaves the pick to the system.
  explicit CoordinatorSetup(std::vector<std::string> node_ids = {}, std::uint16_t port = 0);

  // Holds a free loopback port (support/held_port.hpp) for as long as the setup lives and names it
  // in the configurations written from now on, so that the coordinator starts, and starts again,
  // on that address, and the address is known before it starts. Call before write_config.
  void hold_port();

  // Waits for the coordinator's start-up line, checks its text and takes the port from it; false
  // when the line does not come or names another port than the one configured.
  bool wait_listening(BackgroundProcess& coordinator,
                      std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Writes coordinator.toml: bind (the configured port), database, the token files, `extra` (TOML
  // lines for the root table, such as "lease_seconds = 60"), then the node tables. Returns its
  // path.
  std::filesystem::path write_config(const std::string& extra = "") const;

  // The decoded form of that configuration (defaults for everything else), for tests that open
  // the coordinator in-process; they serve it on a port of their own.
  config::CoordinatorConfig record() const;

  // velnor-compute coordinator --config <the configuration written by write_config>.
  std::vector<std::string> command() const;

  // Writes worker.toml for a worker of this coordinator acting as `node_id` (one of the setup's
  // nodes, with its token file): loopback HTTP, its database in the private directory "worker",
  // which it creates, a claim every second, image previews and video only as `media` says, then
  // `extra` (TOML lines). Needs the port (see port()). Returns its path.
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
  // The port the coordinator listens on: the held or given one, else the one wait_listening read.
  // Throws std::logic_error while it is not known yet.
  std::uint16_t port() const;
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

  std::string configured_bind() const;

  TempDir directory_;
  std::unique_ptr<HeldPort> held_;
  // The port the configuration names (0: the system's pick), and the one the coordinator listens
  // on once known.
  std::uint16_t configured_port_;
  std::uint16_t port_;
};

}  // namespace support
