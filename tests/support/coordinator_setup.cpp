#include "support/coordinator_setup.hpp"

#include <sys/stat.h>

#include <optional>
#include <stdexcept>

#include "core/build_constants.hpp"
#include "support/files.hpp"

namespace support {

CoordinatorSetup::CoordinatorSetup(std::vector<std::string> node_ids, std::uint16_t port)
    : configured_port_(port), port_(port) {
  producer_token = random_token();
  observer_token = random_token();
  write_private_file(directory_.file("producer.token"), producer_token + "\n");
  write_private_file(directory_.file("observer.token"), observer_token + "\n");
  for (const std::string& node : node_ids) {
    std::string token = random_token();
    write_private_file(directory_.file("node-" + node + ".token"), token + "\n");
    // Moved only after the file is written; the map keeps the token without the file's closing
    // newline.
    node_tokens.emplace(node, std::move(token));
  }
}

// Call it before write_config, which copies the configured port into the file. Both ports are set,
// so port() answers without wait_listening.
void CoordinatorSetup::hold_port() {
  if (held_) throw std::logic_error("the coordinator's port is held already");
  held_ = std::make_unique<HeldPort>();
  configured_port_ = port_ = held_->port();
}

// On every false return port_ keeps its earlier value.
bool CoordinatorSetup::wait_listening(BackgroundProcess& coordinator,
                                      std::chrono::milliseconds timeout) {
  const std::string start =
      "compute coordinator " + std::string(build::kVersion) + " listening on 127.0.0.1:";
  const std::optional<std::string> line = coordinator.wait_for_stderr_line(start, timeout);
  if (!line) return false;
  const std::string digits = line->substr(start.size());
  // At most five digits, so std::stoul cannot overflow; "70000" gets through here and fails the
  // range check below.
  if (digits.empty() || digits.size() > 5 ||
      digits.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  const unsigned long port = std::stoul(digits);
  if (port == 0 || port > 65535) return false;
  // A port fixed beforehand must be the one announced; only a configured 0 accepts whatever the
  // line names.
  if (configured_port_ != 0 && port != configured_port_) return false;
  port_ = static_cast<std::uint16_t>(port);
  return true;
}

std::uint16_t CoordinatorSetup::port() const {
  if (port_ == 0) {
    throw std::logic_error("the coordinator's port is known once it listens (wait_listening)");
  }
  return port_;
}

std::filesystem::path CoordinatorSetup::write_config(const std::string& extra) const {
  std::string text;
  text += "bind = \"" + configured_bind() + "\"\n";
  text += "database = " + toml_string(database()) + "\n";
  text += "producer_token_file = " + toml_string(directory_.file("producer.token")) + "\n";
  text += "observer_token_file = " + toml_string(directory_.file("observer.token")) + "\n";
  // Goes in before [nodes], because a TOML key written after a table header would belong to that
  // table.
  text += extra;
  if (!extra.empty() && extra.back() != '\n') text += "\n";
  text += "[nodes]\n";
  for (const auto& [node, token] : node_tokens) {
    // The id is quoted but not escaped, so it must hold no quote or backslash.
    text += "[nodes.\"" + node + "\"]\n";
    text += "token_file = " + toml_string(directory_.file("node-" + node + ".token")) + "\n";
    std::string list;
    for (const std::string& capability : capabilities_of(node)) {
      list += (list.empty() ? "\"" : ", \"") + capability + "\"";
    }
    text += "capabilities = [" + list + "]\n";
  }
  write_private_file(config_path(), text);
  return config_path();
}

// The settings of write_config without its `extra`, built directly; a change to one belongs in the
// other too.
config::CoordinatorConfig CoordinatorSetup::record() const {
  config::CoordinatorConfig config;
  config.bind = *config::SocketAddress::parse(configured_bind());
  config.database = database();
  config.producer_token_file = directory_.file("producer.token");
  config.observer_token_file = directory_.file("observer.token");
  for (const auto& [node, token] : node_tokens) {
    config.nodes.emplace(node, config::NodeAccess{directory_.file("node-" + node + ".token"),
                                                  capabilities_of(node)});
  }
  return config;
}

std::vector<std::string> CoordinatorSetup::command() const {
  return {VELNOR_COMPUTE_BINARY, "coordinator", "--config", config_path().string()};
}

// Needs a known port, since bind() throws without one, and a `node_id` given to the constructor,
// whose token file it names.
std::filesystem::path CoordinatorSetup::write_worker_config(std::string_view node_id,
                                                            std::string_view label,
                                                            std::string_view extra,
                                                            WorkerMedia media) const {
  const std::filesystem::path home = directory_.file("worker");
  std::filesystem::create_directories(home);
  // The worker's state files beside its database hold secrets: the directory is the owner's alone.
  if (::chmod(home.c_str(), 0700) != 0) throw std::runtime_error("cannot make worker private");
  std::string text;
  text += "node_id = \"" + std::string(node_id) + "\"\n";
  text += "label = \"" + std::string(label) + "\"\n";
  text += "coordinator_url = \"http://" + bind() + "/\"\n";
  text += "allow_loopback_http = true\n";
  text +=
      "token_file = " + toml_string(directory_.file("node-" + std::string(node_id) + ".token")) +
      "\n";
  text += "database = " + toml_string(home / "worker.sqlite3") + "\n";
  text += "poll_seconds = 1\n";
  // Written only when switched off; otherwise the key is absent.
  if (!media.image_previews) text += "image_previews = false\n";
  if (!media.video_processing) text += "video_processing = false\n";
  // Comes last and as it stands, so `extra` may open tables of its own.
  text += extra;
  write_private_file(worker_config_path(), text);
  return worker_config_path();
}

std::vector<std::string> CoordinatorSetup::worker_command(const std::filesystem::path& config) {
  return {VELNOR_COMPUTE_BINARY, "worker", "--config", config.string()};
}

std::string CoordinatorSetup::worker_started_line() {
  return "compute worker " + std::string(build::kVersion) + " started\n";
}

std::string CoordinatorSetup::listening_line() const {
  return "compute coordinator " + std::string(build::kVersion) + " listening on " + bind() + "\n";
}

HttpAnswer CoordinatorSetup::send(std::string_view method, std::string_view target,
                                  const std::string& token, std::string_view body) const {
  HttpFields fields{bearer(token)};
  if (!body.empty()) fields.emplace_back("Content-Type", "application/json");
  return http_exchange(port(), request_text(method, target, fields, body));
}

// A node's own entry replaces the common list rather than adding to it; an empty entry leaves the
// node with no capabilities.
const std::vector<std::string>& CoordinatorSetup::capabilities_of(const std::string& node) const {
  const auto found = node_capabilities.find(node);
  return found == node_capabilities.end() ? capabilities : found->second;
}

std::string CoordinatorSetup::bind() const { return "127.0.0.1:" + std::to_string(port()); }

// May end in ":0", unlike bind(): a configuration rewritten after the start still asks for any
// free port.
std::string CoordinatorSetup::configured_bind() const {
  return "127.0.0.1:" + std::to_string(configured_port_);
}

}  // namespace support
