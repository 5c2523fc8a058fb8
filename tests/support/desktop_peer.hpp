// The desktop application's side of the node control helper's socket, for tests: listens on the
// Unix socket, takes one connection, reads the helper's first frame, sends a scripted second frame
// (or nothing), and reads whatever follows until the helper closes its sending side.
//
// The listener can be made to run as another account (its peer credentials then name that
// account) by handing the listen() call to a child process that changes its user first.
//
// A DesktopPeer serves on a thread of its own from construction; the results are read after
// finish(), which the test calls once the helper has ended. Not thread-safe otherwise; one per
// test.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

namespace support {

struct DesktopScript {
  // The raw bytes of the second frame (length prefix included); none to stay silent until the
  // helper gives up.
  std::optional<std::string> second;
  // The user the listener runs as; none for the test's own.
  std::optional<std::uint32_t> listen_as;
  // Ends the sending side after the second frame, as a peer that went away would.
  bool end_after_second = false;
};

// A frame as the helper's protocol writes it: the 4-byte big-endian length, then `payload`.
std::string frame(std::string_view payload);

class DesktopPeer {
 public:
  DesktopPeer(const std::filesystem::path& socket, DesktopScript script);
  DesktopPeer(const DesktopPeer&) = delete;
  DesktopPeer& operator=(const DesktopPeer&) = delete;
  ~DesktopPeer();

  // Stops waiting for a connection that has not come, and waits until one that came has ended.
  void finish();

  // Whether a connection came; the first frame's payload (none when it did not come whole); the
  // bytes after it, as received.
  bool connected() const { return connected_; }
  const std::optional<std::string>& first() const { return first_; }
  const std::string& rest() const { return rest_; }
  // The payload of the last frame, when `rest` holds exactly one whole frame.
  std::optional<std::string> answer() const;

 private:
  void serve(DesktopScript script);

  int listener_ = -1;
  int stop_[2] = {-1, -1};  // a pipe: a byte ends the wait for a connection
  std::thread thread_;
  bool connected_ = false;
  std::optional<std::string> first_;
  std::string rest_;
};

}  // namespace support
