/*
 * Moves job artifacts between the coordinator and the worker: an input down into a temporary spool
 * file, an output up from a finished file. A download is admitted first, by process-wide permits,
 * a shared hold on the spool and a check of its usage; then it is requested, its headers are
 * compared with the claim's descriptor, and its body is verified while it streams to disk. The
 * resulting DownloadedInput owns file, hold and permits together and gives them up together. Both
 * directions end in success only when the coordinator's descriptor equals the expected one.
 */
#include "worker/artifact_download.hpp"

#include <errno.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/json.hpp>
#include <charconv>
#include <mutex>
#include <system_error>
#include <utility>

#include "core/codec.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "core/security.hpp"
#include "worker/artifact_spool.hpp"

namespace coordinator::artifacts::transfer {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kInputPrefix = ".artifact-input-";
constexpr std::string_view kReceiptChanged = "input artifact receipt changed";
constexpr std::chrono::seconds kTransferLimit{180};
constexpr std::chrono::seconds kPieceLimit{15};
// What a download gathers before each write on the blocking pool.
// Largest reply the coordinator sends for a stored output.
constexpr std::size_t kMaxArtifactReceiptBytes = 4096;

// Permits of the input budget reserved by the whole process.
std::mutex budget_mutex;
// Read and changed only under budget_mutex. It never exceeds kInputBudget, which keeps the
// subtraction in reserve from wrapping.
std::uint64_t budget_reserved = 0;

// Accepts tab and printable ASCII. The cast keeps bytes above 127 from turning negative where char
// is signed.
bool header_char_valid(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u == '\t' || (u >= 32 && u <= 126);
}

// Reads a whole decimal number: one leading "+" is allowed, so "+12" gives 12, while "-1", "12 "
// and "1+2" are refused. A lone "+" is empty once its sign is removed and gets the message for
// empty text.
std::uint64_t parse_length(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty()) throw errors::Error("cannot parse integer from empty string");
  if (error == std::errc::result_out_of_range) {
    throw errors::Error("number too large to fit in target type");
  }
  // from_chars stops at the first character that is no digit and still reports success, so the end
  // position must be checked too: "12a" stops after 12.
  if (error != std::errc() || end != text.data() + text.size()) {
    throw errors::Error("invalid digit found in string");
  }
  return value;
}

// The temporary file of a download in the spool, removed unless it has been handed over.
class SpoolTemporary {
 public:
  explicit SpoolTemporary(security::TemporaryFile temporary) : temporary_(std::move(temporary)) {}
  SpoolTemporary(const SpoolTemporary&) = delete;
  SpoolTemporary& operator=(const SpoolTemporary&) = delete;
  // Removes the file should its owner end before it could discard it (a cancelled download).
  ~SpoolTemporary() { discard(); }

  const security::File& file() const { return temporary_.file; }
  // Closes and removes the file; runs on the blocking pool.
  void discard() noexcept {
    // An empty path means the file was handed over or already removed. This makes a second call
    // harmless, such as the destructor's after an explicit discard.
    if (temporary_.path.empty()) return;
    temporary_.file.close();
    ::unlink(temporary_.path.c_str());
    temporary_.path.clear();
  }
  // Hands the file over: nothing is removed any more.
  security::TemporaryFile take() { return std::exchange(temporary_, security::TemporaryFile{}); }

 private:
  security::TemporaryFile temporary_;
};

// Streams the body into `file` while it verifies length and digest, and rewinds the file for its
// reader.
asio::awaitable<void> receive_input(security::Answer& answer, const ArtifactDescriptor& expected,
                                    const security::File& file) {
  crypto::Sha256 digest;
  std::uint64_t total = 0;
  try {
    // The expected size is also the limit of the copy, so an oversized body is cut off rather than
    // filling the spool. The digest takes each piece as it passes, which spares a second read of
    // the file.
    total = co_await answer.copy_to(
        file.fd(), expected.size, [&digest](std::string_view piece) { digest.update(piece); },
        kPieceLimit);
  } catch (const security::ResponseTooLarge&) {
    throw errors::fixed_message("input artifact too large");
  }
  const crypto::Sha256Digest sum = digest.finish();
  // The count catches a body that ended early; the digest catches one of the right length with
  // other content.
  if (total != expected.size || codec::hex_digest(sum) != expected.sha256) {
    throw errors::fixed_message("input artifact integrity failed");
  }
  const int fd = file.fd();
  auto rewind = [fd] {
    // The error is picked up inside the lambda because errno belongs to the pool thread that ran
    // lseek.
    if (::lseek(fd, 0, SEEK_SET) < 0) throw errors::last_os_error();
  };
  co_await runtime::blocking(rewind);
}

}  // namespace

