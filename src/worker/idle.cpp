/*
 * Suspends its caller on a timer set to the clock's last time point, looping in case a wait ends
 * normally.
 */
#include "worker/idle.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace worker {

boost::asio::awaitable<void> idle() {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                  boost::asio::steady_timer::time_point::max());
  for (;;) co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace worker
