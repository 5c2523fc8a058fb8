// The artifact transfer routes through the real HTTP server and router on a real coordinator
// database with a manual clock: uploads into the store, downloads out of it, the hand-off of an
// output as a new input, and the deletion of a job's artifacts.
#include "coordinator/artifact_transfer.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "coordinator/artifacts.hpp"
#include "coordinator/coordinator_top.hpp"
#include "coordinator/http_server.hpp"
#include "coordinator/router.hpp"
#include "core/codec.hpp"
#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "job_fixture.hpp"
#include "support/http_client.hpp"
#include "support/loopback_socket.hpp"
#include "support/stored_artifacts.hpp"

namespace {

using namespace std::chrono_literals;
using coordinator::Response;
using job_fixture::Fixture;
using job_fixture::kNow;
using support::HttpAnswer;
using support::HttpConnection;

constexpr std::string_view kTranscode = "media.video-transcode.v1";
constexpr std::string_view kPoster = "media.video-poster.v1";
// The job kinds both test nodes are configured with. The heartbeat row of node-a repeats the same
// list.
const std::vector<std::string> kVideoNode = {"sha256", "text_stats", std::string(kTranscode),
                                             std::string(kPoster)};
// The one body expected for refused transfers whether the status is 400, 408, 409, 429 or 503, so
// a client learns the reason from the status alone. A wrong token gets a different body.
const std::string kRefusedBody = R"({"error":"artifact transfer unavailable or invalid"})";

// Lower-case hexadecimal, the form the upload header requires: the route matrix sends 64
// upper-case digits and expects 400.
std::string digest_of(std::string_view content) {
  return codec::hex_digest(crypto::sha256(content));
}

// `size` bytes that differ from one test run to the next position by position.
std::string content_of(std::size_t size, char seed = 'a') {
  // The pattern steps by 7 modulo 23, so it repeats every 23 bytes. With seed 'a' it begins a, h,
  // o, v, f. Blocks swapped by a multiple of 23 would go unnoticed, which is why block placement
  // is tested with `scattered_content` instead.
  std::string content(size, '\0');
  for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>(seed + (i * 7) % 23);
  return content;
}

// The head of an upload: the token, the transfer headers and the length, without the body.
std::string upload_head(std::string_view target, const std::string& token, std::uint64_t length,
                        const std::string& sha256, std::string_view mime,
                        const support::HttpFields& extra = {}) {
  // Length and digest are parameters and are not derived from a body, so a test can declare
  // something other than what it sends. The extra fields are added and replace nothing: passing
  // another Content-Type yields a request with two of them.
  std::string head = "PUT " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  head += "Authorization: Bearer " + token + "\r\n";
  head += "Content-Type: " + std::string(mime) + "\r\n";
  head += "X-Velnor-SHA256: " + sha256 + "\r\n";
  head += "Content-Length: " + std::to_string(length) + "\r\n";
  for (const auto& [name, value] : extra) head += name + ": " + value + "\r\n";
  head += "\r\n";
  return head;
}

// Sends `request`, ends the sending side and answers the status of the reply.
int half_closed_exchange(std::uint16_t port, const std::string& request) {
  // Closing only the sending direction lets the server see the end of the body while its reply can
  // still be read. A full close would lose the status this function returns.
  const int fd = support::connect_loopback(port);
  if (fd < 0) throw std::runtime_error("connect failed");
  support::send_all(fd, request.data(), request.size());
  ::shutdown(fd, SHUT_WR);
  // Bounds each wait for the reply. When 15 s pass without data, recv fails and the loop ends with
  // whatever has arrived.
  timeval timeout{15, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::string reply;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // In "HTTP/1.1 400 ..." the status occupies characters 9 to 11, so twelve characters are the
  // least that can be parsed. A shorter reply, including none at all, is answered as 0.
  if (reply.size() < 12) return 0;
  return std::stoi(reply.substr(9, 3));
}

// What a client saw of a download that may end short.
struct RawDownload {
  int status = 0;
  std::uint64_t declared = 0;  // Content-Length
  std::string body;
  bool closed = false;   // the server ended the connection
  std::size_t most = 0;  // what `cut` said the body could hold at most
};

// GETs `target` and reads the head; then runs `cut`, which answers how many body bytes can come
// at most, and reads until the server closes the connection (30 s at most).
RawDownload raw_download(std::uint16_t port, std::string_view target, const std::string& token,
                         const std::function<std::size_t()>& cut) {
  const int fd = support::connect_loopback(port);
  if (fd < 0) throw std::runtime_error("connect failed");
  const std::string request = support::request_text("GET", target, {support::bearer(token)});
  if (!support::send_all(fd, request.data(), request.size())) {
    ::close(fd);
    throw std::runtime_error("send failed");
  }
  RawDownload seen;
  std::string received;
  // One deadline covers the head and the body together. It runs on the real steady clock, so
  // advancing the fixture's manual clock does not shorten it.
  const auto until = std::chrono::steady_clock::now() + 30s;
  // Reads some bytes; false at the end of the stream or the deadline.
  auto fill = [&] {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      // The remaining time is computed anew on every pass. A poll that times out or is interrupted
      // goes round again and ends here once nothing is left, with `closed` still false.
      if (left.count() <= 0) return false;
      pollfd waiting{fd, POLLIN, 0};
      if (::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[65536];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      // Both an orderly end (0) and an error such as a reset count as the server having closed.
      // Only the deadline leaves `closed` unset, so a test can tell a cut connection from a
      // stalled one.
      if (n <= 0) {
        seen.closed = true;
        return false;
      }
      received.append(buffer, static_cast<std::size_t>(n));
      return true;
    }
  };
  std::size_t head_end;
  // Bytes are collected until the blank line that ends the head. The last read may already contain
  // the start of the body, which is kept.
  while ((head_end = received.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) {
      ::close(fd);
      throw std::runtime_error("no answer head");
    }
  }
  const std::string head = received.substr(0, head_end);
  // Removes the head and the four bytes of the blank line, so what remains is the body received so
  // far and later reads simply extend it.
  received.erase(0, head_end + 4);
  seen.status = std::stoi(head.substr(9, 3));
  // The search is for the lower-case name the server writes; "content-length: " is 16 characters
  // long, hence the offset to the number. Without the header `declared` stays 0.
  const std::size_t length = head.find("content-length: ");
  if (length != std::string::npos) seen.declared = std::stoull(head.substr(length + 16));
  // This moment is the point of the function: the head is parsed and no further byte is read until
  // `cut` returns. With a body larger than the socket buffers, the server is still in the middle
  // of sending.
  seen.most = cut();
  while (fill()) {
  }
  ::close(fd);
  seen.body = std::move(received);
  return seen;
}

// A request body given piece by piece, for the receiver on its own: each read hands over the next
// piece, or as much of it as the reader's buffer holds.
class PiecesBody final : public coordinator::BodyReader {
 public:
  explicit PiecesBody(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
  // No length is announced, so the receiver has only the size in the upload's descriptor to
  // measure the body against.
  std::optional<std::uint64_t> declared_length() const override { return std::nullopt; }
  std::uint64_t limit() const override { return coordinator::artifacts::kMaxInputBytes; }
  boost::asio::awaitable<std::size_t> read_some(std::span<std::byte> buffer) override {
    // A read of 0 bytes means the end of the body. For that reason the pieces themselves must not
    // be empty: an empty one would be read as the end, although others follow.
    if (next_ == pieces_.size()) co_return 0;
    const std::string& piece = pieces_[next_];
    // A read never joins two pieces. A piece of 4000 bytes read through a buffer of 1500 arrives
    // as 1500, 1500 and 1000, and only then does the next piece begin.
    const std::size_t size = std::min(buffer.size(), piece.size() - offset_);
    std::memcpy(buffer.data(), piece.data() + offset_, size);
    offset_ += size;
    if (offset_ == piece.size()) {
      ++next_;
      offset_ = 0;
    }
    co_return size;
  }

 private:
  std::vector<std::string> pieces_;
  std::size_t next_ = 0;
  std::size_t offset_ = 0;
};

// `size` bytes without a short period, so that a block stored at the wrong place shows.
std::string scattered_content(std::size_t size, std::uint64_t seed) {
  // The bytes come from a 64-bit xorshift generator, so the same seed gives the same content in
  // every run. A state of zero would stay zero and give only zero bytes; the added 1 keeps seed 0
  // from starting there.
  std::string content(size, '\0');
  std::uint64_t state = seed * 0x9e3779b97f4a7c15ULL + 1;
  for (char& byte : content) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    byte = static_cast<char>(state >> 24);
  }
  return content;
}

// Caps the size of every file this process writes while it lives (RLIMIT_FSIZE): a write past
// the cap fails with EFBIG, as on a full disk, instead of raising SIGXFSZ.
class FileSizeCap {
 public:
  // The cap holds for the whole process, so it also limits the database files and whatever the
  // server threads write. Keep its scope as small as the case allows.
  explicit FileSizeCap(std::uint64_t bytes) {
    if (::getrlimit(RLIMIT_FSIZE, &saved_) != 0) throw std::runtime_error("getrlimit failed");
    // Must come before the limit is lowered. SIGXFSZ ends the process by default; once ignored,
    // the write returns an error that the code under test can handle.
    previous_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit cap = saved_;
    // Only the soft limit is lowered. The hard limit stays, because an unprivileged process could
    // not raise it again and the destructor could not restore the old value.
    cap.rlim_cur = bytes;
    if (::setrlimit(RLIMIT_FSIZE, &cap) != 0) throw std::runtime_error("setrlimit failed");
  }
  FileSizeCap(const FileSizeCap&) = delete;
  FileSizeCap& operator=(const FileSizeCap&) = delete;
  ~FileSizeCap() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, previous_);
  }

