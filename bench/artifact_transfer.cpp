// Artifact transfer throughput: 256 MiB uploaded to and downloaded from the real velnor-compute
// coordinator on a loopback port, as four artifacts of 64 MiB (the largest output; inputs stop at
// 96 MiB), and, in the same run on the same disk, the same uploads put to a durable reference in
// this process and the same files put to and fetched from nginx on loopback (Debian's package,
// started here with its own configuration in a private directory, without root or a system
// service). All go through the same client over one keep-alive connection each way. A benchmark,
// not a test: it asserts nothing about speed.
//
// The coordinator's uploads are hashed, written, flushed to disk and renamed into place before
// they are answered; nginx writes its uploads without a hash or a flush, so the coordinator cannot
// match it on uploads. The durable reference does what the coordinator's store must do and no
// more: a thread on blocking sockets hashes each body (SHA-256) as it arrives, writes it to a
// temporary file in blocks of 256 KiB, flushes the file once, renames it into place and flushes
// the directory before it answers. Prints the coordinator's and nginx's rates each way
// with their ratios, then the durable reference's upload rate and the ratio of the coordinator's
// upload rate to it, each on a line of its own.
//
//   artifact_transfer [--nginx /usr/sbin/nginx]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "core/codec.hpp"
#include "core/crypto.hpp"
#include "core/security.hpp"
#include "keep_alive_client.hpp"
#include "support/background_process.hpp"
#include "support/coordinator_setup.hpp"
#include "support/files.hpp"
#include "support/held_port.hpp"
#include "support/http_client.hpp"
#include "support/loopback_socket.hpp"
#include "support/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kArtifactBytes = 64 * 1024 * 1024;
constexpr int kArtifacts = 4;
constexpr std::string_view kTranscode = "media.video-transcode.v1";
// The durable reference reads and writes in blocks of 256 KiB, and no read, write or wait for its
// one connection lasts longer than a step.
constexpr std::size_t kReceiveBlock = 256 * 1024;
constexpr std::chrono::seconds kStep{15};
constexpr std::size_t kMaxHead = 16 * 1024;

struct Rates {
  double upload = 0;    // MiB/s
  double download = 0;  // MiB/s
};

double mib_per_second(std::size_t bytes, Clock::duration elapsed) {
  return static_cast<double>(bytes) / (1024.0 * 1024.0) /
         std::chrono::duration<double>(elapsed).count();
}

// The bytes of every artifact: not compressible, the same for both servers.
std::string artifact_content() {
  std::string content(kArtifactBytes, '\0');
  std::uint64_t state = 0x9e3779b97f4a7c15ULL;
  for (std::size_t i = 0; i < content.size(); ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    content[i] = static_cast<char>(state);
  }
  return content;
}

std::string node_id(int index) { return "bench-" + std::to_string(index); }

// A PUT of `content` to `target` as the coordinator takes it, with its declared digest;
// `authorization` is a whole header line or nothing.
std::string upload_request(const std::string& target, const std::string& content,
                           const std::string& sha256, const std::string& authorization) {
  std::string request = "PUT " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + authorization;
  request += "Content-Type: video/mp4\r\nX-Velnor-SHA256: " + sha256 + "\r\n";
  request += "Content-Length: " + std::to_string(content.size()) + "\r\n\r\n";
  request += content;
  return request;
}

class CoordinatorRun {
 public:
  explicit CoordinatorRun(const std::string& content)
      : content_(content), sha256_(codec::hex_digest(crypto::sha256(content))), setup_(nodes()) {
    setup_.capabilities = {"sha256", std::string(kTranscode)};
    setup_.write_config();
  }

