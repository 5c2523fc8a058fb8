// Peer credentials of Unix-domain sockets.
#include "platform/socket_peer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Owns one descriptor and closes it on scope exit, so a failed ASSERT leaks nothing. Any negative
// value means there is nothing to close. Keep a single owner for each number, since a copy would
// close it twice.
struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

TEST(SocketPeer, ConnectedUnixSocketsTellTheirPeersAccount) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  Descriptor one{pair[0]};
  Descriptor two{pair[1]};
  // This process made both ends, so the peer of either one is its own effective user.
  EXPECT_EQ(socket_peer::peer_uid(one.fd), ::geteuid());
  EXPECT_EQ(socket_peer::peer_uid(two.fd), ::geteuid());
}

TEST(SocketPeer, OtherDescriptorsTellNothing) {
  Descriptor unconnected{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  ASSERT_GE(unconnected.fd, 0);
  EXPECT_FALSE(socket_peer::peer_uid(unconnected.fd));

  Descriptor tcp{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  ASSERT_GE(tcp.fd, 0);
  EXPECT_FALSE(socket_peer::peer_uid(tcp.fd));

  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  Descriptor read_end{pipe_ends[0]};
  Descriptor write_end{pipe_ends[1]};
  // A pipe is no socket, and -1 is no descriptor at all.
  EXPECT_FALSE(socket_peer::peer_uid(read_end.fd));
  EXPECT_FALSE(socket_peer::peer_uid(-1));
}

}  // namespace
