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
// Then it sends framing that never ends within the allowance of a chunk's line or a trailer
// section (16 KiB each), each case on a connection of its own, streamed in 64 KiB writes up to
// --framing-mib MiB (default 100) after a request head for POST /v1/jobs, while it waits for an
// answer: an extension without end, a trailer field without end, a chunk size of leading zeros,
// 1,000-byte trailer fields after a whole body, and one whole trailer field of 64 KiB. For each it
// prints the answer, how much had been sent when it came, how long after the allowance was sent it
// came, the coordinator's peak resident growth over the case, and its resident memory afterwards
// against its idle reading before the first case.
//
//   chunked_body [--rounds N] [--framing-mib M]    (defaults 15 and 100)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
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

// The allowance of a chunk's line, and of a trailer section.
constexpr std::size_t kFramingAllowance = 16 * 1024;

// Framing sent after a chunked request's head: `start`, then `filler` again and again up to the
// case's size (none when `filler` is empty).
struct FramingCase {
  const char* name;
  std::string start;
  std::string filler;
};

struct FramingAnswer {
  std::optional<int> status;  // none when no answer came
  std::string body;
  std::size_t sent = 0;        // bytes after the head sent when the answer came
  double after_allowance = 0;  // seconds from sending the allowance to the answer
};

// Streams `framing` after `head` on a connection of its own, from a thread of its own, until
// `most` bytes have gone or the coordinator answers or ends the connection.
FramingAnswer send_framing(std::uint16_t port, const std::string& head, const FramingCase& framing,
                           std::size_t most) {
  using Clock = std::chrono::steady_clock;
  support::HttpConnection connection(port);
  connection.send(head);
  std::atomic<bool> answered = false;
  std::atomic<std::size_t> sent = 0;
  std::atomic<Clock::rep> allowance_sent = 0;
  std::thread writer([&] {
    std::string piece = framing.start;
    try {
      while (!answered) {
        connection.send(piece);
        sent += piece.size();
        if (allowance_sent == 0 && sent >= kFramingAllowance) {
          allowance_sent = Clock::now().time_since_epoch().count();
        }
        if (framing.filler.empty() || sent >= most) break;
        piece.clear();
        while (piece.size() < 64 * 1024) piece += framing.filler;
      }
    } catch (const std::exception&) {
      // The coordinator ended the connection after its answer.
    }
  });
  FramingAnswer result;
  try {
    if (connection.started(std::chrono::seconds(120))) {
      const Clock::time_point at = Clock::now();
      result.sent = sent;
      const support::HttpAnswer answer = connection.read_answer();
      result.status = answer.status;
      result.body = answer.body;
      const Clock::rep passed = allowance_sent;
      if (passed != 0) {
        result.after_allowance =
            std::chrono::duration<double>(at - Clock::time_point(Clock::duration(passed))).count();
      }
    }
  } catch (const std::exception&) {
    // No answer before the connection ended.
  }
  answered = true;
  if (!result.status) result.sent = sent;
  connection.finish_sending();
  writer.join();
  return result;
}

void run_framing(const bench::MeteredCoordinator& coordinator, std::size_t most) {
  const std::string body = R"({"id":"00000000-0000-4000-8000-000000000000","kind":"sha256",)"
                           R"("payload":{"text":"a"}})";
  char size[16];
  std::snprintf(size, sizeof size, "%zx", body.size());
  const std::string whole_body = std::string(size) + "\r\n" + body + "\r\n0\r\n";
  const std::vector<FramingCase> cases = {
      {"an extension without end", "1;a=", "bbbbbbbbbbbbbbbb"},
      {"a trailer field without end", whole_body + "X-T: ", "bbbbbbbbbbbbbbbb"},
      {"a chunk size of leading zeros", "", "0000000000000000"},
      {"1,000-byte trailer fields", whole_body, "X-F: " + std::string(993, 'v') + "\r\n"},
      {"one trailer field of 64 KiB",
       whole_body + "X-T: " + std::string(64 * 1024, 'b') + "\r\n\r\n", ""},
  };
  const support::CoordinatorSetup& setup = coordinator.setup();
  const long idle = coordinator.resident_kib();
  std::printf("\nframing past its allowance, up to %zu MiB a case; idle resident %.1f MB\n",
              most >> 20, static_cast<double>(idle) * 1024 / 1e6);
  for (const FramingCase& framing : cases) {
    FramingAnswer answer;
    const bench::MeteredCoordinator::Cost cost = coordinator.cost_of([&] {
      answer =
          send_framing(setup.port(), head(setup, "Transfer-Encoding: chunked\r\n"), framing, most);
    });
    std::printf("%-30s ", framing.name);
    if (answer.status) {
      std::printf("%d \"%s\"", *answer.status, answer.body.c_str());
    } else {
      std::printf("no answer");
    }
    std::printf(
        "\n%30s sent %.1f MB, %.3f s after the allowance; peak growth %.1f MB, resident "
        "%+.1f MB against idle\n",
        "", static_cast<double>(answer.sent) / 1e6, answer.after_allowance, cost.memory / 1e6,
        static_cast<double>(coordinator.resident_kib() - idle) * 1024 / 1e6);
  }
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const int most =
        std::max(kMinRounds, bench::count_option(argc, argv, "--rounds", 15, {"--framing-mib"}));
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
    const auto framing_mib = static_cast<std::size_t>(
        bench::count_option(argc, argv, "--framing-mib", 100, {"--rounds"}));
    run_framing(coordinator, framing_mib << 20);
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "chunked_body: %s\n", error.what());
    return 1;
  }
}