  Rates run() {
    support::BackgroundProcess coordinator(setup_.command());
    if (!setup_.wait_listening(coordinator)) {
      throw std::runtime_error("coordinator did not start: " + coordinator.stderr_text());
    }
    Rates rates;
    std::vector<std::string> jobs;
    for (int i = 0; i < kArtifacts; ++i) jobs.push_back(codec::new_uuid_v4());

    bench::KeepAliveClient producer(setup_.port());
    Clock::duration uploading{};
    for (const std::string& job : jobs) {
      const std::string request = upload(job);
      const Clock::time_point started = Clock::now();
      const support::HttpAnswer answer = producer.exchange(request);
      uploading += Clock::now() - started;
      if (answer.status != 200) throw std::runtime_error("upload refused: " + answer.body);
    }
    rates.upload = mib_per_second(kArtifacts * kArtifactBytes, uploading);

    // Each job is claimed by its own node (a node takes one video job at a time without a
    // capacity report), then each node downloads its input.
    for (int i = 0; i < kArtifacts; ++i) heartbeat(node_id(i));
    std::vector<std::string> claims;
    for (int i = 0; i < kArtifacts; ++i) {
      submit(producer, jobs[static_cast<std::size_t>(i)]);
      claims.push_back(claim(node_id(i)));
    }
    bench::KeepAliveClient worker(setup_.port());
    Clock::duration downloading{};
    for (int i = 0; i < kArtifacts; ++i) {
      const std::string target = "/v1/nodes/" + node_id(i) + "/jobs/" +
                                 jobs[static_cast<std::size_t>(i)] + "/claims/" +
                                 claims[static_cast<std::size_t>(i)] + "/input";
      const std::string request = support::request_text(
          "GET", target, {support::bearer(setup_.node_tokens.at(node_id(i)))});
      const Clock::time_point started = Clock::now();
      const support::HttpAnswer answer = worker.exchange(request);
      downloading += Clock::now() - started;
      if (answer.status != 200 || answer.body.size() != kArtifactBytes) {
        throw std::runtime_error("download failed: " + std::to_string(answer.status));
      }
    }
    rates.download = mib_per_second(kArtifacts * kArtifactBytes, downloading);
    coordinator.send_signal(SIGTERM);
    coordinator.wait_exit(30s);
    return rates;
  }

 private:
  static std::vector<std::string> nodes() {
    std::vector<std::string> ids;
    for (int i = 0; i < kArtifacts; ++i) ids.push_back(node_id(i));
    return ids;
  }

  std::string upload(const std::string& job) const {
    return upload_request("/v1/artifacts/inputs/" + job, content_, sha256_,
                          "Authorization: Bearer " + setup_.producer_token + "\r\n");
  }

  void submit(bench::KeepAliveClient& producer, const std::string& job) {
    boost::json::object input{
        {"id", job}, {"size", content_.size()}, {"sha256", sha256_}, {"mime", "video/mp4"}};
    // A payload the media rules accept: submission refuses one that could never run.
    boost::json::object payload{{"input_artifact", input}, {"profile", "mp4-h264-720p"}};
    boost::json::object body{{"id", job}, {"kind", kTranscode}, {"payload", payload}};
    const support::HttpAnswer answer =
        producer.post("/v1/jobs", setup_.producer_token, boost::json::serialize(body));
    if (answer.status != 202) throw std::runtime_error("submission refused: " + answer.body);
  }

  void heartbeat(const std::string& node) {
    bench::KeepAliveClient client(setup_.port());
    const std::string& token = setup_.node_tokens.at(node);
    const std::string beat = R"({"node_id":")" + node + R"(","label":"bench","capabilities":)" +
                             R"(["sha256",")" + std::string(kTranscode) +
                             R"("],"version":"bench","slots":1,"active_jobs":[],"sync_cursor":0})";
    const support::HttpAnswer beaten = client.post("/v1/nodes/heartbeat", token, beat);
    if (beaten.status != 200) throw std::runtime_error("heartbeat refused: " + beaten.body);
  }

  std::string claim(const std::string& node) {
    bench::KeepAliveClient client(setup_.port());
    const std::string& token = setup_.node_tokens.at(node);
    const support::HttpAnswer answer =
        client.post("/v1/nodes/claim", token, R"({"node_id":")" + node + R"("})");
    if (answer.status != 200) throw std::runtime_error("claim refused: " + answer.body);
    const boost::json::value job = boost::json::parse(answer.body).at("job");
    if (job.is_null()) throw std::runtime_error("no job to claim for " + node);
    return std::string(job.at("claim_id").as_string());
  }

  const std::string& content_;
  std::string sha256_;
  support::CoordinatorSetup setup_;
};

