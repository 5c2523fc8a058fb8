#include "coordinator/artifact_transfer.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "coordinator/api_error.hpp"
#include "coordinator/store.hpp"
#include "coordinator/upkeep.hpp"
#include "core/codec.hpp"
#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "core/security.hpp"
#include "core/sqlite.hpp"

namespace coordinator::artifacts {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using SteadyTime = std::chrono::steady_clock::time_point;
// Pieces of a download on their way from the file to the client.
using Chunks = asio::experimental::concurrent_channel<void(error_code, std::string)>;

// Pieces of a download, and how many may wait for the client.
constexpr std::size_t kDownloadChunk = 65536;
constexpr std::size_t kQueuedChunks = 2;
// The most one kernel copy of a download is asked to move; the socket usually takes less.
constexpr std::uint64_t kKernelCopy = 4 * 1024 * 1024;

constexpr std::string_view kInsert =
    "INSERT INTO artifact_files VALUES(?1,?2,?3,?4,?5,?6,?7,?8,'uploading',?9,?10)";
constexpr std::string_view kPublish =
    "UPDATE artifact_files SET state='ready',upload_id='',expires=?1 WHERE direction=?2 AND "
    "id=?3";
constexpr std::string_view kJobArtifacts =
    "SELECT direction,id FROM artifact_files WHERE job_id=?1";
constexpr std::string_view kDropRow = "DELETE FROM artifact_files WHERE direction=?1 AND id=?2";

bool visible_ascii(std::string_view value) {
  return std::all_of(value.begin(), value.end(),
                     [](char c) { return c == '\t' || (c >= ' ' && c <= '~'); });
}

std::optional<std::uint64_t> decimal(std::string_view text) {
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (failure != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

Response artifact_answer(const ArtifactDescriptor& descriptor) {
  boost::json::object answer;
  answer["artifact"] = json::to_value(descriptor);
  return Response::json(200, boost::json::serialize(answer));
}

// The stored file of an artifact, opened as a private file of this account and of `size` bytes;
// 503 otherwise.
security::File open_stored(const Coordinator& state, std::string_view direction,
                           std::string_view id, std::uint64_t size) {
  try {
    security::File file = security::private_file(state.files().path(direction, id));
    if (file.size() != size) throw refused(503);
    return file;
  } catch (const ApiError&) {
    throw;
  } catch (const errors::Error&) {
    throw refused_by_cause(503);
  }
}

// A stored row is the artifact an upload declares, finished.
bool same_artifact(const Row& stored, const Upload& upload) {
  return stored.descriptor == upload.declared && stored.job_id == upload.job_id &&
         stored.claim_id == upload.claim_id && stored.node_id == upload.node_id &&
         (stored.state == "ready" || stored.state == "committed");
}

// --- upload receiver ---

enum class Mode { kStore, kVerify };

// Admission, under the database lock in one transaction: the sweep, the claim or job, the row of
// the artifact; a new artifact gets its 'uploading' row owned by `upload_id`.
Mode admit(const Coordinator& state, const Upload& upload, const std::string& upload_id) {
  return state.write([&](sqlite::Database& db) {
    const std::int64_t now = state.clock().now_unix();
    try {
      state.files().cleanup(db, now);
    } catch (const errors::Error&) {
      throw refused_by_cause(503);
    }
    if (upload.direction == "output") {
      live_claim(state, db, upload.node_id, upload.job_id, upload.claim_id);
    } else if (store::job_exists(db, upload.job_id) &&
               !row(db, "input", upload.job_id, now).has_value()) {
      // A submitted job keeps the input it was submitted with.
      throw refused(409);
    }
    if (std::optional<Row> stored = row(db, upload.direction, upload.id, now)) {
      if (!same_artifact(*stored, upload)) throw refused(409);
      open_stored(state, upload.direction, upload.id, upload.declared.size);
      return Mode::kVerify;
    }
    require_room(db, upload.declared.size);
    db.execute(kInsert, upload.direction, upload.id, upload.job_id, upload.claim_id, upload.node_id,
               static_cast<std::int64_t>(upload.declared.size), upload.declared.sha256,
               upload.declared.mime, upload_id, now + kRowLifetime);
    return Mode::kStore;
  });
}

// The temporary file of an upload in store mode, removed unless it reached its final name.
struct Temporary {
  std::optional<security::TemporaryFile> file;

  Temporary() = default;
  Temporary(const Temporary&) = delete;
  Temporary& operator=(const Temporary&) = delete;
  ~Temporary() { discard(); }

  void discard() {
    if (file) ::unlink(file->path.c_str());
    file.reset();
  }
};

// Publication of a stored upload, under the database lock in one transaction: the claim again,
// the row still this upload's, the file under its final name (never over another), the directory
// flushed, the row 'ready'.
void publish_stored(const Coordinator& state, const Upload& upload, UploadTicket& ticket,
                    Temporary& temporary) {
  state.write([&](sqlite::Database& db) {
    const std::int64_t now = state.clock().now_unix();
    if (upload.direction == "output") {
      live_claim(state, db, upload.node_id, upload.job_id, upload.claim_id);
    }
    const std::optional<std::string> owner =
        store::active_upload_id(db, upload.direction, upload.id, now);
    if (!owner || *owner != ticket.upload_id()) throw refused(409);
    try {
      const std::filesystem::path target = state.files().path(upload.direction, upload.id);
      security::TemporaryFile file = std::move(*temporary.file);
      temporary.file.reset();
      // The file was flushed before the lock was taken.
      security::rename_flushed(std::move(file), target, false);
      ticket.set_persisted();
      security::sync_directory(state.files().directory());
    } catch (const errors::Error&) {
      throw refused_by_cause(503);
    }
    db.execute(kPublish, now + kRowLifetime, upload.direction, upload.id);
  });
  // The group's COMMIT is on disk once write() returns.
  ticket.set_committed();
}

// Publication of a verified repeat: the stored artifact must still be the one declared.
void confirm_verified(const Coordinator& state, const Upload& upload) {
  state.db([&](sqlite::Database& db) {
    const std::int64_t now = state.clock().now_unix();
    if (upload.direction == "output") {
      live_claim(state, db, upload.node_id, upload.job_id, upload.claim_id);
    }
    const std::optional<Row> stored = row(db, upload.direction, upload.id, now);
    if (!stored || !same_artifact(*stored, upload)) throw refused(409);
    open_stored(state, upload.direction, upload.id, upload.declared.size);
  });
}

// The next piece of the body, waiting at most until `until` (and never longer than the store's
// step limit): 408 when nothing came in time, 400 when the body broke.
asio::awaitable<std::size_t> next_piece(const Coordinator& state, BodyReader& body,
                                        std::span<std::byte> buffer, SteadyTime deadline,
                                        std::chrono::milliseconds step) {
  const SteadyTime now = state.clock().now_steady();
  if (now >= deadline) throw refused(408);
  const auto wait = std::min<std::chrono::steady_clock::duration>(step, deadline - now);
  const asio::any_io_executor strand = co_await asio::this_coro::executor;
  runtime::Raced<std::size_t, void> raced =
      co_await runtime::race(strand, body.read_some(buffer), runtime::wait_for(wait));
  if (raced.first.value) co_return *raced.first.value;
  if (!raced.first_won()) throw refused(408);
  try {
    std::rethrow_exception(raced.first.error);
  } catch (const BodyError&) {
    throw refused_by_cause(400);
  }
}

}  // namespace

namespace {

// How often, in bytes written, the kernel is asked to start writing an upload's file back, so
// that little is left for the full flush before publication.
constexpr std::uint64_t kWritebackStride = 4 * 1024 * 1024;

// The two blocks of one upload, in one anonymous mapping so that the pages go back to the system
// with the upload instead of staying with the allocator.
class Blocks {
 public:
  Blocks() {
    void* mapped = ::mmap(nullptr, 2 * kUploadBuffer, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw refused(503);
    data_ = static_cast<std::byte*>(mapped);
  }
  Blocks(const Blocks&) = delete;
  Blocks& operator=(const Blocks&) = delete;
  ~Blocks() { ::munmap(data_, 2 * kUploadBuffer); }

  std::span<std::byte> block(unsigned index) const {
    return {data_ + index * kUploadBuffer, kUploadBuffer};
  }

 private:
  std::byte* data_ = nullptr;
};

// What the blocking pool does with the bytes of an upload: hashes them and, in store mode, writes
// them to the temporary file through a duplicate of its descriptor. Shared with the job that
// works on a block, so that a receiver that is abandoned meanwhile never pulls the blocks or the
// descriptor from under it. One job at a time touches it.
struct Sink {
  Blocks blocks;
  crypto::Sha256 digest;
  security::File file;  // not open in verify-only mode
  std::uint64_t written = 0;
  std::uint64_t writeback_from = 0;  // where the range not yet handed to writeback begins
};

// Writes all of `bytes` at the end of the file; a write that fails or accepts nothing is 503.
void append(Sink& sink, std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    const ssize_t done =
        ::pwrite(sink.file.fd(), bytes.data(), bytes.size(), static_cast<off_t>(sink.written));
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) throw refused(503);
    sink.written += static_cast<std::uint64_t>(done);
    bytes = bytes.subspan(static_cast<std::size_t>(done));
  }
  if (sink.written - sink.writeback_from >= kWritebackStride) {
    // Only a head start for the flush, which reports any failure of this writeback itself.
    ::sync_file_range(sink.file.fd(), static_cast<off_t>(sink.writeback_from),
                      static_cast<off_t>(sink.written - sink.writeback_from),
                      SYNC_FILE_RANGE_WRITE);
    sink.writeback_from = sink.written;
  }
}

// Hashes the first `size` bytes of block `index` and, in store mode, appends them to the file;
// on the blocking pool.
asio::awaitable<void> absorb(std::shared_ptr<Sink> sink, unsigned index, std::size_t size) {
  auto work = [sink, index, size] {
    const std::span<const std::byte> bytes = sink->blocks.block(index).first(size);
    sink->digest.update(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (sink->file) append(*sink, bytes);
  };
  co_await runtime::blocking(std::move(work));
}

// What one fill of a block brought: how many bytes, and whether the body ended.
struct Filled {
  std::size_t size = 0;
  bool ended = false;
};

// Fills `block` from the body until it is full or the body ends; `room` is how many more bytes
// the declared size allows. A piece that would go beyond it fails with 400 before it is used.
asio::awaitable<Filled> fill(const Coordinator& state, BodyReader& body, std::span<std::byte> block,
                             std::uint64_t room, SteadyTime deadline,
                             std::chrono::milliseconds step) {
  Filled filled;
  while (filled.size < block.size()) {
    const std::size_t got =
        co_await next_piece(state, body, block.subspan(filled.size), deadline, step);
    if (got == 0) {
      filled.ended = true;
      break;
    }
    if (got > room - filled.size) throw refused(400);
    filled.size += got;
  }
  co_return filled;
}

// Fills block `index` while the other block's `pending` bytes are absorbed on the blocking pool.
// A failure of the absorbing comes first, as it would have had the block been absorbed before the
// next read began: it stops the fill at once and is rethrown. Otherwise a failure of the fill is
// rethrown once the absorbing has ended.
asio::awaitable<Filled> fill_while_absorbing(const Coordinator& state, BodyReader& body,
                                             std::shared_ptr<Sink> sink, unsigned index,
                                             std::size_t pending, std::uint64_t room,
                                             SteadyTime deadline, std::chrono::milliseconds step) {
  auto absorbed = std::make_shared<std::exception_ptr>();
  auto absorb_and_keep = [](std::shared_ptr<Sink> sink, unsigned index, std::size_t size,
                            std::shared_ptr<std::exception_ptr> kept) -> asio::awaitable<void> {
    try {
      co_await absorb(std::move(sink), index, size);
    } catch (...) {
      // A cancelled fill cannot cancel the pool's work: whatever ends here ended on its own.
      *kept = std::current_exception();
      throw;
    }
  };
  const asio::any_io_executor strand = co_await asio::this_coro::executor;
  asio::awaitable<Filled> filling =
      fill(state, body, sink->blocks.block(index), room, deadline, step);
  asio::awaitable<void> absorbing = absorb_and_keep(sink, 1 - index, pending, absorbed);
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(strand, std::move(filling), asio::deferred),
      asio::co_spawn(strand, std::move(absorbing), asio::deferred));
  auto outcome =
      co_await group.async_wait(asio::experimental::wait_for_one_error(), asio::use_awaitable);
  if (*absorbed) std::rethrow_exception(*absorbed);
  if (std::get<1>(outcome)) std::rethrow_exception(std::get<1>(outcome));
  if (std::get<3>(outcome)) std::rethrow_exception(std::get<3>(outcome));
  co_return std::get<2>(outcome);
}

// Receives the body of an admitted upload and publishes it; `deadline` ends the whole transfer.
// The next block of the body is read while the last one is hashed and written on the blocking
// pool, so the connection, the hashing and the disk work at once.
asio::awaitable<void> stream_and_publish(const Coordinator& state, const Upload& upload, Mode mode,
                                         UploadTicket& ticket, Temporary& temporary,
                                         BodyReader& body, SteadyTime deadline,
                                         std::chrono::milliseconds step) {
  auto sink = std::make_shared<Sink>();
  if (mode == Mode::kStore) {
    auto create = [&state, &temporary, &sink] {
      try {
        temporary.file = security::create_temporary(state.files().directory(), ".upload-");
        const int copy = ::fcntl(temporary.file->file.fd(), F_DUPFD_CLOEXEC, 0);
        if (copy < 0) throw errors::last_os_error();
        sink->file = security::File(copy);
      } catch (const errors::Error&) {
        throw refused_by_cause(503);
      }
    };
    co_await runtime::blocking(create);
  }

  const std::uint64_t declared = upload.declared.size;
  std::uint64_t received = 0;
  unsigned index = 0;       // the block the next fill goes into
  std::size_t pending = 0;  // bytes of the other block not yet absorbed
  for (;;) {
    Filled filled;
    if (pending == 0) {
      filled = co_await fill(state, body, sink->blocks.block(index), declared - received, deadline,
                             step);
    } else {
      filled = co_await fill_while_absorbing(state, body, sink, index, pending, declared - received,
                                             deadline, step);
    }
    received += filled.size;
    pending = filled.size;
    index = 1 - index;
    if (filled.ended) break;
  }
  if (pending > 0) co_await absorb(sink, 1 - index, pending);
  if (received != declared) throw refused(400);
  if (codec::hex_digest(sink->digest.finish()) != upload.declared.sha256) throw refused(400);

  if (mode == Mode::kStore) {
    auto flush = [sink] {
      try {
        security::sync_file(sink->file);
      } catch (const errors::Error&) {
        throw refused_by_cause(503);
      }
    };
    co_await runtime::blocking(std::move(flush));
    auto publish = [&state, &upload, &ticket, &temporary] {
      publish_stored(state, upload, ticket, temporary);
    };
    co_await runtime::blocking(publish);
  } else {
    auto confirm = [&state, &upload] { confirm_verified(state, upload); };
    co_await runtime::blocking(confirm);
  }
}

}  // namespace

asio::awaitable<Response> receive_upload(const Coordinator& state, Upload upload,
                                         BodyReader& body) {
  const TransferLimits limits = state.files().limits();
  const SteadyTime deadline = state.clock().now_steady() + limits.whole;
  // Admission, before a byte of the body is read.
  std::optional<TransferSlot> slot = state.files().try_transfer(upload.direction == "input");
  if (!slot) throw refused(429);
  const std::string upload_id = codec::new_uuid_v4();
  auto admission = [&state, &upload, &upload_id] { return admit(state, upload, upload_id); };
  const Mode mode = co_await runtime::blocking(admission);
  auto ticket = std::make_unique<UploadTicket>(state, upload.direction, upload.id, upload_id);
  if (mode == Mode::kVerify) ticket->set_committed();
  Temporary temporary;

  std::exception_ptr failure;
  try {
    co_await stream_and_publish(state, upload, mode, *ticket, temporary, body, deadline,
                                limits.step);
  } catch (...) {
    failure = std::current_exception();
  }
  // Nothing of a failed upload stays, and the answer waits for the clean-up: the ticket takes the
  // database lock, on the blocking pool.
  auto clean_up = [&ticket, &temporary] {
    temporary.discard();
    ticket.reset();
  };
  co_await runtime::blocking(clean_up);
  if (failure) std::rethrow_exception(failure);
  co_return artifact_answer(upload.declared);
}

// --- download streaming ---

namespace {

// Reads the next piece of the file from its current position; empty at its end.
std::string read_piece(const security::File& file) {
  std::string piece(kDownloadChunk, '\0');
  for (;;) {
    const ssize_t got = ::read(file.fd(), piece.data(), piece.size());
    if (got >= 0) {
      piece.resize(static_cast<std::size_t>(got));
      return piece;
    }
    if (errno != EINTR) throw errors::last_os_error();
  }
}

// Copies the file into the channel piece by piece, at most kQueuedChunks ahead of the client,
// and ends the channel with an empty piece once the file has been read whole. It stops where it
// is when the whole-transfer limit passes at `deadline`, a read fails or takes longer than a
// step, or the client takes no piece within a step or went away; the channel is then closed
// without its end, so the answer ends short. The slot goes back when the task ends, however it
// ends.
asio::awaitable<void> stream_file(std::shared_ptr<Chunks> channel, Coordinator state,
                                  std::shared_ptr<security::File> file, TransferSlot slot,
                                  TransferLimits limits, SteadyTime deadline) {
  const asio::any_io_executor strand = co_await asio::this_coro::executor;
  bool finished = false;
  try {
    while (!finished) {
      SteadyTime now = state.clock().now_steady();
      if (now >= deadline) break;
      auto read = [file] { return read_piece(*file); };
      asio::awaitable<std::string> reading = runtime::blocking(std::move(read));
      std::optional<runtime::Outcome<std::string>> got = co_await runtime::within(
          std::min<std::chrono::steady_clock::duration>(limits.step, deadline - now),
          std::move(reading));
      if (!got || got->error) break;
      std::string piece = std::move(*got->value);
      finished = piece.empty();

      now = state.clock().now_steady();
      if (now >= deadline) break;
      const auto wait = std::min<std::chrono::steady_clock::duration>(limits.step, deadline - now);
      runtime::Raced<void, void> sent = co_await runtime::race(
          strand, channel->async_send(error_code(), std::move(piece), asio::use_awaitable),
          runtime::wait_for(wait));
      if (sent.first.error) {
        finished = false;
        break;
      }
    }
  } catch (...) {
    finished = false;
  }
  if (!finished) channel->close();
}

// How the kernel's copy of a download ended.
enum class Copied { kWhole, kDeclined };

// The answer body of a download. It goes by the kernel's copy from the file to the socket when
// the server offers one and both allow it; otherwise a streaming task hands it over in pieces.
// Either way the slot goes back when the copy ends, however it ends, and the copy stops where it
// is when the whole-transfer limit passes, or the client takes nothing for a step.
class ChannelBody final : public BodySource {
 public:
  ChannelBody(Coordinator state, security::File file, TransferSlot slot, std::uint64_t size)
      : state_(std::move(state)),
        file_(std::make_shared<security::File>(std::move(file))),
        size_(size) {
    slot_.emplace(std::move(slot));
  }
  ChannelBody(const ChannelBody&) = delete;
  ChannelBody& operator=(const ChannelBody&) = delete;
  ~ChannelBody() override {
    if (!channel_) return;
    // A task waiting for room learns that nobody reads any more.
    channel_->cancel();
    channel_->close();
  }

