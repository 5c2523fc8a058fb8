// What a repeated key costs the coordinator. The real velnor-compute coordinator on a loopback port
// takes three kinds of POST /v1/jobs body, each exactly the route's body limit (the router-wide
// one: max_payload_bytes plus 64 KiB) and each on a connection of its own, one request at a time:
//
//   repeated payload   {"payload":0,"payload":0,...}           refused, 422 (a repeated field)
//   repeated kind      {"kind":"sha256","kind":"sha256",...}   refused, 422 (a repeated field)
//   one long payload   {"id":...,"kind":"sha256","payload":{"text":"aaa..."}} and white space,
//                      its payload text exactly max_payload_bytes   accepted, 202
//
// The payload is a member the decoder keeps as text, the kind one it does not. For each request it
// takes the coordinator's CPU time (user and system, all threads, from /proc) from before the
// request is sent until the coordinator is idle again after its answer. The three take turns in
// rounds, so all see the same machine, until each one's spread (the quartiles' distance over the
// median) is 10 % or less, after 5 rounds at least and --rounds at most. It prints each one's
// median CPU seconds and spread, and the ratio of repeated payload over repeated kind (the goal is
// 1.5 or less). A benchmark, not a test: it asserts nothing about speed.
//
//   job_key_repeats [--rounds N]    (default 15)
#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "metered_coordinator.hpp"
#include "options.hpp"
#include "process_meter.hpp"
#include "support/coordinator_setup.hpp"
#include "support/http_client.hpp"

namespace {

constexpr int kMinRounds = 5;
constexpr double kEnoughSpread = 0.10;
// The coordinator's defaults: the payload bound and the router's room above it.
constexpr std::size_t kMaxPayloadBytes = 31457280;
constexpr std::size_t kBodyLimit = kMaxPayloadBytes + 65536;

// `unit` repeated inside braces, filled up to exactly kBodyLimit bytes with white space.
std::string repeated(const std::string& unit) {
  std::string body = "{";
  const std::size_t count = (kBodyLimit - 2) / (unit.size() + 1);
  body.reserve(kBodyLimit);
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) body += ',';
    body += unit;
  }
  body.append(kBodyLimit - 1 - body.size(), ' ');
  body += '}';
  return body;
}

// A new sha256 job whose payload text is exactly kMaxPayloadBytes, padded to kBodyLimit.
std::string long_payload(int round) {
  char id[40];
  std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", round);
  const std::string lead = R"({"id":")" + std::string(id) + R"(","kind":"sha256","payload":)";
  const std::string open = R"({"text":")";
  const std::string close = "\"}";
  std::string body = lead + open;
  body.reserve(kBodyLimit);
  body.append(kMaxPayloadBytes - open.size() - close.size(), 'a');
  body += close;
  body.append(kBodyLimit - 1 - body.size(), ' ');
  body += '}';
  return body;
}

struct Body {
  const char* name;
  int status;  // the answer every request must get
  std::vector<double> seconds;
};

// Sends `body` as a producer's POST /v1/jobs, checks the answer's status and returns the CPU
// seconds the coordinator spent.
double cost(const bench::MeteredCoordinator& coordinator, const std::string& body, int status) {
  const support::HttpFields fields = {support::bearer(coordinator.setup().producer_token),
                                      {"Content-Type", "application/json"}};
  return coordinator.cost(support::request_text("POST", "/v1/jobs", fields, body), status).cpu;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const int most = std::max(kMinRounds, bench::count_option(argc, argv, "--rounds", 15));
    const std::string payloads = repeated(R"("payload":0)");
    const std::string kinds = repeated(R"("kind":"sha256")");
    std::vector<Body> bodies = {{"repeated payload (422)", 422, {}},
                                {"repeated kind (422)   ", 422, {}},
                                {"one long payload (202)", 202, {}}};
    const bench::MeteredCoordinator coordinator;
    int rounds = 0;
    for (bool settled = false; rounds < most && !settled;) {
      ++rounds;
      bodies[0].seconds.push_back(cost(coordinator, payloads, bodies[0].status));
      bodies[1].seconds.push_back(cost(coordinator, kinds, bodies[1].status));
      bodies[2].seconds.push_back(cost(coordinator, long_payload(rounds), bodies[2].status));
      settled = rounds >= kMinRounds;
      for (const Body& body : bodies)
        settled = settled && bench::quartile_spread(body.seconds) <= kEnoughSpread;
    }
    std::printf("POST /v1/jobs bodies of %zu bytes, %d rounds\n", kBodyLimit, rounds);
    std::vector<double> medians;
    for (Body& body : bodies) {
      const double spread_of = bench::quartile_spread(body.seconds);
      medians.push_back(bench::percentile(body.seconds, 0.5));
      std::printf("%s  CPU s %.3f   spread %.1f %%\n", body.name, medians.back(),
                  100.0 * spread_of);
    }
    std::printf("repeated payload / repeated kind   %.2f   (goal 1.5 or less)\n",
                medians[1] > 0 ? medians[0] / medians[1] : 0.0);
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "job_key_repeats: %s\n", error.what());
    return 1;
  }
}