// What an upload costs at the least when it is as durable as the coordinator makes it: a receiver
// on a thread of this process, on plain blocking sockets, serving one keep-alive connection on
// 127.0.0.1. For each PUT with a Content-Length it hashes the body as it arrives, writes it to a
// temporary file in blocks, flushes the file, renames it into place, flushes the directory and
// answers 201; a digest other than the declared X-Velnor-SHA256 is answered 400. No database, no
// authorisation, no limits beyond the socket deadlines.
//
// Built, used and destroyed by one thread; the receiving thread is its own.
class DurableReceiver {
 public:
  explicit DurableReceiver(std::filesystem::path directory) : directory_(std::move(directory)) {
    listener_ = support::listen_loopback(1, port_);
    if (listener_ < 0) {
      throw std::system_error(errno, std::generic_category(), "durable reference cannot listen");
    }
    thread_ = std::thread([this] { serve(); });
  }
  DurableReceiver(const DurableReceiver&) = delete;
  DurableReceiver& operator=(const DurableReceiver&) = delete;
  ~DurableReceiver() {
    stop();
    ::close(listener_);
  }

  std::uint16_t port() const { return port_; }

  // Waits for the receiver to end (the client has closed its connection) and throws what made it
  // fail, if anything did.
  void finish() {
    if (thread_.joinable()) thread_.join();
    const std::lock_guard lock(mutex_);
    if (failure_) throw std::runtime_error("durable reference: " + *failure_);
  }

 private:
  // Wakes the thread wherever it blocks (accept, a read, a write) and waits for it.
  void stop() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    const int connection = connection_.load();
    if (connection >= 0) ::shutdown(connection, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
  }

  void serve() {
    int connection = -1;
    try {
      pollfd waiting{listener_, POLLIN, 0};
      const int ready = ::poll(&waiting, 1, static_cast<int>(kStep / std::chrono::milliseconds(1)));
      if (ready == 0) throw std::runtime_error("no connection within the deadline");
      connection = ready < 0 ? -1 : ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) {
        if (stopping_) return;
        throw std::system_error(errno, std::generic_category(), "accept");
      }
      // stop() looks at the connection after raising the flag, so one of both sees the other.
      connection_ = connection;
      if (!stopping_) {
        const timeval deadline{static_cast<time_t>(kStep.count()), 0};
        ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof deadline);
        ::setsockopt(connection, SOL_SOCKET, SO_SNDTIMEO, &deadline, sizeof deadline);
        std::string pending;
        while (serve_request(connection, pending)) {
        }
      }
    } catch (const std::exception& error) {
      const std::lock_guard lock(mutex_);
      if (!stopping_) failure_ = error.what();
    }
    connection_ = -1;
    if (connection >= 0) ::close(connection);
  }

  // Some bytes of the connection; 0 when the client closed it. A read that waits longer than the
  // deadline fails.
  static std::size_t receive(int connection, char* data, std::size_t size) {
    for (;;) {
      const ssize_t got = ::recv(connection, data, size, 0);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        throw std::runtime_error("nothing received within the deadline");
      }
      throw std::system_error(errno, std::generic_category(), "receive");
    }
  }

  // The value of header `name` (lower case) in `head`, or nullopt.
  static std::optional<std::string> header(std::string head, std::string_view name) {
    std::transform(head.begin(), head.end(), head.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const std::string key = "\r\n" + std::string(name) + ":";
    const std::size_t at = head.find(key);
    if (at == std::string::npos) return std::nullopt;
    const std::size_t start = head.find_first_not_of(" \t", at + key.size());
    const std::size_t end = head.find("\r\n", at + key.size());
    if (start == std::string::npos || start >= end) return std::string();
    return head.substr(start, head.find_last_not_of(" \t", end - 1) + 1 - start);
  }

  // Serves one request; false when the client closed the connection between two requests.
  bool serve_request(int connection, std::string& pending) {
    std::size_t end = pending.find("\r\n\r\n");
    while (end == std::string::npos) {
      if (pending.size() > kMaxHead) throw std::runtime_error("request head too long");
      char piece[4096];
      const std::size_t got = receive(connection, piece, sizeof piece);
      if (got == 0) {
        if (pending.empty()) return false;
        throw std::runtime_error("connection closed inside a request head");
      }
      pending.append(piece, got);
      end = pending.find("\r\n\r\n");
    }
    const std::string head = pending.substr(0, end + 4);
    pending.erase(0, end + 4);
    const std::optional<std::string> declared_length = header(head, "content-length");
    std::uint64_t length = 0;
    if (!head.starts_with("PUT ") || !declared_length ||
        std::from_chars(declared_length->data(), declared_length->data() + declared_length->size(),
                        length)
                .ptr != declared_length->data() + declared_length->size()) {
      throw std::runtime_error("not a PUT with a Content-Length");
    }
    const std::string declared_digest = header(head, "x-velnor-sha256").value_or("");

    security::TemporaryFile temporary = security::create_temporary(directory_, ".upload-");
    crypto::Sha256 digest;
    std::vector<char> block(kReceiveBlock);
    std::size_t filled = std::min<std::uint64_t>(pending.size(), length);
    std::copy_n(pending.begin(), filled, block.begin());
    pending.erase(0, filled);
    digest.update(std::string_view(block.data(), filled));
    std::uint64_t received = filled;
    while (received < length) {
      const std::size_t room = std::min<std::uint64_t>(block.size() - filled, length - received);
      const std::size_t got = receive(connection, block.data() + filled, room);
      if (got == 0) throw std::runtime_error("connection closed inside a body");
      digest.update(std::string_view(block.data() + filled, got));
      filled += got;
      received += got;
      if (filled == block.size() || received == length) {
        security::write_all(temporary.file, std::string_view(block.data(), filled));
        filled = 0;
      }
    }
    const std::string sha256 = codec::hex_digest(digest.finish());
    std::string answer;
    if (sha256 == declared_digest) {
      security::sync_file(temporary.file);
      security::rename_flushed(std::move(temporary),
                               directory_ / ("artifact-" + std::to_string(stored_++)), false);
      security::sync_directory(directory_);
      const std::string body = R"({"sha256":")" + sha256 + R"("})";
      answer = "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body;
    } else {
      ::unlink(temporary.path.c_str());
      answer = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
    }
    if (!support::send_all(connection, answer.data(), answer.size())) {
      throw std::runtime_error("the answer could not be sent within the deadline");
    }
    return true;
  }

  std::filesystem::path directory_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connection_{-1};
  int stored_ = 0;  // the receiving thread's own
  std::mutex mutex_;
  std::optional<std::string> failure_;
  std::thread thread_;
};

