// The top of the coordinator: how the state is opened and which handler serves each route. The
// one module of the folder that includes the modules of every route; nothing below it includes
// it, and the state (coordinator.hpp) includes none of them.
//
// Coordinator::open stays a member of the state (declared in coordinator.hpp) but is defined here,
// since its steps reach the modules of the tables it prepares. The route table is a free function
// over the state (formerly the state's member coordinator::Coordinator::router). Both are called
// once at start-up, before any request; the router they build may then serve any number of
// threads at once.
#pragma once

namespace coordinator {

class Coordinator;
class Router;

// coordinator::Coordinator::router: the HTTP router of every route, with `state` attached.
Router router(const Coordinator& state);

}  // namespace coordinator