 private:
  // The limit and the signal handler found at construction; the destructor puts both back.
  rlimit saved_{};
  sighandler_t previous_ = SIG_DFL;
};

// Each test gets its own coordinator, runtime and running server. Jobs and stored files are mostly
// put in place directly through the fixture, and the request under test then goes over a real
// connection. Expectations look at the answer, the `artifact_files` rows, the names in the store
// directory and the transfer slots.
class ArtifactTransfer : public ::testing::Test {
 protected:
  ArtifactTransfer()
      : fixture({{"node-a", kVideoNode}, {"node-b", kVideoNode}}),
        runtime(runtime::kIoThreads, runtime::kBlockingThreads) {
    // Only node-a gets a heartbeat row. Both nodes are configured, so node-b has a valid token and
    // serves as the node that asks for somebody else's claim.
    fixture.heartbeat_row("node-a", kVideoNode, 4, kNow);
    // Port 0 lets the system choose a free port, so tests running side by side do not collide. The
    // real number is read back from the server below.
    config::SocketAddress address = *config::SocketAddress::parse("127.0.0.1:0");
    server = std::make_unique<coordinator::HttpServer>(runtime.executor(), address,
                                                       coordinator::router(fixture.state));
    port = server->port();
    // The accept loop runs on the runtime's threads while the test acts as client. The future
    // becomes ready when `serve` ends, and the destructor waits for that.
    served = boost::asio::co_spawn(runtime.executor(), server->serve(), boost::asio::use_future);
  }

  // Both servers are told to stop before either is waited for. After the waits the members go in
  // reverse order of declaration: servers first, then the runtime, then the fixture they use.
  ~ArtifactTransfer() override {
    server->stop();
    if (pieces_server) pieces_server->stop();
    served.wait();
    if (pieces_server) pieces_served.wait();
  }

  // The port of a second server on the same coordinator whose answers never go by the kernel's
  // copy, so that downloads take the piece path.
  std::uint16_t pieces_port() {
    // The second server is started only when a test first asks for it. Later calls return the port
    // of the same server, and the destructor skips it when it was never created.
    if (!pieces_server) {
      coordinator::ServerOptions options;
      options.kernel_copy = false;
      config::SocketAddress address = *config::SocketAddress::parse("127.0.0.1:0");
      pieces_server = std::make_unique<coordinator::HttpServer>(
          runtime.executor(), address, coordinator::router(fixture.state), options);
      pieces_served = boost::asio::co_spawn(runtime.executor(), pieces_server->serve(),
                                            boost::asio::use_future);
    }
    return pieces_server->port();
  }

  // Both ways a download may go, each with its server's port.
  std::vector<std::pair<std::string, std::uint16_t>> download_ways() {
    // The name goes into the trace of a failure. Both servers share one coordinator, so a job or
    // stored file prepared once can be downloaded through either port.
    return {{"kernel copy", port}, {"pieces", pieces_port()}};
  }

  const coordinator::Coordinator& state() const { return fixture.state; }
  const std::string& producer() const { return fixture.setup.producer_token; }
  const std::string& node_token(const std::string& node) const {
    return fixture.setup.node_tokens.at(node);
  }

  static std::string input_target(const std::string& job) { return "/v1/artifacts/inputs/" + job; }
  static std::string output_target(const std::string& node, const std::string& job,
                                   const std::string& claim) {
    return "/v1/nodes/" + node + "/jobs/" + job + "/claims/" + claim + "/output";
  }
  static std::string claim_input_target(const std::string& node, const std::string& job,
                                        const std::string& claim) {
    return "/v1/nodes/" + node + "/jobs/" + job + "/claims/" + claim + "/input";
  }

  // One whole upload on its own connection.
  HttpAnswer put(std::string_view target, const std::string& token, std::string_view content,
                 std::string_view mime = "video/mp4", const support::HttpFields& extra = {}) {
    // Length and digest are taken from the content, so this upload is always truthful. Tests that
    // need a lie or a pause build the request from `upload_head` themselves.
    std::string request =
        upload_head(target, token, content.size(), digest_of(content), mime, extra);
    request += content;
    return support::http_exchange(port, request);
  }

  HttpAnswer get(std::string_view target, const std::string& token) {
    return get_from(port, target, token);
  }

  HttpAnswer get_from(std::uint16_t server_port, std::string_view target,
                      const std::string& token) {
    return support::http_exchange(server_port,
                                  support::request_text("GET", target, {support::bearer(token)}));
  }

  // A transcode of `content` running on node-a under `claim`, whose input the worker may fetch.
  void running_with_input(const std::string& job, const std::string& claim,
                          const std::string& content) {
    // The input is placed in the store without going through the upload route, so the test uses no
    // transfer slot before its download. An input is stored under the job id and has no claim or
    // node.
    const ArtifactDescriptor input = support::store_artifact(state(), "input", job, {job, "", ""},
                                                             content, "video/mp4", fixture.now());
    fixture.job({.id = job,
                 .kind = std::string(kTranscode),
                 .status = "running",
                 .node_id = "node-a",
                 .claim_id = claim,
                 .lease_until = fixture.now() + 100,
                 .attempts = 1,
                 .payload = support::video_payload(input)});
  }

  HttpAnswer remove(std::string_view target, const std::string& token) {
    return support::http_exchange(
        port, support::request_text("DELETE", target, {support::bearer(token)}));
  }

  // A video job running on `node` under `claim` with a lease of 100 s.
  void running(const std::string& job, const std::string& claim, std::string_view kind = kTranscode,
               const std::string& node = "node-a") {
    // The input is a small ready one. The lease runs from the fixture's present time, so a test
    // that sets the clock more than 100 s ahead makes this claim lapse.
    const ArtifactDescriptor input = support::store_input(state(), job, fixture.now());
    fixture.job({.id = job,
                 .kind = std::string(kind),
                 .status = "running",
                 .node_id = node,
                 .claim_id = claim,
                 .lease_until = fixture.now() + 100,
                 .attempts = 1,
                 .payload = support::video_payload(input)});
  }

  // A transcode job completed under `claim` on node-a with its committed output `content`.
  ArtifactDescriptor completed(const std::string& job, const std::string& claim,
                               std::string_view content, std::string_view mime = "video/mp4",
                               std::string_view kind = kTranscode) {
    const ArtifactDescriptor input = support::store_input(state(), job, fixture.now());
    // An output is stored under its claim id, not the job id, and is marked committed. The job's
    // result below carries the same descriptor, so job and row agree on what the output is.
    const ArtifactDescriptor output =
        support::store_artifact(state(), "output", claim, {job, claim, "node-a"}, content, mime,
                                fixture.now(), "committed");
    boost::json::object result;
    result["output_artifact"] = json::to_value(output);
    fixture.job({.id = job,
                 .kind = std::string(kind),
                 .status = "completed",
                 .node_id = "node-a",
                 .claim_id = claim,
                 .attempts = 1,
                 .payload = support::video_payload(input),
                 .result = boost::json::serialize(result)});
    return output;
  }

  // Answers nullopt when there is no row, which is how tests assert that a refused or deleted
  // artifact left none. The id is the job's for an input and the claim's for an output.
  std::optional<std::string> row_state(std::string_view direction, const std::string& id) const {
    return fixture.value<std::string>(
        "SELECT state FROM artifact_files WHERE direction=?1 AND id=?2", direction, id);
  }

