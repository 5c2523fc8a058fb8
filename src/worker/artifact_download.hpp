// The worker's artifact transfers with the coordinator: the claim's input and output URLs, the
// download of a media job's input into the artifact spool, and the descriptor a download
// response announces.
//
// download_input verifies length and SHA-256 while it streams the body into a private temporary
// file in the spool (every file step on the blocking pool), and hands the file over as a
// DownloadedInput that keeps, for as long as it lives, a shared hold on the spool's lock (so the
// recovery sweep cannot run) and its reservation of the process-wide input budget (2 GiB, one
// permit per byte). Releasing it deletes the file.
//
// Thread-safety: the functions may be called from any thread; a DownloadedInput belongs to one
// task at a time. The budget and the spool locks are shared by the whole process.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "protocol/artifact_descriptor.hpp"
#include "core/http_client.hpp"
#include "protocol/job_protocol.hpp"
#include "protocol/video_request.hpp"
#include "core/reader_writer_lock.hpp"
#include "core/security.hpp"
#include "worker/worker_config.hpp"

namespace coordinator::artifacts::transfer {

// The process-wide input budget, in permits of one byte each, and what every download reserves
// on top of its input.
inline constexpr std::uint64_t kInputBudget = 2147483648;
inline constexpr std::uint64_t kInputAllowance = 67108864;
// Most retries of a download answered 503 or 429, and the first wait before one.
inline constexpr unsigned kDownloadRetries = 4;
inline constexpr std::chrono::milliseconds kFirstRetryWait{250};

// The coordinator URL v1/nodes/{node}/jobs/{job}/claims/{claim}/{direction} of a video claim
// ("invalid artifact claim", or the URL checks' errors).
boost::urls::url transfer_url(const config::WorkerConfig& config, const Claim& claim,
                              std::string_view direction);

// The one value of header `name`: "invalid artifact response headers" when absent or repeated,
// "missing artifact response header" for characters outside visible ASCII and tab.
std::string response_header(const security::Head& head, std::string_view name);

// The descriptor a download response announces in its headers ("invalid artifact response" for
// a malformed id or digest or an encoding other than identity).
ArtifactDescriptor response_descriptor(const security::Head& head);

// A reservation of the input budget, returned when destroyed.
class InputReservation {
 public:
  InputReservation() noexcept = default;
  // Reserves `permits` without waiting; an empty reservation when the budget has too few.
  static InputReservation reserve(std::uint64_t permits);
  InputReservation(InputReservation&& other) noexcept;
  InputReservation& operator=(InputReservation&& other) noexcept;
  ~InputReservation();
  explicit operator bool() const noexcept { return permits_ != 0; }
  // Permits reserved by the whole process now.
  static std::uint64_t reserved();

 private:
  explicit InputReservation(std::uint64_t permits) noexcept : permits_(permits) {}
  std::uint64_t permits_ = 0;
};

// A downloaded input: the open private file in the spool, its descriptor, and the hold and
// reservation it keeps. Destroying it deletes the file and releases both.
class DownloadedInput {
 public:
  // An empty input that holds nothing.
  DownloadedInput() noexcept = default;
  DownloadedInput(std::filesystem::path path, security::File file, ArtifactDescriptor descriptor,
                  reader_writer::Hold hold, InputReservation reservation) noexcept;
  DownloadedInput(DownloadedInput&& other) noexcept;
  DownloadedInput& operator=(DownloadedInput&&) noexcept;
  DownloadedInput(const DownloadedInput&) = delete;
  DownloadedInput& operator=(const DownloadedInput&) = delete;
  ~DownloadedInput();

  const std::filesystem::path& path() const { return path_; }
  const security::File& file() const { return file_; }
  const ArtifactDescriptor& descriptor() const { return descriptor_; }
  // Deletes the file and releases the hold and the reservation now.
  void release() noexcept;

 private:
  std::filesystem::path path_;
  security::File file_;
  ArtifactDescriptor descriptor_;
  reader_writer::Hold hold_;
  InputReservation reservation_;
};

// The "input_artifact" of the claim's payload, decoded as `request`, checked for a video input of
// this job ("invalid input artifact descriptor").
ArtifactDescriptor input_descriptor(const Claim& claim, const video_request::VideoRequest& request);

// Downloads the claim's input, named by its payload decoded as `request`, from the coordinator
// into the spool (retrying 503 and 429 up to 4 times after 250, 500, 1,000 and 2,000 ms),
// verifying it while it streams. Fails with "worker artifact storage is busy" / "... is full",
// "input artifact receipt changed", "input artifact too large", "input artifact integrity
// failed", the HTTP client's or the runtime's errors.
boost::asio::awaitable<DownloadedInput> download_input(const config::WorkerConfig& config,
                                                       const security::Client& client,
                                                       const std::string& token, const Claim& claim,
                                                       const video_request::VideoRequest& request);

// Uploads a staged output to the coordinator's claim output route and checks the stored
// descriptor it answers; Fenced for a 4xx other than 429.
boost::asio::awaitable<void> upload_output(const config::WorkerConfig& config, const Claim& claim,
                                           const std::filesystem::path& path,
                                           const ArtifactDescriptor& descriptor,
                                           const security::Client& client,
                                           const std::string& token);

}  // namespace coordinator::artifacts::transfer