  std::uint64_t size() const override { return size_; }

  void start(asio::any_io_executor executor) override {
    if (executor_) return;
    executor_ = std::move(executor);
    limits_ = state_.files().limits();
    deadline_ = state_.clock().now_steady() + limits_.whole;
  }

  asio::awaitable<bool> send_to(BodySink& sink) override {
    if (!executor_ || channel_ || !slot_) co_return false;
    std::exception_ptr stopped;
    Copied copied = Copied::kDeclined;
    try {
      copied = co_await copy_whole(sink);
    } catch (...) {
      stopped = std::current_exception();
    }
    if (copied == Copied::kDeclined && !stopped) co_return false;
    file_.reset();
    slot_.reset();
    if (stopped) std::rethrow_exception(stopped);
    co_return true;
  }

  asio::awaitable<std::optional<std::string>> next() override {
    if (!channel_) stream_pieces();
    if (!channel_) throw errors::fixed_message("download not started");
    auto [failure, piece] = co_await channel_->async_receive(asio::as_tuple(asio::use_awaitable));
    if (failure) throw errors::fixed_message("download stopped");
    if (piece.empty()) co_return std::nullopt;
    co_return std::move(piece);
  }

 private:
  // Has the kernel copy the file to the socket, as much as the socket takes at a time, then waits
  // for room. Declines when the first copy finds this file or socket unfit, before a byte went.
  // Each copy runs on the blocking pool, where a read from the disk keeps no I/O thread waiting,
  // and is bounded like a read of a piece.
  asio::awaitable<Copied> copy_whole(BodySink& sink) {
    std::shared_ptr<KernelCopy> copier;
    try {
      copier = sink.kernel_copy();
    } catch (const errors::OsError&) {
      // No descriptor to spare for the copy: the pieces need none.
      co_return Copied::kDeclined;
    }
    std::uint64_t offset = 0;
    while (offset < size_) {
      SteadyTime now = state_.clock().now_steady();
      if (now >= deadline_) throw errors::fixed_message("download stopped");
      const auto count = static_cast<std::size_t>(std::min(size_ - offset, kKernelCopy));
      auto copy = [copier, file = file_, offset, count]() mutable {
        const std::optional<std::size_t> moved = copier->copy(file->fd(), offset, count);
        return std::pair(moved, offset);
      };
      using Copy = std::pair<std::optional<std::size_t>, std::uint64_t>;
      asio::awaitable<Copy> copying = runtime::blocking(std::move(copy));
      std::optional<runtime::Outcome<Copy>> copied = co_await runtime::within(
          std::min<std::chrono::steady_clock::duration>(limits_.step, deadline_ - now),
          std::move(copying));
      if (!copied) throw errors::fixed_message("download stopped");
      std::optional<std::size_t> moved;
      try {
        std::tie(moved, offset) = copied->take();
      } catch (const errors::OsError& error) {
        const bool unfit = offset == 0 && (error.code() == EINVAL || error.code() == ENOSYS);
        if (!unfit) throw;
        co_return Copied::kDeclined;
      }
      // The file shrank after its size was checked: the announced length cannot be reached.
      if (moved && *moved == 0) throw errors::fixed_message("download file ended early");
      if (moved) continue;
      now = state_.clock().now_steady();
      if (now >= deadline_) throw errors::fixed_message("download stopped");
      const auto wait =
          std::min<std::chrono::steady_clock::duration>(limits_.step, deadline_ - now);
      const bool room = co_await sink.writable(wait);
      if (!room) throw errors::fixed_message("download stopped");
    }
    co_return Copied::kWhole;
  }

