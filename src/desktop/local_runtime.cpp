#include "desktop/local_runtime.hpp"

#include "core/errors.hpp"

namespace local_runtime {

void run_helper(const std::filesystem::path&, const codec::Uuid&) {
  throw errors::fixed_message("host attestation unavailable in this build");
}

boost::asio::awaitable<RuntimeTrust> attest_host(std::filesystem::path) {
  co_return RuntimeTrust{};
}

}  // namespace local_runtime
