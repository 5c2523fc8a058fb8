// Whether a coordinator's first request leaves a raw copy of the password it carried. The real
// velnor-compute coordinator (bench::MeteredCoordinator) is started afresh for every sample and,
// once it listens, gets a POST /v1/mongo/approve that it refuses after reading the body (409: no
// MongoDB storage node is configured), its password fresh each time. Once the connection has
// ended and the coordinator is idle, its writable memory (thread stacks, heap, anonymous mappings
// and the writable data of the executable and its libraries: support::find_in_memory) is
// searched for the password's bytes.
//
// Each sample sends the body with a Content-Length and chunked, as the first request and, as the
// reference, as the second one, after an earlier refused request: by then each library function
// the request calls has been bound. It prints for each how many starts left a copy and where each
// copy lay; it asserts nothing. It reads the coordinator's memory through /proc, which takes
// root. Run it on the release build (scripts/bench first_request_copies): the checking build's
// sanitizer runs a first request that leaves no such copy, even bound lazily.
//
//   first_request_copies [--starts N]    (default 10)
#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/build_constants.hpp"
#include "metered_coordinator.hpp"
#include "options.hpp"
#include "process_meter.hpp"
#include "support/files.hpp"
#include "support/http_client.hpp"
#include "support/process_memory.hpp"

namespace {

constexpr std::string_view kRefusal = R"({"error":"MongoDB provisioning unavailable or changed"})";

// Sends `coordinator` an approval carrying `password`, its body framed as `chunked` says, on a
// connection of its own; checks the refusal and waits for the coordinator's rest after it.
void refused_approval(const bench::MeteredCoordinator& coordinator, const std::string& password,
                      bool chunked) {
  const std::string body = R"({"approval_id":"6f1d2c3b-4a59-4e8f-9b0a-1c2d3e4f5a6b","node_id":")" +
                           std::string(build::kDesignatedStorageNode) +
                           R"(","admin_user":"admin","admin_password":")" + password + "\"}";
  std::string request = "POST /v1/mongo/approve HTTP/1.1\r\nHost: bench\r\nAuthorization: Bearer " +
                        coordinator.setup().producer_token +
                        "\r\nContent-Type: application/json\r\nConnection: close\r\n";
  if (chunked) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx", body.size());
    request +=
        "Transfer-Encoding: chunked\r\n\r\n" + std::string(size) + "\r\n" + body + "\r\n0\r\n\r\n";
  } else {
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  const support::HttpAnswer answer = coordinator.exchange(request);
  if (answer.status != 409 || answer.body != kRefusal) {
    throw std::runtime_error("unexpected answer " + std::to_string(answer.status) + ": " +
                             answer.body);
  }
  (void)bench::idle_cpu(coordinator.process());
}

// A password no other sample uses.
std::string fresh_password() {
  return "First-Request-Password-" + support::random_token().substr(0, 24);
}

struct Row {
  std::string name;
  bool chunked;
  bool second;
  int starts_with_copies = 0;
  // "place, bytes below its end" to how many copies lay there.
  std::map<std::string, int> places;
};

}  // namespace

int main(int argc, char** argv) {
  try {
    const int starts = bench::count_option(argc, argv, "--starts", 10);
    std::vector<Row> rows = {{"Content-Length, first request ", false, false, 0, {}},
                             {"chunked, first request        ", true, false, 0, {}},
                             {"Content-Length, second request", false, true, 0, {}},
                             {"chunked, second request       ", true, true, 0, {}}};
    for (int start = 0; start < starts; ++start) {
      for (Row& row : rows) {
        const bench::MeteredCoordinator coordinator;
        if (row.second) refused_approval(coordinator, fresh_password(), row.chunked);
        const std::string password = fresh_password();
        refused_approval(coordinator, password, row.chunked);
        const std::vector<support::Sighting> copies =
            support::find_in_memory(coordinator.process().pid(), password);
        if (!copies.empty()) ++row.starts_with_copies;
        for (const support::Sighting& copy : copies) {
          const std::string place = !copy.thread.empty()   ? "a stack (thread " + copy.thread + ")"
                                    : copy.mapping.empty() ? "an anonymous mapping"
                                                           : copy.mapping;
          ++row.places[place + ", " + std::to_string(copy.below_end) + " bytes below its end"];
        }
      }
    }
    std::printf("A refused POST /v1/mongo/approve, a fresh coordinator each time, %d starts\n",
                starts);
    for (const Row& row : rows) {
      std::printf("%s  copies left by %d of %d starts\n", row.name.c_str(), row.starts_with_copies,
                  starts);
      for (const auto& [place, count] : row.places) {
        std::printf("    %d in %s\n", count, place.c_str());
      }
    }
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "first_request_copies: %s\n", error.what());
    return 1;
  }
}
