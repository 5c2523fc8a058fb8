// Who is at the other end of a connected Unix-domain socket, as the kernel tells it.
//
// The home platform answers with getpeereid; the Linux form reads SO_PEERCRED, which holds the
// credentials the peer had when it called connect() or listen(), so a peer cannot change them
// afterwards. Stateless; any thread may call these on a descriptor it holds.
#pragma once

#include <cstdint>
#include <optional>

namespace socket_peer {

// The effective user id of the process at the other end of the connected Unix-domain socket
// `fd`, or nullopt when the kernel cannot tell (not a Unix-domain socket, not connected, or any
// other failure).
std::optional<std::uint32_t> peer_uid(int fd);

}  // namespace socket_peer
