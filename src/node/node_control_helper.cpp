#include "node/node_control_helper.hpp"

#include "core/codec.hpp"
#include "core/errors.hpp"

namespace node_control_helper {

boost::asio::awaitable<int> run(std::string request_id) {
  // The only failure reported with its own text; every later one is the single fixed error.
  const codec::Uuid id = codec::parse_uuid(request_id);
  (void)id;
  throw errors::fixed_message("fixed node control helper could not complete");
  co_return 0;
}

}  // namespace node_control_helper