  std::int64_t rows() const {
    // COUNT yields a row even for an empty table, so the value can be dereferenced without a
    // check.
    return *fixture.value<std::int64_t>("SELECT COUNT(*) FROM artifact_files");
  }

  // The names in the store directory.
  std::vector<std::string> stored_names() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(state().files().directory())) {
      names.push_back(entry.path().filename().string());
    }
    // The order in which a directory is listed is unspecified; sorted names can be compared with a
    // fixed list.
    std::sort(names.begin(), names.end());
    return names;
  }

  // True once every transfer slot is free again, within a generous bound.
  bool slots_free_within(std::chrono::seconds bound) const {
    // Waits in real time, because a transfer gives its slot back on another thread, possibly after
    // the client already has its answer. The manual clock has no influence on this wait.
    const auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until) {
      // Proves that all slots are free by taking them all at once. The first `kProducerSlots` are
      // requested as producer transfers and the rest as worker transfers, since producers may not
      // fill every slot.
      std::vector<coordinator::artifacts::TransferSlot> taken;
      for (int i = 0; i < coordinator::artifacts::kTransferSlots; ++i) {
        std::optional<coordinator::artifacts::TransferSlot> slot =
            state().files().try_transfer(i < coordinator::artifacts::kProducerSlots);
        if (!slot) break;
        taken.push_back(std::move(*slot));
      }
      if (taken.size() == coordinator::artifacts::kTransferSlots) return true;
      // A partial haul is given back before sleeping. Holding on to it would keep slots from the
      // transfers whose end is awaited.
      taken.clear();
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Runs the upload receiver on its own over `body`: the status it refused the upload with, or
  // nullopt when it accepted it.
  std::optional<int> receive_alone(coordinator::artifacts::Upload upload,
                                   coordinator::BodyReader& body) {
    // Bypasses HTTP, so the test decides how the body is divided into reads. The coroutine refers
    // to `body` without owning it, which works because `block_on` does not return until the
    // receiver has ended.
    auto receive = coordinator::artifacts::receive_upload(state(), std::move(upload), body);
    auto strand = boost::asio::make_strand(runtime.executor());
    try {
      runtime.block_on(runtime::run_on(strand, std::move(receive)));
      return std::nullopt;
    } catch (const coordinator::ApiError& error) {
      // Only a refusal with a status is turned into a value. Any other exception leaves the
      // function and fails the test.
      return error.status();
    }
  }

  // No row, no file in the store and every transfer slot free.
  void expect_nothing_left() const {
    // Together these cover what an upload can leave behind: its database row, its file under
    // whatever name, and the slot that limits later transfers.
    EXPECT_EQ(rows(), 0);
    EXPECT_TRUE(stored_names().empty());
    EXPECT_TRUE(slots_free_within(5s));
  }

  // The fixture (clock, database) outlives the runtime, whose threads may still be running a
  // transfer's task when a test ends.
  Fixture fixture;
  runtime::Runtime runtime;
  std::unique_ptr<coordinator::HttpServer> server;
  std::future<void> served;
  std::uint16_t port = 0;
  std::unique_ptr<coordinator::HttpServer> pieces_server;
  std::future<void> pieces_served;
};

TEST_F(ArtifactTransfer, AnUploadedInputIsStoredReadyAndAnswered) {
  const std::string job = codec::new_uuid_v4();
  const std::string content = content_of(300000);
  const HttpAnswer answer = put(input_target(job), producer(), content, "video/quicktime");
  ASSERT_EQ(answer.status, 200) << answer.body;
  // The expected answer is this descriptor serialised by the same function and compared as text,
  // so the order of its fields matters too.
  const ArtifactDescriptor declared{job, content.size(), digest_of(content), "video/quicktime"};
  EXPECT_EQ(answer.body, R"({"artifact":)" + json::to_text(declared) + "}");
  EXPECT_EQ(row_state("input", job), "ready");
  EXPECT_EQ(*fixture.value<std::int64_t>("SELECT expires FROM artifact_files WHERE id=?1", job),
            kNow + coordinator::artifacts::kRowLifetime);
  // A finished upload is no longer tied to an upload in progress, so the row's `upload_id` is
  // empty once its state is ready.
  EXPECT_EQ(*fixture.value<std::string>("SELECT upload_id FROM artifact_files WHERE id=?1", job),
            "");
  EXPECT_EQ(stored_names(), std::vector<std::string>{"input-" + job});
  struct stat status {};
  ASSERT_EQ(::stat(state().files().path("input", job).c_str(), &status), 0);
  // The file mode must be exactly 0600, readable and writable by the owner alone, and its size is
  // checked on disk and not taken from the row.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_EQ(static_cast<std::uint64_t>(status.st_size), content.size());
}

