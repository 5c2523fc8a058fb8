// What a chunked request body costs the coordinator against one of declared length. The real
// velnor-compute coordinator on a loopback port takes two kinds of POST /v1/jobs request, each on
// a connection of its own, one request at a time, both accepted (202):
//
//   1-byte chunks     a new sha256 job whose payload text is kPayloadBytes long, sent as
//                     "1\r\n<byte>\r\n" for every byte of the body: six bytes on the wire for each
//   Content-Length    the same job, padded with white space to the same number of bytes on the
//                     wire as the chunked request
//
// For each request it takes the coordinator's CPU time (user and system, all threads, from /proc)
// from before the request is sent until the coordinator is idle again after its answer. The two
// take turns in rounds, so both see the same machine, until each one's spread (the quartiles'
// distance over the median) is 10 % or less, after 5 rounds at least and --rounds at most. It
// prints each one's median CPU seconds and spread, and the ratio of chunked over Content-Length
// (the goal is 3 or less). A benchmark, not a test: it asserts nothing about speed.
//
//   chunked_body [--rounds N]    (default 15)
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
constexpr std::size_t kPayloadBytes = 1600000;

// A new sha256 job, its id told apart by `serial`, with a payload text of kPayloadBytes.
std::string job_body(int serial) {
  char id[40];
  std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", serial);
  std::string body = R"({"id":")" + std::string(id) + R"(","kind":"sha256","payload":{"text":")";
  body.reserve(body.size() + kPayloadBytes + 3);
  body.append(kPayloadBytes, 'a');
  body += "\"}}";
  return body;
}

std::string head(const support::CoordinatorSetup& setup, const std::string& framing) {
  return "POST /v1/jobs HTTP/1.1\r\nHost: bench\r\nAuthorization: Bearer " + setup.producer_token +
         "\r\nContent-Type: application/json\r\n" + framing + "\r\n";
}

// `body` in chunks of one byte each, with the last chunk.
std::string one_byte_chunks(const std::string& body) {
  std::string wire;
  wire.reserve(body.size() * 6 + 5);
  for (char byte : body) {
    wire += "1\r\n";
    wire += byte;
    wire += "\r\n";
  }
  wire += "0\r\n\r\n";
  return wire;
}

struct Run {
  const char* name;
  std::vector<double> seconds;
};

}  // namespace

int main(int argc, char** argv) {
  try {
    const int most = std::max(kMinRounds, bench::count_option(argc, argv, "--rounds", 15));
    const bench::MeteredCoordinator coordinator;
    const support::CoordinatorSetup& setup = coordinator.setup();
    std::vector<Run> runs = {{"1-byte chunks ", {}}, {"Content-Length", {}}};
    std::size_t wire_bytes = 0;
    int serial = 0;
    int rounds = 0;
    for (bool settled = false; rounds < most && !settled;) {
      ++rounds;
      const std::string chunks = one_byte_chunks(job_body(++serial));
      wire_bytes = chunks.size();
      runs[0].seconds.push_back(
          coordinator.cost(head(setup, "Transfer-Encoding: chunked\r\n") + chunks, 202).cpu);
      std::string declared = job_body(++serial);
      declared.append(wire_bytes - declared.size(), ' ');
      runs[1].seconds.push_back(
          coordinator
              .cost(head(setup, "Content-Length: " + std::to_string(declared.size()) + "\r\n") +
                        declared,
                    202)
              .cpu);
      settled = rounds >= kMinRounds;
      for (const Run& run : runs)
        settled = settled && bench::quartile_spread(run.seconds) <= kEnoughSpread;
    }
    std::printf(
        "POST /v1/jobs, a body of %zu bytes in 1-byte chunks (%zu bytes on the wire), %d "
        "rounds\n",
        job_body(0).size(), wire_bytes, rounds);
    std::vector<double> medians;
    for (Run& run : runs) {
      const double spread_of = bench::quartile_spread(run.seconds);
      medians.push_back(bench::percentile(run.seconds, 0.5));
      std::printf("%s  CPU s %.3f   spread %.1f %%\n", run.name, medians.back(), 100.0 * spread_of);
    }
    std::printf("1-byte chunks / Content-Length   %.2f   (goal 3 or less)\n",
                medians[1] > 0 ? medians[0] / medians[1] : 0.0);
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "chunked_body: %s\n", error.what());
    return 1;
  }
}
