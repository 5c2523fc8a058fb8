/*
 * Resolves libbson's functions by name into one shared table.
 */
#include "core/bson_library.hpp"

namespace bson_library {

Libbson::Libbson(const shared_library::Library& library) {
  VELNOR_LIBBSON_FUNCTIONS(VELNOR_SHARED_LIBRARY_RESOLVE);
}

const Libbson& functions() {
  // Never deleted, so the table outlasts static destruction.
  static auto& table = *new shared_library::Functions<Libbson>(kLibrary);
  return table.get();
}

}  // namespace bson_library