// Builds "v1/nodes/N/jobs/J/claims/C/input" or the same with "output" under the coordinator's
// address. The job and claim ids must be canonical UUIDs before they are joined in, so neither can
// add a path segment or a query.
boost::urls::url transfer_url(const config::WorkerConfig& config, const Claim& claim,
                              std::string_view direction) {
  if (!codec::is_canonical_uuid(claim.job_id) || !codec::is_canonical_uuid(claim.claim_id) ||
      (claim.kind != kPosterKind && claim.kind != kTranscodeKind)) {
    throw errors::fixed_message("invalid artifact claim");
  }
  const boost::urls::url base =
      security::coordinator_url(config.coordinator_url, config.allow_loopback_http);
  const std::string path = "v1/nodes/" + config.node_id + "/jobs/" + claim.job_id + "/claims/" +
                           claim.claim_id + "/" + std::string(direction);
  return security::resolve_url(base, path);
}

std::string response_header(const security::Head& head, std::string_view name) {
  // A header that is absent or repeated is refused here, so the dereference below has a value and
  // there is no choice between conflicting ones.
  if (head.count(name) != 1) throw errors::fixed_message("invalid artifact response headers");
  const std::string_view value = *head.header(name);
  for (const char c : value) {
    if (!header_char_valid(c)) throw errors::fixed_message("missing artifact response header");
  }
  return std::string(value);
}

// Collects the descriptor the coordinator announces in its headers. The media type is only copied;
// download_input judges it, with the other fields, by comparing against the claim's input.
ArtifactDescriptor response_descriptor(const security::Head& head) {
  ArtifactDescriptor descriptor;
  descriptor.id = response_header(head, "x-velnor-artifact-id");
  descriptor.size = parse_length(response_header(head, "content-length"));
  descriptor.sha256 = response_header(head, "x-velnor-sha256");
  descriptor.mime = response_header(head, "content-type");
  // Only an absent encoding or a single "identity" passes, because the length and digest describe
  // the bytes of the file itself, not a compressed form.
  const std::optional<std::string_view> encoding = head.header("content-encoding");
  if (!codec::is_canonical_uuid(descriptor.id) || !codec::is_hex_digest(descriptor.sha256) ||
      head.count("content-encoding") > 1 || (encoding && *encoding != "identity")) {
    throw errors::fixed_message("invalid artifact response");
  }
  return descriptor;
}

InputReservation InputReservation::reserve(std::uint64_t permits) {
  const std::lock_guard guard(budget_mutex);
  // Zero is refused because a reservation of zero permits is the empty one that signals failure.
  // Comparing with what is left, instead of adding first, cannot overflow: with 10 of 100 left, a
  // request for 11 fails and one for 10 succeeds.
  if (permits == 0 || permits > kInputBudget - budget_reserved) return {};
  budget_reserved += permits;
  return InputReservation(permits);
}

InputReservation::InputReservation(InputReservation&& other) noexcept
    : permits_(std::exchange(other.permits_, 0)) {}

InputReservation& InputReservation::operator=(InputReservation&& other) noexcept {
  if (this != &other) {
    // The permits held so far move into old, which returns them to the budget when this block
    // ends. Assigning an empty reservation is therefore the way to give permits back early.
    InputReservation old(std::move(*this));
    permits_ = std::exchange(other.permits_, 0);
  }
  return *this;
}

InputReservation::~InputReservation() {
  // A reservation that was moved from or never granted holds zero and leaves the budget and its
  // mutex alone.
  if (permits_ == 0) return;
  const std::lock_guard guard(budget_mutex);
  budget_reserved -= permits_;
}

std::uint64_t InputReservation::reserved() {
  const std::lock_guard guard(budget_mutex);
  return budget_reserved;
}

DownloadedInput::DownloadedInput(fs::path path, security::File file, ArtifactDescriptor descriptor,
                                 reader_writer::Hold hold, InputReservation reservation) noexcept
    : path_(std::move(path)),
      file_(std::move(file)),
      descriptor_(std::move(descriptor)),
      hold_(std::move(hold)),
      reservation_(std::move(reservation)) {}