TEST_F(ArtifactTransfer, RouteStatusMatrix) {
  // What each case finds in place before its request.
  const std::string running_job = codec::new_uuid_v4();
  const std::string running_claim = codec::new_uuid_v4();
  running(running_job, running_claim);
  const std::string done_job = codec::new_uuid_v4();
  const std::string done_claim = codec::new_uuid_v4();
  completed(done_job, done_claim, "rendered output");
  const std::string ready_job = codec::new_uuid_v4();
  const std::string ready_claim = codec::new_uuid_v4();
  running(ready_job, ready_claim);
  // The output is stored while the job runs and the job is then marked completed without a commit.
  // That leaves a finished job whose output is only ready, which a download must answer with 409.
  support::store_artifact(state(), "output", ready_claim, {ready_job, ready_claim, "node-a"},
                          "uploaded, not committed", "video/mp4", kNow);
  fixture.execute("UPDATE jobs SET status='completed' WHERE id=?1", ready_job);
  const std::string submitted_job = codec::new_uuid_v4();
  // This job exists although no input was ever stored for it. An upload of one afterwards is
  // refused with 409.
  fixture.job({.id = submitted_job, .kind = std::string(kTranscode)});
  const std::string poster_job = codec::new_uuid_v4();
  const std::string poster_claim = codec::new_uuid_v4();
  // A running job of a kind that produces no video output. Its claim and lease are valid, so only
  // the kind can be the reason for the 409.
  fixture.job({.id = poster_job,
               .kind = "sha256",
               .status = "running",
               .node_id = "node-a",
               .claim_id = poster_claim,
               .lease_until = kNow + 100,
               .attempts = 1});
  const std::string no_input_job = codec::new_uuid_v4();
  const std::string no_input_claim = codec::new_uuid_v4();
  // A live claim on a transcode whose input row does not exist. The claim itself is accepted, and
  // the missing artifact is answered with 410 instead of 409.
  fixture.job({.id = no_input_job,
               .kind = std::string(kTranscode),
               .status = "running",
               .node_id = "node-a",
               .claim_id = no_input_claim,
               .lease_until = kNow + 100,
               .attempts = 1});

  const std::string fresh = codec::new_uuid_v4();
  const std::string content = "twelve bytes";
  const std::string sha = digest_of(content);
  const std::string& node_a = node_token("node-a");
  const std::string& node_b = node_token("node-b");
  // The helpers send nothing yet; they return closures that the loop below calls in order. Those
  // capture by value because the helper's own parameters are gone by the time they run.
  auto put_with = [&](std::string target, std::string token, std::string mime,
                      support::HttpFields extra = {}) {
    return [=, this] { return put(target, token, content, mime, extra).status; };
  };
  // Sends the head with no body at all. The refusal must come from the headers alone: a server
  // that waited for the declared 96 MiB and one byte would not answer.
  auto put_head = [&](std::string target, std::string token, std::uint64_t length,
                      std::string digest, std::string mime) {
    return [=, this] {
      return support::http_exchange(port, upload_head(target, token, length, digest, mime)).status;
    };
  };
  auto get_with = [&](std::string target, std::string token) {
    return [=, this] { return get(target, token).status; };
  };
  auto delete_with = [&](std::string target, std::string token) {
    return [=, this] { return remove(target, token).status; };
  };

  struct Case {
    std::string name;
    std::function<int()> send;
    int status;
  };
  // The rows share one database and run from top to bottom, so each sees what earlier ones
  // changed. By their expectations 400 stands for a malformed request, 401 for a wrong token or an
  // unconfigured node, 409 for a state that does not allow the transfer, and 410 for an artifact
  // that is missing.
  const std::vector<Case> cases = {
      // First: any upload's sweep removes a ready output whose job no longer runs.
      {"output download: not committed", get_with("/v1/artifacts/outputs/" + ready_job, producer()),
       409},
      // PUT input.
      {"input: new job", put_with(input_target(fresh), producer(), "video/"), 200},
      {"input: node token", put_with(input_target(codec::new_uuid_v4()), node_a, "video/mp4"), 401},
      {"input: id not canonical",
       put_with(input_target(fresh.substr(0, 35) + "X"), producer(), "video/mp4"), 400},
      {"input: upper-case mime",
       put_with(input_target(codec::new_uuid_v4()), producer(), "video/MP4"), 400},
      {"input: gzip",
       put_with(input_target(codec::new_uuid_v4()), producer(), "video/mp4",
                {{"Content-Encoding", "gzip"}}),
       400},
      {"input: identity",
       put_with(input_target(codec::new_uuid_v4()), producer(), "video/mp4",
                {{"Content-Encoding", "identity"}}),
       200},
      {"input: two content types",
       put_with(input_target(codec::new_uuid_v4()), producer(), "video/mp4",
                {{"Content-Type", "video/mp4"}}),
       400},
      {"input: upper-case digest",
       put_head(input_target(codec::new_uuid_v4()), producer(), 12, std::string(64, 'A'),
                "video/mp4"),
       400},
      {"input: empty",
       put_head(input_target(codec::new_uuid_v4()), producer(), 0, digest_of(""), "video/mp4"),
       400},
      {"input: one byte over 96 MiB",
       put_head(input_target(codec::new_uuid_v4()), producer(),
                coordinator::artifacts::kMaxInputBytes + 1, sha, "video/mp4"),
       400},
      {"input: job submitted without it",
       put_with(input_target(submitted_job), producer(), "video/mp4"), 409},
      // PUT output.
      {"output: live claim",
       put_with(output_target("node-a", running_job, running_claim), node_a, "video/mp4"), 200},
      {"output: another node's token",
       put_with(output_target("node-a", running_job, running_claim), node_b, "video/mp4"), 401},
      {"output: node not configured",
       put_with(output_target("node-z", running_job, running_claim), node_a, "video/mp4"), 401},
      {"output: claim of another node",
       put_with(output_target("node-b", running_job, running_claim), node_b, "image/jpeg"), 409},
      {"output: not a video job",
       put_with(output_target("node-a", poster_job, poster_claim), node_a, "video/mp4"), 409},
      {"output: webm",
       put_with(output_target("node-a", running_job, running_claim), node_a, "video/webm"), 400},
      {"output: one byte over 64 MiB",
       put_head(output_target("node-a", running_job, running_claim), node_a,
                coordinator::artifacts::kMaxOutputBytes + 1, sha, "video/mp4"),
       400},
      // GET output.
      {"output download: committed", get_with("/v1/artifacts/outputs/" + done_job, producer()),
       200},
      {"output download: node token", get_with("/v1/artifacts/outputs/" + done_job, node_a), 401},
      {"output download: id not canonical",
       get_with("/v1/artifacts/outputs/" + done_job.substr(1), producer()), 400},
      {"output download: job running", get_with("/v1/artifacts/outputs/" + running_job, producer()),
       409},
      {"output download: unknown job",
       get_with("/v1/artifacts/outputs/" + codec::new_uuid_v4(), producer()), 409},
      // GET claim input.
      {"claim input: live claim",
       get_with(claim_input_target("node-a", running_job, running_claim), node_a), 200},
      {"claim input: another node's token",
       get_with(claim_input_target("node-a", running_job, running_claim), node_b), 401},
      {"claim input: node not configured",
       get_with(claim_input_target("node-z", running_job, running_claim), node_a), 401},
      {"claim input: not this node's claim",
       get_with(claim_input_target("node-b", running_job, running_claim), node_b), 409},
      {"claim input: another claim",
       get_with(claim_input_target("node-a", running_job, codec::new_uuid_v4()), node_a), 409},
      {"claim input: no input row",
       get_with(claim_input_target("node-a", no_input_job, no_input_claim), node_a), 410},
      // DELETE.
      {"delete: running job", delete_with("/v1/artifacts/jobs/" + running_job, producer()), 409},
      {"delete: upper case",
       delete_with("/v1/artifacts/jobs/" + codec::new_uuid_v4().substr(0, 35) + "A", producer()),
       400},
      {"delete: node token", delete_with("/v1/artifacts/jobs/" + done_job, node_a), 401},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(test.send(), test.status) << test.name;
  }
  // The refused upload of an existing job's input left the job's state alone.
  EXPECT_FALSE(row_state("input", submitted_job));
}

TEST_F(ArtifactTransfer, RefusalsAnswerTheFixedMessage) {
  const HttpAnswer refused = put(input_target("not-a-uuid"), producer(), "abc");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, kRefusedBody);
  // The token matches nobody. The reply is the separate "unauthorized" body, not the one for
  // refused transfers.
  const HttpAnswer unauthorized = get("/v1/artifacts/outputs/" + codec::new_uuid_v4(), "nope");
  EXPECT_EQ(unauthorized.status, 401);
  EXPECT_EQ(unauthorized.body, R"({"error":"unauthorized"})");
}

TEST_F(ArtifactTransfer, ABodyOneByteShortOrWithAnotherDigestLeavesNothingBehind) {
  const std::string content = content_of(70000);
  {
    // One byte short: the client ends its side before the declared length.
    const std::string job = codec::new_uuid_v4();
    // Length and digest describe all 70000 bytes while only 69999 follow. The early end of the
    // stream, not the digest, gives this upload away.
    std::string request =
        upload_head(input_target(job), producer(), content.size(), digest_of(content), "video/mp4");
    request += std::string_view(content).substr(0, content.size() - 1);
    EXPECT_EQ(half_closed_exchange(port, request), 400);
    EXPECT_FALSE(row_state("input", job));
  }
  {
    std::string other = content;
    // Flips one bit and leaves the length alone, so only the comparison of digests can notice the
    // difference.
    other[100] ^= 1;
    std::string request = upload_head(input_target(codec::new_uuid_v4()), producer(),
                                      content.size(), digest_of(content), "video/mp4");
    request += other;
    const HttpAnswer answer = support::http_exchange(port, request);
    EXPECT_EQ(answer.status, 400);
  }
  EXPECT_EQ(rows(), 0);
  EXPECT_TRUE(stored_names().empty());
}

TEST_F(ArtifactTransfer, ABodyOneByteLongerThanDeclaredIsCutOffAndLeavesNothing) {
  const std::string content = content_of(5000);
  const std::string job = codec::new_uuid_v4();
  // The descriptor declares 4999 bytes for a body of 5000. The first read brings 4000, and the
  // second brings 1000 where 999 are still allowed.
  coordinator::artifacts::Upload upload{
      "input", job, job,
      "",      "",  {job, content.size() - 1, digest_of(content.substr(1)), "video/mp4"}};
  PiecesBody body({content.substr(0, 4000), content.substr(4000)});
  EXPECT_EQ(receive_alone(std::move(upload), body), 400) << "accepted a body longer than declared";
  expect_nothing_left();
}

TEST_F(ArtifactTransfer, NoByteBeyondTheDeclaredSizeIsWrittenHoweverTheBodyArrives) {
  // The receiver's buffer size is the unit of all cases, because the interesting places are the
  // edges of a block. The sizes follow the constant if it changes.
  constexpr std::size_t kBlock = coordinator::artifacts::kUploadBuffer;
  struct Case {
    std::string name;
    std::size_t declared;
    std::vector<std::size_t> reads;  // sizes of the reads, together one byte more than declared
  };
  const std::vector<Case> cases = {
      {"one read holds the whole body and one byte more", kBlock - 1, {kBlock}},
      {"the second block's one read goes over while the first is written",
       kBlock + 300000,
       {kBlock, 300001}},
      {"the byte over arrives alone after two full blocks", 2 * kBlock, {kBlock, kBlock, 1}},
      {"several MiB in large reads, the last one over",
       3 * kBlock + 17,
       {kBlock, kBlock, kBlock, 18}},
  };
  // The cap below applies to the database files too: they must leave room under the smallest cap
  // for what the cases add to them.
  for (const char* suffix : {"", "-wal"}) {
    std::filesystem::path file = fixture.setup.database();
    file += suffix;
    // A database may have no "-wal" file at the moment, so a missing one is skipped. The smallest
    // cap below is one byte under a block; staying below three quarters leaves about a quarter of
    // a block for new rows.
    if (std::filesystem::exists(file)) {
      ASSERT_LT(std::filesystem::file_size(file), kBlock * 3 / 4);
    }
  }
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const std::string content = scattered_content(test.declared + 1, test.declared);
    const std::string job = codec::new_uuid_v4();
    std::vector<std::string> reads;
    // Cuts the content into the planned reads. The assertion after the loop catches a case whose
    // sizes do not add up to the declared size plus one.
    std::size_t at = 0;
    for (std::size_t size : test.reads) {
      reads.push_back(content.substr(at, size));
      at += size;
    }
    ASSERT_EQ(at, content.size());
    // The digest is that of the declared part only, so the bytes before the surplus are correct in
    // every respect. A receiver that silently dropped the extra byte would accept the upload and
    // fail this test.
    coordinator::artifacts::Upload upload{
        "input", job,
        job,     "",
        "",      {job, test.declared, digest_of(content.substr(0, test.declared)), "video/mp4"}};
    PiecesBody body(std::move(reads));
    std::optional<int> status;
    {
      // A byte written beyond the declared size would fail its write (503) instead.
      FileSizeCap cap(test.declared);
      // The status tells the two outcomes apart: 400 means the surplus was noticed before writing,
      // 503 means that it was written and hit the cap. The cap is lifted again before the checks
      // that follow.
      status = receive_alone(std::move(upload), body);
    }
    EXPECT_EQ(status, 400);
    expect_nothing_left();
  }
}