  // Starts the streaming task that hands the file over in pieces.
  void stream_pieces() {
    if (!executor_ || !slot_) return;
    channel_ = std::make_shared<Chunks>(executor_, kQueuedChunks);
    std::shared_ptr<security::File> file = std::move(file_);
    TransferSlot slot(std::move(*slot_));
    slot_.reset();
    asio::co_spawn(
        asio::make_strand(executor_),
        stream_file(channel_, state_, std::move(file), std::move(slot), limits_, deadline_),
        asio::detached);
  }

  Coordinator state_;
  std::shared_ptr<security::File> file_;  // until the copy ends or the streaming task takes it
  std::optional<TransferSlot> slot_;      // likewise
  std::uint64_t size_;
  asio::any_io_executor executor_;  // set by start()
  TransferLimits limits_;
  SteadyTime deadline_;
  std::shared_ptr<Chunks> channel_;
};

}  // namespace

Response download_response(const Coordinator& state, std::string_view direction,
                           std::string_view id, const ArtifactDescriptor& descriptor,
                           TransferSlot slot) {
  security::File file = open_stored(state, direction, id, descriptor.size);
  if (!visible_ascii(descriptor.mime) || !visible_ascii(descriptor.sha256) || !visible_ascii(id)) {
    throw refused(503);
  }
  Response response = Response::empty(200);
  response.headers.add("content-type", descriptor.mime);
  response.headers.add("content-length", std::to_string(descriptor.size));
  response.headers.add("x-velnor-sha256", descriptor.sha256);
  response.headers.add("x-velnor-artifact-id", std::string(id));
  response.headers.add("cache-control", "no-store");
  response.headers.add("x-content-type-options", "nosniff");
  response.stream =
      std::make_shared<ChannelBody>(state, std::move(file), std::move(slot), descriptor.size);
  return response;
}

// --- headers ---

std::string header_text(const Headers& headers, std::string_view name) {
  const std::string* value = headers.find(name);
  if (value == nullptr || headers.count(name) != 1 || !visible_ascii(*value)) throw refused(400);
  return *value;
}

ArtifactDescriptor metadata(const Headers& headers, std::string_view id, bool output) {
  const std::optional<std::uint64_t> size = decimal(header_text(headers, "content-length"));
  const std::uint64_t largest = output ? kMaxOutputBytes : kMaxInputBytes;
  if (!size || *size < 1 || *size > largest) throw refused(400);
  std::string sha256 = header_text(headers, "x-velnor-sha256");
  if (!codec::is_hex_digest(sha256)) throw refused(400);
  std::string mime = header_text(headers, "content-type");
  if (!mime_valid(mime, output)) throw refused(400);
  if (headers.count("content-encoding") != 0 &&
      header_text(headers, "content-encoding") != "identity") {
    throw refused(400);
  }
  if (!canonical_uuid(id)) throw refused(400);
  return ArtifactDescriptor{std::string(id), *size, std::move(sha256), std::move(mime)};
}

bool job_unfinished(const std::optional<std::string>& status) {
  return status && *status != "failed" && *status != "completed";
}

// --- routes ---

asio::awaitable<Response> put_input(const Coordinator& state, const std::string& job,
                                    const Headers& headers, BodyReader& body) {
  Coordinator::auth(headers, state.producer_token());
  ArtifactDescriptor declared = metadata(headers, job, false);
  Upload upload{"input", job, job, "", "", std::move(declared)};
  co_return co_await receive_upload(state, std::move(upload), body);
}

asio::awaitable<Response> put_claim_output(const Coordinator& state, const std::string& node,
                                           const std::string& job, const std::string& claim,
                                           const Headers& headers, BodyReader& body) {
  state.auth_node(headers, node);
  ArtifactDescriptor declared = metadata(headers, claim, true);
  Upload upload{"output", claim, job, node, claim, std::move(declared)};
  co_return co_await receive_upload(state, std::move(upload), body);
}

Response get_output(const Coordinator& state, const std::string& job, const Headers& headers) {
  Coordinator::auth(headers, state.producer_token());
  if (!canonical_uuid(job)) throw refused(400);
  std::optional<TransferSlot> slot = state.files().try_transfer(true);
  if (!slot) throw refused(429);
  const Row stored = state.db([&](sqlite::Database& db) {
    const std::optional<std::optional<std::string>> claim = store::completed_job_claim(db, job);
    if (!claim || !*claim) throw refused(409);
    std::optional<Row> found = row(db, "output", **claim, state.clock().now_unix());
    if (!found) throw refused(410);
    if (found->state != "committed" || found->job_id != job) throw refused(409);
    return std::move(*found);
  });
  return download_response(state, "output", stored.descriptor.id, stored.descriptor,
                           std::move(*slot));
}

Response get_claim_input(const Coordinator& state, const std::string& node, const std::string& job,
                         const std::string& claim, const Headers& headers) {
  state.auth_node(headers, node);
  std::optional<TransferSlot> slot = state.files().try_transfer(false);
  if (!slot) throw refused(429);
  const Row stored = state.db([&](sqlite::Database& db) {
    live_claim(state, db, node, job, claim);
    std::optional<Row> found = row(db, "input", job, state.clock().now_unix());
    if (!found) throw refused(410);
    if (found->state != "ready") throw refused(409);
    return std::move(*found);
  });
  return download_response(state, "input", job, stored.descriptor, std::move(*slot));
}

Response delete_artifacts(const Coordinator& state, const std::string& job,
                          const Headers& headers) {
  Coordinator::auth(headers, state.producer_token());
  if (!canonical_uuid(job)) throw refused(400);
  state.db([&](sqlite::Database& db) {
    reap(state, db);
    if (job_unfinished(store::job_status(db, job))) throw refused(409);
    // Every row is read before anything changes; each goes file first, then row, one by one, so
    // that a repeated request finishes what a failed one left.
    const auto stored = db.prepare(kJobArtifacts).rows<std::string, std::string>(job);
    for (const auto& [direction, id] : stored) {
      try {
        const std::filesystem::path file = state.files().path(direction, id);
        if (::unlink(file.c_str()) != 0 && errno != ENOENT) throw errors::last_os_error();
      } catch (const errors::Error&) {
        throw refused_by_cause(503);
      }
      db.execute(kDropRow, direction, id);
    }
  });
  return Response::json(200, R"({"deleted":true})");
}

}  // namespace coordinator::artifacts