// The same uploads put to the durable reference, which writes into a private directory beside
// the coordinator's (same file system).
class DurableRun {
 public:
  explicit DurableRun(const std::string& content)
      : content_(content), sha256_(codec::hex_digest(crypto::sha256(content))) {}

  double upload() {
    DurableReceiver receiver(directory_.path());
    Clock::duration uploading{};
    try {
      bench::KeepAliveClient client(receiver.port());
      for (int i = 0; i < kArtifacts; ++i) {
        const std::string request =
            upload_request("/uploads/artifact-" + std::to_string(i), content_, sha256_, "");
        const Clock::time_point started = Clock::now();
        const support::HttpAnswer answer = client.exchange(request);
        uploading += Clock::now() - started;
        if (answer.status != 201) {
          throw std::runtime_error("durable reference refused the upload: " +
                                   std::to_string(answer.status));
        }
      }
    } catch (const std::runtime_error&) {
      // What went wrong in the receiver says more than the closed connection the client saw.
      receiver.finish();
      throw;
    }
    receiver.finish();
    return mib_per_second(kArtifacts * kArtifactBytes, uploading);
  }

 private:
  const std::string& content_;
  std::string sha256_;
  support::TempDir directory_;
};

// nginx serving and accepting files on loopback from a private directory of this run.
class NginxRun {
 public:
  NginxRun(const std::string& content, std::string executable)
      : content_(content), executable_(std::move(executable)), port_(held_.port()) {
    const std::filesystem::path root = directory_.path();
    std::filesystem::create_directories(root / "www" / "files");
    std::filesystem::create_directories(root / "www" / "uploads");
    std::filesystem::create_directories(root / "temp");
    support::write_private_file(root / "www" / "files" / "artifact", content_);
    // The workers run as the user nginx starts as; as root it would switch to "nobody", which
    // cannot enter the private directory.
    const std::string user = ::geteuid() == 0 ? "user root;\n" : "";
    const std::string dir = root.string();
    const std::string conf = user +
                             "worker_processes 1;\n"
                             "pid " +
                             dir +
                             "/nginx.pid;\n"
                             "error_log " +
                             dir +
                             "/error.log;\n"
                             "events { worker_connections 64; }\n"
                             "http {\n"
                             "  access_log off;\n"
                             "  sendfile on;\n"
                             "  client_body_temp_path " +
                             dir +
                             "/temp/body;\n"
                             "  proxy_temp_path " +
                             dir +
                             "/temp/proxy;\n"
                             "  fastcgi_temp_path " +
                             dir +
                             "/temp/fastcgi;\n"
                             "  uwsgi_temp_path " +
                             dir +
                             "/temp/uwsgi;\n"
                             "  scgi_temp_path " +
                             dir +
                             "/temp/scgi;\n"
                             "  server {\n"
                             "    listen 127.0.0.1:" +
                             std::to_string(port_) +
                             ";\n"
                             "    root " +
                             dir +
                             "/www;\n"
                             "    client_max_body_size 128m;\n"
                             "    client_body_buffer_size 256k;\n"
                             "    keepalive_requests 1000;\n"
                             "    location /uploads/ { dav_methods PUT; }\n"
                             "  }\n"
                             "}\n";
    support::write_private_file(root / "nginx.conf", conf);
  }