// The source's path is emptied explicitly, since its destructor also calls release and would
// otherwise unlink the file that now belongs to this object.
DownloadedInput::DownloadedInput(DownloadedInput&& other) noexcept
    : path_(std::exchange(other.path_, {})),
      file_(std::move(other.file_)),
      descriptor_(std::move(other.descriptor_)),
      hold_(std::move(other.hold_)),
      reservation_(std::move(other.reservation_)) {}

DownloadedInput& DownloadedInput::operator=(DownloadedInput&& other) noexcept {
  if (this != &other) {
    // The file, hold and permits owned so far are given up before the new ones arrive; overwriting
    // the path first would leave the old file behind.
    release();
    path_ = std::exchange(other.path_, {});
    file_ = std::move(other.file_);
    descriptor_ = std::move(other.descriptor_);
    hold_ = std::move(other.hold_);
    reservation_ = std::move(other.reservation_);
  }
  return *this;
}

DownloadedInput::~DownloadedInput() { release(); }

// Can run more than once: the path is cleared after the unlink, so a later call removes nothing.
// The permits go back last, when the file no longer takes up the space they stood for.
void DownloadedInput::release() noexcept {
  file_.close();
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
  // The file goes before the hold, so the sweep never meets a file still in use.
  hold_.release();
  reservation_ = InputReservation();
}

ArtifactDescriptor input_descriptor(const Claim& claim,
                                    const video_request::VideoRequest& request) {
  try {
    const ArtifactDescriptor& input = request.input.get();
    // An input carries the id of its job, whereas upload_output requires an output to carry the id
    // of its claim.
    if (input.id == claim.job_id && input.size >= 1 && input.size <= kMaxInputBytes &&
        codec::is_hex_digest(input.sha256) &&
        coordinator::artifacts::mime_valid(input.mime, false)) {
      return input;
    }
  } catch (const std::exception&) {
    // Any unreadable input is the one refusal below.
  }
  throw errors::fixed_message("invalid input artifact descriptor");
}

asio::awaitable<DownloadedInput> download_input(const config::WorkerConfig& config,
                                                const security::Client& client,
                                                const std::string& token, const Claim& claim,
                                                const video_request::VideoRequest& request) {
  co_await runtime::blocking([&config] { return recover_worker(config); });
  const ArtifactDescriptor expected = input_descriptor(claim, request);
  // Permits are taken before the first wait for the spool, so a worker at its budget refuses at
  // once instead of queueing. From here on, any exception returns them through the destructor.
  InputReservation reservation = InputReservation::reserve(expected.size + kInputAllowance);
  if (!reservation) throw errors::fixed_message("worker artifact storage is busy");

  const fs::path spool = co_await runtime::blocking([&config] { return worker_spool(config); });
  const std::shared_ptr<reader_writer::Lock> lock = spool_activity(spool);
  // The shared hold lets downloads run side by side while keeping out an exclusive holder. It is
  // taken before usage is measured and travels with the result, so it covers the file for its
  // whole life.
  reader_writer::Hold hold = co_await lock->shared();
  const SpoolUsage usage = co_await runtime::blocking([&spool] { return spool_usage(spool); });
  // Demands room for two more entries and for the input with its allowance: at two below the entry
  // limit the download goes ahead, at one below it is refused.
  if (usage.entries + 2 > kSpoolEntryLimit ||
      usage.bytes + expected.size + kInputAllowance > kSpoolByteLimit) {
    throw errors::fixed_message("worker artifact storage is full");
  }
  const boost::urls::url url = transfer_url(config, claim, "input");

  security::Answer answer;
  // Only 503 and 429 are tried again, after waits of one, two, four times kFirstRetryWait and so
  // on. There are at most kDownloadRetries + 1 requests; when the last is still answered 503, it
  // fails like any other status outside 200 to 299. The request is rebuilt each round because
  // start consumes it.
  for (unsigned retries = 0;; ++retries) {
    security::Request request;
    request.method = "GET";
    request.url = url;
    request.headers.push_back({"Authorization", "Bearer " + token});
    request.time_limit = kTransferLimit;
    answer = co_await client.start(std::move(request));
    const unsigned status = answer.status();
    if ((status == 503 || status == 429) && retries < kDownloadRetries) {
      // Lets go of the refused answer before the wait rather than keeping it through the pause.
      answer = security::Answer();
      co_await runtime::wait_for(kFirstRetryWait * (1u << retries));
      continue;
    }
    if (status < 200 || status > 299) throw errors::fixed_message(kReceiptChanged);
    break;
  }
  const ArtifactDescriptor announced = response_descriptor(answer.head());
  // Compared before a file is created, so a changed id, size, digest or type costs no disk work.
  if (announced != expected) throw errors::fixed_message(kReceiptChanged);

  auto create = [&spool] { return security::create_temporary(spool, kInputPrefix); };
  security::TemporaryFile created = co_await runtime::blocking(create);
  SpoolTemporary temporary(std::move(created));
  // A handler may not contain co_await, so the exception is kept and the file is removed on the
  // blocking pool after the handler has ended. The destructor of temporary covers the path where
  // the coroutine is destroyed instead.
  std::exception_ptr failure;
  try {
    co_await receive_input(answer, expected, temporary.file());
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    auto discard = [&temporary] { temporary.discard(); };
    co_await runtime::blocking(discard);
    std::rethrow_exception(failure);
  }
  // From here the destructor of temporary removes nothing; the DownloadedInput built next is
  // responsible for the file.
  security::TemporaryFile received = temporary.take();
  co_return DownloadedInput(std::move(received.path), std::move(received.file), expected,
                            std::move(hold), std::move(reservation));
}

