// The handlers of every module, plugged into the route table.
#include "coordinator/coordinator.hpp"
#include "coordinator/router.hpp"

namespace coordinator {

Router Coordinator::router() const {
  Router router(*this);
  // Each module that serves routes registers its handlers here.
  return router;
}

}  // namespace coordinator