TEST_F(ArtifactTransfer, AWriteThatFailsWhileTheNextBlockIsReadAnswers503AtOnce) {
  constexpr std::size_t kBlock = coordinator::artifacts::kUploadBuffer;
  // A stalled client would be answered 408 after a step; the failed write must not wait for it.
  state().files().set_limits({.whole = 120s, .step = 60s});
  const std::string job = codec::new_uuid_v4();
  // Four blocks are declared, but the client will send little more than two. The receiver
  // therefore still expects data when the write of the second block fails.
  const std::string content = scattered_content(4 * kBlock, 7);
  // The first block fits under the cap, the second does not.
  FileSizeCap cap(kBlock + kBlock / 2);
  // Declared after the cap, so it is destroyed before the old limit returns. The server works
  // under the cap for the whole exchange.
  HttpConnection connection(port);
  connection.send(
      upload_head(input_target(job), producer(), content.size(), digest_of(content), "video/mp4"));
  // Two blocks and the start of a third; then the client waits with the rest.
  connection.send(std::string_view(content).substr(0, 2 * kBlock + 1000));
  // The client waits 20 s, well under the step limit of 60 s set above. An answer that came only
  // after the stalled read timed out would be too late.
  const HttpAnswer answer = connection.read_answer(20s);
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(answer.body, kRefusedBody);
  expect_nothing_left();
}

TEST_F(ArtifactTransfer, AnUploadOfSeveralMiBIsStoredByteForByte) {
  constexpr std::size_t kBlock = coordinator::artifacts::kUploadBuffer;
  struct Case {
    std::string name;
    std::size_t size;
    std::size_t piece;  // what the client sends at a time after the head; 0: all with the head
  };
  // The sizes lie one byte below, at and above a block, and then at several blocks with a
  // remainder. The last row sends pieces of 65521 bytes, which do not line up with the larger
  // blocks.
  const std::vector<Case> cases = {
      {"one byte short of a block", kBlock - 1, 0},
      {"exactly one block", kBlock, 0},
      {"one block and one byte", kBlock + 1, 0},
      {"several MiB with the head", 5 * kBlock + 12345, 0},
      {"several MiB in uneven pieces", 5 * kBlock + 12345, 65521},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const std::string job = codec::new_uuid_v4();
    // Adding the piece size to the seed gives the two rows of equal length different content.
    const std::string content = scattered_content(test.size, test.size + test.piece);
    const std::string head =
        upload_head(input_target(job), producer(), content.size(), digest_of(content), "video/mp4");
    HttpConnection connection(port);
    if (test.piece == 0) {
      connection.send(head + content);
    } else {
      connection.send(head);
      // `substr` shortens the last piece to what is left, so no extra handling is needed for the
      // remainder.
      for (std::size_t at = 0; at < content.size(); at += test.piece) {
        connection.send(std::string_view(content).substr(at, test.piece));
      }
    }
    const HttpAnswer answer = connection.read_answer();
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(row_state("input", job), "ready");
    std::ifstream stored(state().files().path("input", job), std::ios::binary);
    // The extra parentheses around the first iterator keep the line from being parsed as a
    // function declaration.
    const std::string bytes((std::istreambuf_iterator<char>(stored)),
                            std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.size(), content.size());
    // Compared inside EXPECT_TRUE, so a mismatch does not print megabytes of binary data.
    EXPECT_TRUE(bytes == content);
    EXPECT_EQ(digest_of(bytes), digest_of(content));
  }
}

TEST_F(ArtifactTransfer, ARepeatedUploadOnlyVerifiesWhileOtherHeadersConflict) {
  const std::string job = codec::new_uuid_v4();
  const std::string content = content_of(90000);
  ASSERT_EQ(put(input_target(job), producer(), content).status, 200);
  const std::filesystem::path file = state().files().path("input", job);
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  // Moves the clock so that a second write of the row would show: its expiry would then be 50 s
  // later than the one checked below.
  fixture.set_now(kNow + 50);

  const HttpAnswer again = put(input_target(job), producer(), content);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, R"({"artifact":)" +
                            json::to_text(ArtifactDescriptor{job, content.size(),
                                                             digest_of(content), "video/mp4"}) +
                            "}");
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  // An unchanged inode shows that the file was not replaced by a new one, and an unchanged
  // modification time that it was not written in place.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  // The row was not written again: its expiry is still the first upload's.
  EXPECT_EQ(*fixture.value<std::int64_t>("SELECT expires FROM artifact_files WHERE id=?1", job),
            kNow + coordinator::artifacts::kRowLifetime);

  // The same bytes sent as another media type, other bytes, or a shorter file conflict.
  EXPECT_EQ(put(input_target(job), producer(), content, "video/webm").status, 409);
  std::string changed = content;
  // One flipped bit, sent first with its true digest and later under the digest of the stored
  // file. The first is a conflict with the stored input (409), the second an upload that
  // contradicts its own headers (400).
  changed[0] ^= 1;
  EXPECT_EQ(put(input_target(job), producer(), changed).status, 409);
  EXPECT_EQ(put(input_target(job), producer(), content.substr(1)).status, 409);
  // A repeat whose bytes differ from what it declares is refused, and the stored one stays.
  std::string lying =
      upload_head(input_target(job), producer(), content.size(), digest_of(content), "video/mp4");
  lying += changed;
  EXPECT_EQ(support::http_exchange(port, lying).status, 400);
  EXPECT_EQ(row_state("input", job), "ready");
  EXPECT_EQ(stored_names(), std::vector<std::string>{"input-" + job});
}

TEST_F(ArtifactTransfer, AnOutputWhoseLeaseLapsesWhileStreamingIsRefusedAndRemoved) {
  const std::string job = codec::new_uuid_v4();
  const std::string claim = codec::new_uuid_v4();
  running(job, claim);
  const std::string content = content_of(200000);
  HttpConnection connection(port);
  // "Expect: 100-continue" splits the upload at a known point. The interim answer shows that the
  // claim was checked and accepted while the lease still ran.
  connection.send(upload_head(output_target("node-a", job, claim), node_token("node-a"),
                              content.size(), digest_of(content), "video/mp4",
                              {{"Expect", "100-continue"}}));
  // Admitted: the server asks for the body.
  ASSERT_EQ(connection.read_answer().status, 100);
  EXPECT_EQ(row_state("output", claim), "uploading");
  connection.send(std::string_view(content).substr(0, 100000));
  // The lease ends at kNow + 100, so it is over by one second when the rest of the body arrives. A
  // claim checked only at admission would let this output through.
  fixture.set_now(kNow + 101);
  connection.send(std::string_view(content).substr(100000));
  const HttpAnswer answer = connection.read_answer();
  EXPECT_EQ(answer.status, 409);
  EXPECT_EQ(answer.body, kRefusedBody);
  EXPECT_FALSE(row_state("output", claim));
  // The job's input survives, as the refusal concerns only the output under this claim. The name
  // list also shows that no partly written file stayed behind.
  EXPECT_EQ(stored_names(), std::vector<std::string>{"input-" + job});
}

