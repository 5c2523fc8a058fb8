/*
 * Treats every permit as one message in the channel: taking it is a send, giving it back a
 * receive, and a non-null owner_ means a message is still to be taken out.
 */
#include "core/async_permits.hpp"

#include <boost/asio/use_awaitable.hpp>

namespace async_permits {

Permit& Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    // Without this, overwriting owner_ would leave the old permit's message in the buffer for
    // good.
    release();
    owner_ = std::exchange(other.owner_, nullptr);
  }
  return *this;
}

void Permit::release() noexcept {
  // Clearing owner_ first makes a second release do nothing.
  if (Permits* owner = std::exchange(owner_, nullptr)) owner->give_back();
}

Permits::Permits(std::size_t count) : channel_(runtime::channel_executor(), count) {}

boost::asio::awaitable<Permit> Permits::acquire() {
  co_await channel_.async_send(boost::system::error_code{}, boost::asio::use_awaitable);
  co_return Permit(this);
}

Permit Permits::try_acquire() {
  if (!channel_.try_send(boost::system::error_code{})) return Permit();
  return Permit(this);
}

void Permits::give_back() noexcept {
  // Taking one message out of the buffer lets the oldest waiting send in.
  channel_.try_receive([](boost::system::error_code) {});
}

}  // namespace async_permits
