#include "support/coordinator_setup.hpp"

#include <sys/stat.h>

#include <stdexcept>

#include "core/build_constants.hpp"
#include "support/files.hpp"
#include "support/free_port.hpp"

namespace support {

CoordinatorSetup::CoordinatorSetup(std::vector<std::string> node_ids, std::uint16_t port)
    : port_(port == 0 ? free_port() : port) {
  producer_token = random_token();
  observer_token = random_token();
  write_private_file(directory_.file("producer.token"), producer_token + "\n");
  write_private_file(directory_.file("observer.token"), observer_token + "\n");
  for (const std::string& node : node_ids) {
    std::string token = random_token();
    write_private_file(directory_.file("node-" + node + ".token"), token + "\n");
    node_tokens.emplace(node, std::move(token));
  }
}

std::filesystem::path CoordinatorSetup::write_config(const std::string& extra) const {
  std::string text;
  text += "bind = \"" + bind() + "\"\n";
  text += "database = " + toml_string(database()) + "\n";
  text += "producer_token_file = " + toml_string(directory_.file("producer.token")) + "\n";
  text += "observer_token_file = " + toml_string(directory_.file("observer.token")) + "\n";
  text += extra;
  if (!extra.empty() && extra.back() != '\n') text += "\n";
  text += "[nodes]\n";
  for (const auto& [node, token] : node_tokens) {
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

config::CoordinatorConfig CoordinatorSetup::record() const {
  config::CoordinatorConfig config;
  config.bind = *config::SocketAddress::parse(bind());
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
  if (!media.image_previews) text += "image_previews = false\n";
  if (!media.video_processing) text += "video_processing = false\n";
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
  return http_exchange(port_, request_text(method, target, fields, body));
}

const std::vector<std::string>& CoordinatorSetup::capabilities_of(const std::string& node) const {
  const auto found = node_capabilities.find(node);
  return found == node_capabilities.end() ? capabilities : found->second;
}

std::string CoordinatorSetup::bind() const { return "127.0.0.1:" + std::to_string(port_); }

}  // namespace support