// The upload routes do not reap, yet read leases (their sweep of outputs, their claim check): a
// step of the wall clock is taken first, so neither a live claim nor its finished output is lost.
TEST_F(ArtifactTransfer, AStepOfTheWallClockEndsNoLeaseTheUploadRoutesRead) {
  const std::string finished = codec::new_uuid_v4();
  const std::string finished_claim = codec::new_uuid_v4();
  // Gives the first job a lease of 100 s and a ready output that is not yet committed. The sweep
  // made by a later upload could remove it if the lease seemed to have ended.
  running(finished, finished_claim);
  support::store_artifact(state(), "output", finished_claim, {finished, finished_claim, "node-a"},
                          "mp4 bytes", "video/mp4", kNow);
  const std::string job = codec::new_uuid_v4();
  const std::string claim = codec::new_uuid_v4();
  running(job, claim);
  // Moves only the wall clock by an hour, far past both 100 s leases. Unlike a lease that truly
  // lapses, this jump must not end the claims.
  fixture.clock.set_unix(kNow + 3600);

  const std::string content = content_of(200000);
  HttpConnection connection(port);
  connection.send(upload_head(output_target("node-a", job, claim), node_token("node-a"),
                              content.size(), digest_of(content), "video/mp4") +
                  content);
  const HttpAnswer answer = connection.read_answer();
  EXPECT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(row_state("output", claim), "ready");
  // The other job's output is checked as well, because the upload to the second job is what
  // triggers the sweep that could have deleted it.
  EXPECT_EQ(row_state("output", finished_claim), "ready");
}

TEST_F(ArtifactTransfer, ThirdProducerTransferAndFifthTransferFindNoSlot) {
  const std::string content = content_of(1000);
  // Uploads admitted and waiting for their bodies hold their slots.
  auto start_upload = [&](const std::string& target, const std::string& token) {
    auto connection = std::make_unique<HttpConnection>(port);
    connection->send(upload_head(target, token, content.size(), digest_of(content), "video/mp4",
                                 {{"Expect", "100-continue"}}));
    return connection;
  };
  // The open connections are what keeps the slots occupied. They stay in this list until the end
  // of the test so that none is closed early.
  std::vector<std::unique_ptr<HttpConnection>> holding;
  for (int i = 0; i < 2; ++i) {
    holding.push_back(start_upload(input_target(codec::new_uuid_v4()), producer()));
    // Waiting for the interim answer makes sure that the slot is really taken before the next
    // request is sent; otherwise the expected 429 would depend on timing.
    ASSERT_EQ(holding.back()->read_answer().status, 100);
  }
  // A third producer transfer: an upload and a download alike.
  EXPECT_EQ(put(input_target(codec::new_uuid_v4()), producer(), content).status, 429);
  const std::string done_job = codec::new_uuid_v4();
  const std::string done_claim = codec::new_uuid_v4();
  completed(done_job, done_claim, "output");
  // The output is committed and the token is right, so only the lack of a slot can refuse it. The
  // same request at the end of the test succeeds.
  EXPECT_EQ(get("/v1/artifacts/outputs/" + done_job, producer()).status, 429);

  // Worker transfers still find the other two slots, and then a fifth transfer finds none.
  for (int i = 0; i < 3; ++i) {
    const std::string job = codec::new_uuid_v4();
    const std::string claim = codec::new_uuid_v4();
    running(job, claim);
    if (i < 2) {
      holding.push_back(start_upload(output_target("node-a", job, claim), node_token("node-a")));
      ASSERT_EQ(holding.back()->read_answer().status, 100);
    } else {
      const HttpAnswer fifth =
          put(output_target("node-a", job, claim), node_token("node-a"), content);
      EXPECT_EQ(fifth.status, 429);
      EXPECT_EQ(fifth.body, kRefusedBody);
      EXPECT_EQ(get(claim_input_target("node-a", job, claim), node_token("node-a")).status, 429);
    }
  }
  // Finishing the held uploads gives the slots back.
  for (auto& connection : holding) {
    connection->send(content);
    EXPECT_EQ(connection->read_answer().status, 200);
  }
  EXPECT_TRUE(slots_free_within(5s));
  EXPECT_EQ(get("/v1/artifacts/outputs/" + done_job, producer()).status, 200);
}

TEST_F(ArtifactTransfer, ADownloadCarriesItsTransferHeadersAndTheWholeFile) {
  const std::string job = codec::new_uuid_v4();
  const std::string claim = codec::new_uuid_v4();
  const std::string content = content_of(150000, 'k');
  const ArtifactDescriptor input = support::store_artifact(state(), "input", job, {job, "", ""},
                                                           content, "video/quicktime", kNow);
  fixture.job({.id = job,
               .kind = std::string(kTranscode),
               .status = "running",
               .node_id = "node-a",
               .claim_id = claim,
               .lease_until = kNow + 100,
               .attempts = 1,
               .payload = support::video_payload(input)});
  for (const auto& [way, way_port] : download_ways()) {
    SCOPED_TRACE(way);
    // The second attempt shows that a download consumes neither the stored file nor the claim.
    for (int attempt = 0; attempt < 2; ++attempt) {
      const HttpAnswer answer =
          get_from(way_port, claim_input_target("node-a", job, claim), node_token("node-a"));
      ASSERT_EQ(answer.status, 200);
      EXPECT_EQ(answer.body, content);
      // The names are collected in the order received, since the test fixes the order of the first
      // six. Further headers may follow them, which is why only a minimum count is required.
      std::vector<std::string> names;
      for (const auto& [name, value] : answer.headers) names.push_back(name);
      const std::vector<std::string> expected = {"content-type",    "content-length",
                                                 "x-velnor-sha256", "x-velnor-artifact-id",
                                                 "cache-control",   "x-content-type-options"};
      ASSERT_GE(names.size(), expected.size());
      EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 6), expected);
      EXPECT_EQ(answer.header("content-type"), "video/quicktime");
      EXPECT_EQ(answer.header("content-length"), "150000");
      EXPECT_EQ(answer.header("x-velnor-sha256"), digest_of(content));
      EXPECT_EQ(answer.header("x-velnor-artifact-id"), job);
      EXPECT_EQ(answer.header("cache-control"), "no-store");
      EXPECT_EQ(answer.header("x-content-type-options"), "nosniff");
    }
    EXPECT_TRUE(slots_free_within(5s));
  }

  // A stored file of another size than its row is never streamed.
  support::write_private_file(state().files().path("input", job), content + "x");
  for (const auto& [way, way_port] : download_ways()) {
    SCOPED_TRACE(way);
    const HttpAnswer changed =
        get_from(way_port, claim_input_target("node-a", job, claim), node_token("node-a"));
    EXPECT_EQ(changed.status, 503);
    EXPECT_EQ(changed.body, kRefusedBody);
    EXPECT_TRUE(slots_free_within(5s));
  }
}

TEST_F(ArtifactTransfer, AMultiMebibyteDownloadArrivesWholeEitherWay) {
  // The size is deliberately no whole number of mebibytes, so the last part of the transfer is a
  // short one.
  const std::string content = content_of(24 * 1024 * 1024 + 12345, 'm');
  for (const auto& [way, way_port] : download_ways()) {
    SCOPED_TRACE(way);
    const std::string job = codec::new_uuid_v4();
    const std::string claim = codec::new_uuid_v4();
    running_with_input(job, claim, content);
    // Two in a row on one kept connection: the second finds the first complete on the wire.
    HttpConnection connection(way_port);
    for (int attempt = 0; attempt < 2; ++attempt) {
      // Both requests travel over the same connection. A body longer or shorter than its
      // Content-Length would shift the start of the second answer and make it unreadable.
      connection.send(support::request_text("GET", claim_input_target("node-a", job, claim),
                                            {support::bearer(node_token("node-a"))}));
      const HttpAnswer answer = connection.read_answer(30s);
      ASSERT_EQ(answer.status, 200);
      EXPECT_EQ(answer.header("content-length"), std::to_string(content.size()));
      EXPECT_EQ(answer.body.size(), content.size());
      EXPECT_TRUE(answer.body == content);
      EXPECT_EQ(digest_of(answer.body), answer.header("x-velnor-sha256"));
    }
    EXPECT_TRUE(slots_free_within(5s));
  }
}

TEST_F(ArtifactTransfer, ADownloaderThatStopsReadingOrHangsUpGivesItsSlotBack) {
  // The step limit is far below the 30 s granted for the slots to come free, and the whole limit
  // far above. For a client that stays connected but stops reading, only the step limit can free
  // the slot in time.
  state().files().set_limits({.whole = 60s, .step = 200ms});
  // Larger than what the loopback socket buffers hold, so the server has to wait for the reader.
  const std::string content = content_of(48 * 1024 * 1024);
  for (const auto& [way, way_port] : download_ways()) {
    // The two clients fail differently: one keeps its connection open without reading, so time has
    // to run out; the other closes it, so the server's next write can fail at once.
    for (const bool hang_up : {false, true}) {
      SCOPED_TRACE(way + (hang_up ? ": hangs up" : ": stops reading"));
      const std::string job = codec::new_uuid_v4();
      const std::string claim = codec::new_uuid_v4();
      running_with_input(job, claim, content);
      auto client = std::make_unique<HttpConnection>(way_port);
      client->send(support::request_text("GET", claim_input_target("node-a", job, claim),
                                         {support::bearer(node_token("node-a"))}));
      // The client takes the first bytes and then never reads again, or goes away with the rest
      // unread: the copy stops and frees its slot.
      ASSERT_TRUE(client->started());
      // Destroying the client closes its socket with most of the 48 MiB unread. In the other case
      // the object lives on to the end of the pass and holds the connection open.
      if (hang_up) client.reset();
      EXPECT_TRUE(slots_free_within(30s));
      // The server lives on.
      EXPECT_EQ(get_from(way_port, claim_input_target("node-a", job, claim), "wrong").status, 401);
    }
  }
}

