#include "worker/desktop_local_profile.hpp"

#include "core/build_constants.hpp"
#include "core/security.hpp"

namespace desktop_local {
namespace {

[[noreturn]] void refuse(std::string_view message) { throw errors::fixed_message(message); }

// HTTPS to the gateway host on its default port, or (loopback development only) plain HTTP to
// exactly 127.0.0.1 on any port; the gateway's worker path either way.
bool is_desktop_gateway(const boost::urls::url& url, bool allow_loopback_http) {
  const bool gateway = url.scheme() == "https" && url.host_type() == boost::urls::host_type::name &&
                       url.encoded_host() == build::kProducerGatewayHost && !url.has_port();
  const bool loopback = allow_loopback_http && url.scheme() == "http" &&
                        url.host_type() == boost::urls::host_type::ipv4 &&
                        url.encoded_host() == "127.0.0.1";
  return (gateway || loopback) && url.encoded_path() == kDesktopGatewayPath;
}

}  // namespace

void validate_profile(const config::WorkerConfig& config, const worker::Prepared& prepared) {
  const worker_desktop::DesktopConfig& desktop = config.desktop;
  if (!desktop.enabled || desktop.max_jobs != 1 || desktop.max_cpu_threads != 1 ||
      !desktop.pause_on_battery || config.slots != 1) {
    refuse("bundled desktop requires one low-priority, battery-protected slot");
  }
  if (!config.commands.empty() || config.postgres || config.mongodb || config.updates ||
      config.video_processing || prepared.media_tools || prepared.storage_role_active) {
    refuse("bundled desktop forbids host, storage, downloaded runtime and update capabilities");
  }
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