asio::awaitable<void> upload_output(const config::WorkerConfig& config, const Claim& claim,
                                    const fs::path& path, const ArtifactDescriptor& descriptor,
                                    const security::Client& client, const std::string& token) {
  if (descriptor.id != claim.claim_id || descriptor.size < 1 || descriptor.size > kMaxOutputBytes ||
      !codec::is_hex_digest(descriptor.sha256) ||
      (descriptor.mime != "video/mp4" && descriptor.mime != "image/jpeg")) {
    throw errors::fixed_message("invalid output artifact descriptor");
  }
  const security::File file = security::private_file(path);
  // The length sent comes from the descriptor, so a file that has since grown or shrunk is refused
  // before any request is made.
  if (file.size() != descriptor.size) throw errors::fixed_message("output artifact size changed");
  security::Request request;
  request.method = "PUT";
  request.url = transfer_url(config, claim, "output");
  request.headers = {{"Authorization", "Bearer " + token},
                     {"Content-Type", descriptor.mime},
                     {"Content-Length", std::to_string(descriptor.size)},
                     {"X-Velnor-SHA256", descriptor.sha256}};
  request.upload = security::UploadFile{file.fd(), descriptor.size};
  request.time_limit = kTransferLimit;
  security::Answer answer = co_await client.start(std::move(request));
  const unsigned status = answer.status();
  // A 4xx answer other than 429 ends the claim as Fenced, so 404 and 409 both do. A 429, a 5xx or
  // a redirect gives the ordinary error below. Nothing is retried here.
  if (status >= 400 && status <= 499 && status != 429) throw Fenced();
  if (status < 200 || status > 299)
    throw errors::fixed_message("output artifact upload unavailable");

  // Fixed once for the whole receipt, so a reply that trickles in cannot extend its time with each
  // piece.
  const security::Deadline deadline = std::chrono::steady_clock::now() + kPieceLimit;
  std::string body;
  std::array<char, 4096> piece;
  for (;;) {
    const std::size_t got = co_await answer.read_some(std::span<char>(piece), deadline);
    if (got == 0) break;
    body.append(piece.data(), got);
    if (body.size() > kMaxArtifactReceiptBytes)
      throw errors::fixed_message("artifact receipt too large");
  }
  const boost::json::value reply = json::value_from_tree(json::parse(body));
  // Both pointers look into reply, which must stay alive until stored has been decoded. A reply
  // that is not an object is treated like one without the key.
  const boost::json::object* object = reply.if_object();
  const boost::json::value* artifact =
      object == nullptr ? nullptr : object->if_contains("artifact");
  if (artifact == nullptr) throw errors::fixed_message("missing artifact receipt");
  const ArtifactDescriptor stored = json::from_value<ArtifactDescriptor>(*artifact);
  // A success status alone is not enough: the coordinator must repeat the very descriptor that was
  // sent.
  if (stored != descriptor) throw errors::fixed_message("output artifact receipt changed");
}

}  // namespace coordinator::artifacts::transfer