TEST_F(ArtifactTransfer, ADownloadStoppedAfterItsHeadEndsShortAndClosesTheConnection) {
  // Larger than what the loopback socket buffers hold: the client reads nothing until the cut.
  const std::string content = content_of(48 * 1024 * 1024, 't');
  // The size to which the stored file is cut. No byte beyond it can be read from the file
  // afterwards, so a correct body holds at most this much.
  const std::size_t half = content.size() / 2;
  struct Case {
    std::string name;
    // What happens between the head and the rest of the body; the bytes the client can get.
    std::function<std::size_t(const std::string& job)> cut;
  };
  const std::vector<Case> cases = {
      {"the stored file shrinks",
       [&](const std::string& job) {
         std::filesystem::resize_file(state().files().path("input", job), half);
         return half;
       }},
      {"the whole-transfer limit passes",
       [&](const std::string&) {
         // The body cannot be complete once the time limit has passed, but how much was sent
         // before is not fixed. The bound therefore only says that at least one byte is missing.
         fixture.clock.advance(181s);
         return content.size() - 1;
       }},
  };
  for (const auto& [way, way_port] : download_ways()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(way + ": " + c.name);
      const std::string job = codec::new_uuid_v4();
      const std::string claim = codec::new_uuid_v4();
      // Each pass gets its own job and file, because the cuts damage what they touch. The lease is
      // counted from the clock as it stands, so an earlier advance of 181 s does not shorten it.
      running_with_input(job, claim, content);
      const RawDownload download = raw_download(way_port, claim_input_target("node-a", job, claim),
                                                node_token("node-a"), [&] { return c.cut(job); });
      // The head was sent before the trouble began, so status and length still promise the whole
      // file. The client learns of the failure only because the connection closes before that
      // length is reached.
      EXPECT_EQ(download.status, 200);
      EXPECT_EQ(download.declared, content.size());
      EXPECT_TRUE(download.closed);
      EXPECT_LE(download.body.size(), download.most);
      EXPECT_LT(download.body.size(), content.size());
      // What did arrive must be the true beginning of the file; padding or bytes from another
      // place would be worse than a short body.
      EXPECT_TRUE(std::string_view(content).starts_with(download.body));
      EXPECT_TRUE(slots_free_within(5s));
    }
  }
}

// A socket as a test arranges it: each copy answers the next planned outcome, then declines.
class PlannedSink final : public coordinator::BodySink {
 public:
  // How one copy ends: bytes moved, or the failure with this code.
  struct Step {
    // Used when `failure` is 0. A step with both fields 0 stands for a copy that moved nothing, as
    // at the end of a file.
    std::size_t moved = 0;
    // An errno value that the copy throws as an OsError. Zero means that the copy succeeds.
    int failure = 0;
  };
  explicit PlannedSink(std::vector<Step> plan)
      : copier_(std::make_shared<PlannedCopy>(std::move(plan))) {}

  // Hands out the same object each time, so the plan continues where it stopped even if the source
  // asks for its copier again.
  std::shared_ptr<coordinator::KernelCopy> kernel_copy() override { return copier_; }
  // The sink is ready at once, so no case spends time waiting and the step limit plays no part
  // here.
  boost::asio::awaitable<bool> writable(std::chrono::steady_clock::duration) override {
    co_return true;
  }

 private:
  class PlannedCopy final : public coordinator::KernelCopy {
   public:
    explicit PlannedCopy(std::vector<Step> plan) : plan_(std::move(plan)) {}
    std::optional<std::size_t> copy(int, std::uint64_t& offset, std::size_t count) override {
      // After the plan is used up every further copy fails with EINVAL, so a source that keeps
      // trying meets a refusal and does not loop on success.
      const Step step = next_ < plan_.size() ? plan_[next_++] : Step{0, EINVAL};
      if (step.failure != 0) throw errors::OsError(step.failure);
      // A step may plan more than is asked for, but never more than `count` is reported. The
      // offset advances by the same amount, as the caller continues from there.
      const std::size_t moved = std::min(step.moved, count);
      offset += moved;
      return moved;
    }

   private:
    std::vector<Step> plan_;
    std::size_t next_ = 0;
  };
  std::shared_ptr<PlannedCopy> copier_;
};

