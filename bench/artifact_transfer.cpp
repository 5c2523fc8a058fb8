// Artifact transfer throughput: 256 MiB uploaded to and downloaded from the real velnor-compute
// coordinator on a loopback port, as four artifacts of 64 MiB (the largest output; inputs stop at
// 96 MiB), and, in the same run on the same disk, the same files put to and fetched from nginx on
// loopback (Debian's package, started here with its own configuration in a private directory,
// without root or a system service). Both go through the same client over one keep-alive
// connection each way. Prints both rates and their ratio. A benchmark, not a test: it asserts
// nothing about speed.
//
// The coordinator's uploads are hashed, written, flushed to disk and renamed into place before
// they are answered; nginx writes its uploads without a flush.
//
//   artifact_transfer [--nginx /usr/sbin/nginx]
#include <signal.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/codec.hpp"
#include "core/crypto.hpp"
#include "keep_alive_client.hpp"
#include "support/background_process.hpp"
#include "support/coordinator_setup.hpp"
#include "support/files.hpp"
#include "support/free_port.hpp"
#include "support/http_client.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kArtifactBytes = 64 * 1024 * 1024;
constexpr int kArtifacts = 4;
constexpr std::string_view kTranscode = "media.video-transcode.v1";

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

class CoordinatorRun {
 public:
  explicit CoordinatorRun(const std::string& content)
      : content_(content), sha256_(codec::hex_digest(crypto::sha256(content))), setup_(nodes()) {
    setup_.capabilities = {"sha256", std::string(kTranscode)};
    setup_.write_config();
  }

  Rates run() {
    support::BackgroundProcess coordinator(setup_.command());
    if (!coordinator.wait_for_stderr("listening on")) {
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
    std::string request = "PUT /v1/artifacts/inputs/" + job + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    request += "Authorization: Bearer " + setup_.producer_token + "\r\n";
    request += "Content-Type: video/mp4\r\nX-Velnor-SHA256: " + sha256_ + "\r\n";
    request += "Content-Length: " + std::to_string(content_.size()) + "\r\n\r\n";
    request += content_;
    return request;
  }

  void submit(bench::KeepAliveClient& producer, const std::string& job) {
    boost::json::object input{
        {"id", job}, {"size", content_.size()}, {"sha256", sha256_}, {"mime", "video/mp4"}};
    boost::json::object body{{"id", job},
                             {"kind", kTranscode},
                             {"payload", boost::json::object{{"input_artifact", input}}}};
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

// nginx serving and accepting files on loopback from a private directory of this run.
class NginxRun {
 public:
  NginxRun(const std::string& content, std::string executable)
      : content_(content), executable_(std::move(executable)), port_(support::free_port()) {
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
    const Rates reference = NginxRun(content, nginx).run();
    std::printf("%d artifacts of %zu MiB each way, one keep-alive connection, loopback\n",
                kArtifacts, kArtifactBytes / (1024 * 1024));
    std::printf("                 coordinator      nginx   coordinator/nginx\n");
    std::printf("upload MiB/s     %11.1f %10.1f %19.3f\n", coordinator.upload, reference.upload,
                coordinator.upload / reference.upload);
    std::printf("download MiB/s   %11.1f %10.1f %19.3f\n", coordinator.download, reference.download,
                coordinator.download / reference.download);
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "artifact_transfer: %s\n", error.what());
    return 1;
  }
}
