/*
 * Plays one scripted exchange over a Unix stream socket on a background thread. The constructor
 * binds and listens before it starts that thread, so a helper can connect as soon as construction
 * returns. serve() fills connected_, first_ and rest_ without a lock; the join in finish() is what
 * lets the test read them, and answer() then decodes rest_.
 */
#include "support/desktop_peer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/errors.hpp"

namespace support {
namespace {

// Long enough for any helper step in a test; a helper that never connects ends the wait.
constexpr int kAcceptWaitMs = 60000;

// Loops because a stream read may return fewer bytes than asked for. End of stream or an error
// before `size` bytes gives false with `into` partly filled; a size of 0 gives true without
// reading.
bool read_exactly(int fd, char* into, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, into + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL makes a closed peer show up as an error here instead of a SIGPIPE that would
    // end the test process.
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// The bytes go through unsigned char because a plain char may be signed, and 0x80 would then widen
// with its high bits set. The bytes 00 00 01 02 give 258.
std::uint32_t length_of(const char* bytes) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes);
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
         std::uint32_t{b[3]};
}

}  // namespace

std::string frame(std::string_view payload) {
  const auto length = static_cast<std::uint32_t>(payload.size());
  std::string bytes = {static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                       static_cast<char>(length >> 8), static_cast<char>(length)};
  bytes.append(payload);
  return bytes;
}

DesktopPeer::DesktopPeer(const std::filesystem::path& socket, DesktopScript script) {
  if (::pipe2(stop_, O_CLOEXEC) != 0) throw errors::last_os_error();
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) throw errors::last_os_error();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket.c_str(), sizeof(address.sun_path) - 1);
  // bind() fails on a path that already exists.
  std::filesystem::remove(socket);
  if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    throw errors::last_os_error();
  }
  if (script.listen_as) {
    // The kernel keeps the listener's credentials as they were at listen(): a child that has
    // become the other account listens on the shared socket, and this process accepts.
    if (::chmod(socket.c_str(), 0777) != 0) throw errors::last_os_error();
    const pid_t child = ::fork();
    if (child < 0) throw errors::last_os_error();
    if (child == 0) {
      const uid_t uid = *script.listen_as;
      if (::setresuid(uid, uid, uid) != 0) ::_exit(1);
      ::_exit(::listen(listener_, 1) == 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      throw errors::Error("listen as another user");
  } else if (::listen(listener_, 1) != 0) {
    throw errors::last_os_error();
  }
  thread_ = std::thread([this, script = std::move(script)] { serve(script); });
}

DesktopPeer::~DesktopPeer() {
  finish();
  if (listener_ >= 0) ::close(listener_);
  ::close(stop_[0]);
  ::close(stop_[1]);
}

void DesktopPeer::finish() {
  // Makes a repeated call harmless: the destructor calls this again after a test has done so.
  if (!thread_.joinable()) return;
  // A connection already made is still served: it waits in the listener's queue.
  const char stop = 1;
  (void)!::write(stop_[1], &stop, 1);
  thread_.join();
}

void DesktopPeer::serve(DesktopScript script) {
  pollfd ready[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
  if (::poll(ready, 2, kAcceptWaitMs) < 1 || (ready[0].revents & POLLIN) == 0) return;
  const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (connection < 0) return;
  connected_ = true;
  char prefix[4];
  if (read_exactly(connection, prefix, sizeof(prefix))) {
    std::string payload(length_of(prefix), '\0');
    if (read_exactly(connection, payload.data(), payload.size())) first_ = std::move(payload);
  }
  // The script's frame goes out only after a whole first one; otherwise the connection is just
  // drained.
  if (first_ && script.second) write_all(connection, *script.second);
  // Half a close: the helper sees end of stream but can still write, and the loop below still
  // collects it.
  if (script.end_after_second) ::shutdown(connection, SHUT_WR);
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(connection, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest_.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(connection);
}

std::optional<std::string> DesktopPeer::answer() const {
  // The size test comes first because length_of reads four bytes. The bytes 00 00 00 02 'o' 'k'
  // make 6 - 4 == 2 and give "ok".
  if (rest_.size() < 4 || rest_.size() - 4 != length_of(rest_.data())) return std::nullopt;
  return rest_.substr(4);
}

}  // namespace support