TEST_F(ArtifactTransfer, ADownloadTheKernelCannotCopyGoesInFullPiecesAndTheRest) {
  const std::string job = codec::new_uuid_v4();
  const std::string content = content_of(150000, 'c');
  const ArtifactDescriptor input =
      support::store_artifact(state(), "input", job, {job, "", ""}, content, "video/mp4", kNow);
  struct Case {
    std::string name;
    std::vector<PlannedSink::Step> plan;
    // The pieces that follow, or nullopt when the body stops.
    std::optional<std::vector<std::size_t>> pieces;
  };
  // A refusal before any byte went leaves the body intact, so pieces can take over: 65536 + 65536
  // + 18928 = 150000. After 1000 bytes were moved, or on a real read error, switching would repeat
  // or lose data, so the body must fail.
  const std::vector<Case> cases = {
      {"refused with EINVAL", {{0, EINVAL}}, std::vector<std::size_t>{65536, 65536, 18928}},
      {"refused with ENOSYS", {{0, ENOSYS}}, std::vector<std::size_t>{65536, 65536, 18928}},
      {"failed with EIO", {{0, EIO}}, std::nullopt},
      {"refused after bytes went", {{1000, 0}, {0, EINVAL}}, std::nullopt},
      {"file ends early", {{1000, 0}, {0, 0}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Called without the HTTP server, so the test takes the slot that a route would take and hands
    // it over to the response.
    std::optional<coordinator::artifacts::TransferSlot> slot = state().files().try_transfer(false);
    ASSERT_TRUE(slot);
    Response response =
        coordinator::artifacts::download_response(state(), "input", job, input, std::move(*slot));
    ASSERT_TRUE(response.stream);
    const auto strand = boost::asio::make_strand(runtime.executor());
    std::shared_ptr<coordinator::BodySource> source = response.stream;
    PlannedSink sink(c.plan);
    // A coroutine lambda reads its captures from the closure object, not from its own frame.
    // `take` is therefore a named variable that lives until the future has been read.
    auto take = [source, &sink, &content,
                 strand]() -> boost::asio::awaitable<std::vector<std::size_t>> {
      // The order matters: the source is started on its strand, then offered the sink, and only
      // after `send_to` answers false is it asked for pieces.
      source->start(strand);
      const bool sent = co_await source->send_to(sink);
      // These two checks throw std::runtime_error and not errors::Error, so in the cases that
      // expect a failure they cannot pass for the one the source should raise.
      if (sent) throw std::runtime_error("sent by a sink that moved no whole body");
      std::vector<std::size_t> pieces;
      std::string body;
      for (;;) {
        std::optional<std::string> piece = co_await source->next();
        if (!piece) break;
        pieces.push_back(piece->size());
        body += *piece;
      }
      if (body != content) throw std::runtime_error("other bytes");
      co_return pieces;
    };
    // The future carries either the sizes of the pieces or the exception from the coroutine, which
    // `get` throws again on the test's own thread.
    std::future<std::vector<std::size_t>> taken =
        boost::asio::co_spawn(strand, take(), boost::asio::use_future);
    if (c.pieces) {
      EXPECT_EQ(taken.get(), *c.pieces);
    } else {
      EXPECT_THROW(taken.get(), errors::Error);
    }
    response = Response();
    source.reset();
    EXPECT_TRUE(slots_free_within(5s));
  }
}

TEST_F(ArtifactTransfer, AnUploadThatStopsSendingIsRefusedWith408) {
  // The client sends half of its 10000 bytes and then nothing. With 200 ms per step the stall is
  // noticed quickly, while the 60 s for the whole transfer cannot be what ends it.
  state().files().set_limits({.whole = 60s, .step = 200ms});
  const std::string job = codec::new_uuid_v4();
  const std::string content = content_of(10000);
  HttpConnection connection(port);
  connection.send(
      upload_head(input_target(job), producer(), content.size(), digest_of(content), "video/mp4"));
  connection.send(std::string_view(content).substr(0, 5000));
  const HttpAnswer answer = connection.read_answer();
  EXPECT_EQ(answer.status, 408);
  EXPECT_EQ(answer.body, kRefusedBody);
  EXPECT_FALSE(row_state("input", job));
  EXPECT_TRUE(stored_names().empty());
  EXPECT_TRUE(slots_free_within(5s));
}

TEST_F(ArtifactTransfer, AnUploadStillRunningAfterTheWholeLimitIsRefusedWith408) {
  const std::string job = codec::new_uuid_v4();
  const std::string content = content_of(10000);
  HttpConnection connection(port);
  connection.send(upload_head(input_target(job), producer(), content.size(), digest_of(content),
                              "video/mp4", {{"Expect", "100-continue"}}));
  // The interim answer proves that the transfer has begun before the clock moves. Otherwise its
  // time could start after the advance and the limit would not be reached.
  ASSERT_EQ(connection.read_answer().status, 100);
  // No limits are set in this test, so the store's own apply, and 181 s is past the one for a
  // whole transfer. The body is then sent in full, so nothing but the elapsed time can cause the
  // 408.
  fixture.clock.advance(181s);
  connection.send(content);
  const HttpAnswer answer = connection.read_answer();
  EXPECT_EQ(answer.status, 408);
  EXPECT_FALSE(row_state("input", job));
  EXPECT_TRUE(stored_names().empty());
}

TEST_F(ArtifactTransfer, AnExistingJobAcceptsOnlyTheIdenticalRepeatOfItsInput) {
  const std::string job = codec::new_uuid_v4();
  const std::string content = content_of(4000);
  ASSERT_EQ(put(input_target(job), producer(), content).status, 200);
  const ArtifactDescriptor input{job, content.size(), digest_of(content), "video/mp4"};
  // The job is submitted with the input already stored. The first repeat matches it exactly and is
  // confirmed; one extra byte gives another size and digest and is a conflict.
  fixture.job(
      {.id = job, .kind = std::string(kTranscode), .payload = support::video_payload(input)});
  EXPECT_EQ(put(input_target(job), producer(), content).status, 200);
  EXPECT_EQ(put(input_target(job), producer(), content + "x").status, 409);
}

TEST_F(ArtifactTransfer, HandOffStoresTheCommittedOutputAsANewInput) {
  const std::string source = codec::new_uuid_v4();
  const std::string claim = codec::new_uuid_v4();
  const std::string content = content_of(20000, 'q');
  const ArtifactDescriptor output = completed(source, claim, content);
  // Sends the request through the fixture instead of the running server, as the body is plain
  // JSON. Source job and descriptor are separate parameters, so a test can name an output the job
  // does not have.
  auto hand_off = [&](const std::string& target, const std::string& source_job,
                      const ArtifactDescriptor& named) {
    boost::json::object body;
    body["source_job_id"] = source_job;
    body["output_artifact"] = json::to_value(named);
    return fixture.request("POST", "/v1/artifacts/inputs/" + target + "/from-output",
                           fixture.producer(), boost::json::serialize(body));
  };

  const std::string target = codec::new_uuid_v4();
  const Response answer = hand_off(target, source, output);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body,
            R"({"artifact":)" +
                json::to_text(ArtifactDescriptor{target, output.size, output.sha256, "video/mp4"}) +
                "}");
  EXPECT_EQ(row_state("input", target), "ready");
  // The output is copied and not moved: its row stays committed and the download below still
  // delivers the same bytes.
  EXPECT_EQ(row_state("output", claim), "committed");
  // Twice: the second is a verified repeat.
  EXPECT_EQ(hand_off(target, source, output).status, 200);
  EXPECT_EQ(get("/v1/artifacts/outputs/" + source, producer()).body, content);

  // The variations separate two kinds of refusal. A descriptor that differs from the stored one or
  // an unknown source is a conflict (409); an image offered as input or a job handed to itself is
  // invalid from the start (400).
  ArtifactDescriptor other_size = output;
  other_size.size += 1;
  ArtifactDescriptor poster = output;
  poster.mime = "image/jpeg";
  EXPECT_EQ(hand_off(codec::new_uuid_v4(), source, other_size).status, 409);
  EXPECT_EQ(hand_off(codec::new_uuid_v4(), source, poster).status, 400);
  EXPECT_EQ(hand_off(source, source, output).status, 400);
  EXPECT_EQ(hand_off(codec::new_uuid_v4(), codec::new_uuid_v4(), output).status, 409);

  // A failed transcode has no output to hand off.
  const std::string failed = codec::new_uuid_v4();
  const std::string failed_claim = codec::new_uuid_v4();
  const ArtifactDescriptor failed_output = completed(failed, failed_claim, content);
  // Row, file and result remain as a completed job left them, so the job's status alone must
  // refuse the hand-off.
  fixture.execute("UPDATE jobs SET status='failed' WHERE id=?1", failed);
  EXPECT_EQ(hand_off(codec::new_uuid_v4(), failed, failed_output).status, 409);

  // A stored output that no longer has its recorded digest is refused and nothing is stored.
  const std::string tampered = codec::new_uuid_v4();
  const std::string tampered_claim = codec::new_uuid_v4();
  const ArtifactDescriptor tampered_output = completed(tampered, tampered_claim, content);
  // The changed file keeps its length and the row keeps its digest. The difference shows only when
  // the bytes are read and hashed during the copy.
  std::string changed = content;
  changed[5] ^= 1;
  support::write_private_file(state().files().path("output", tampered_claim), changed);
  const std::string tampered_target = codec::new_uuid_v4();
  EXPECT_EQ(hand_off(tampered_target, tampered, tampered_output).status, 400);
  EXPECT_FALSE(row_state("input", tampered_target));

  // A body with a key beside the two is refused by its decoding.
  const Response extra = fixture.request(
      "POST", "/v1/artifacts/inputs/" + codec::new_uuid_v4() + "/from-output", fixture.producer(),
      R"({"source_job_id":")" + source + R"(","output_artifact":)" + json::to_text(output) +
          R"(,"note":1})");
  EXPECT_EQ(extra.status, 422);

  // After its expiry the output is gone.
  fixture.set_now(kNow + coordinator::artifacts::kRowLifetime + 1);
  EXPECT_EQ(hand_off(codec::new_uuid_v4(), source, output).status, 410);
}

TEST_F(ArtifactTransfer, DeletionRemovesAFinishedJobsArtifactsOnly) {
  const std::string job = codec::new_uuid_v4();
  const std::string claim = codec::new_uuid_v4();
  completed(job, claim, "the output");
  const std::string running_job = codec::new_uuid_v4();
  running(running_job, codec::new_uuid_v4());
  const std::string never_submitted = codec::new_uuid_v4();
  ASSERT_EQ(put(input_target(never_submitted), producer(), "an input").status, 200);

  // The second pass finds nothing left to delete and gets the same answer, so a client may repeat
  // the request after a lost reply.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const HttpAnswer answer = remove("/v1/artifacts/jobs/" + job, producer());
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, R"({"deleted":true})");
  }
  EXPECT_FALSE(row_state("input", job));
  EXPECT_FALSE(row_state("output", claim));
  EXPECT_FALSE(std::filesystem::exists(state().files().path("input", job)));
  EXPECT_FALSE(std::filesystem::exists(state().files().path("output", claim)));
  // A finished job whose output was deleted answers 410, unlike an unknown job, for which the
  // route matrix expects 409.
  EXPECT_EQ(get("/v1/artifacts/outputs/" + job, producer()).status, 410);

  // A running job still needs its input. The refusal must come before anything is removed, so both
  // the row and the file are checked afterwards.
  const HttpAnswer busy = remove("/v1/artifacts/jobs/" + running_job, producer());
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(row_state("input", running_job), "ready");
  EXPECT_TRUE(std::filesystem::exists(state().files().path("input", running_job)));

  // No job row exists for this id, only an uploaded input. Deletion works all the same, so a
  // producer can withdraw an upload it never submitted.
  EXPECT_EQ(remove("/v1/artifacts/jobs/" + never_submitted, producer()).status, 200);
  EXPECT_FALSE(row_state("input", never_submitted));
  EXPECT_EQ(stored_names(), std::vector<std::string>{"input-" + running_job});
}

}  // namespace