  Rates run() {
    const std::string dir = directory_.path().string();
    support::BackgroundProcess nginx(
        {executable_, "-p", dir, "-c", dir + "/nginx.conf", "-g", "daemon off;"});
    wait_until_listening(nginx);
    Rates rates;
    bench::KeepAliveClient client(port_);
    Clock::duration uploading{};
    for (int i = 0; i < kArtifacts; ++i) {
      std::string request = "PUT /uploads/artifact-" + std::to_string(i) +
                            " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: video/mp4\r\n"
                            "Content-Length: " +
                            std::to_string(content_.size()) + "\r\n\r\n";
      request += content_;
      const Clock::time_point started = Clock::now();
      const support::HttpAnswer answer = client.exchange(request);
      uploading += Clock::now() - started;
      if (answer.status != 201 && answer.status != 204) {
        throw std::runtime_error("nginx refused the upload: " + std::to_string(answer.status));
      }
    }
    rates.upload = mib_per_second(kArtifacts * kArtifactBytes, uploading);
    Clock::duration downloading{};
    const std::string request = support::request_text("GET", "/files/artifact");
    for (int i = 0; i < kArtifacts; ++i) {
      const Clock::time_point started = Clock::now();
      const support::HttpAnswer answer = client.exchange(request);
      downloading += Clock::now() - started;
      if (answer.status != 200 || answer.body.size() != kArtifactBytes) {
        throw std::runtime_error("nginx download failed: " + std::to_string(answer.status));
      }
    }
    rates.download = mib_per_second(kArtifacts * kArtifactBytes, downloading);
    nginx.send_signal(SIGQUIT);
    nginx.wait_exit(30s);
    return rates;
  }

 private:
  void wait_until_listening(support::BackgroundProcess& nginx) {
    const Clock::time_point until = Clock::now() + 10s;
    while (Clock::now() < until) {
      try {
        support::HttpConnection probe(port_);
        return;
      } catch (const std::runtime_error&) {
        if (nginx.wait_exit(50ms)) {
          throw std::runtime_error("nginx did not start: " + nginx.stderr_text());
        }
      }
    }
    throw std::runtime_error("nginx did not listen: " + nginx.stderr_text());
  }

  const std::string& content_;
  std::string executable_;
  support::TempDir directory_;
  // Held for nginx, which shares it: it allows address reuse on its listening sockets.
  support::HeldPort held_;
  std::uint16_t port_;
};

}  // namespace

int main(int argc, char** argv) {
  try {
    std::string nginx = "/usr/sbin/nginx";
    for (int i = 1; i + 1 < argc; i += 2) {
      if (std::string(argv[i]) != "--nginx") throw std::runtime_error("unknown option");
      nginx = argv[i + 1];
    }
    if (::access(nginx.c_str(), X_OK) != 0) {
      throw std::runtime_error(nginx + " is missing: run scripts/bench, which installs it");
    }
    const std::string content = artifact_content();
    const Rates coordinator = CoordinatorRun(content).run();
    const double durable = DurableRun(content).upload();
    const Rates reference = NginxRun(content, nginx).run();
    std::printf("%d artifacts of %zu MiB each way, one keep-alive connection, loopback\n",
                kArtifacts, kArtifactBytes / (1024 * 1024));
    std::printf("                 coordinator      nginx   coordinator/nginx\n");
    std::printf("upload MiB/s     %11.1f %10.1f %19.3f\n", coordinator.upload, reference.upload,
                coordinator.upload / reference.upload);
    std::printf("download MiB/s   %11.1f %10.1f %19.3f\n", coordinator.download, reference.download,
                coordinator.download / reference.download);
    std::printf("durable reference upload MiB/s   %.1f\n", durable);
    std::printf("coordinator/durable upload       %.3f\n", coordinator.upload / durable);
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "artifact_transfer: %s\n", error.what());
    return 1;
  }
}
