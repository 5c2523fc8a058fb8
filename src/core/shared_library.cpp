/*
 * Wraps dlopen and dlsym so that a failure becomes a LoadError carrying the loader's message. It
 * also keeps one mutex-guarded, process-wide list of replacement library names, which
 * Functions::load consults through stand_in. While a Substitution lives, the atomic count steers
 * Functions::get off its lock-free path.
 */
#include "core/shared_library.hpp"

#include <dlfcn.h>

#include <utility>
#include <vector>

namespace shared_library {
namespace {

// The loader's message about the call that just failed on this thread.
std::string loader_message() {
  // dlerror clears its message as it returns it, so a second call would yield null.
  const char* text = ::dlerror();
  return text != nullptr ? text : "unknown loader error";
}

struct Substitutions {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> pairs;  // library, stand-in; latest last
};

Substitutions& substitutions() {
  static Substitutions instance;
  return instance;
}

}  // namespace

LoadError::LoadError(std::string_view library, std::string_view reason)
    : errors::Error(std::string(library) + " cannot be loaded",
                    std::make_exception_ptr(errors::Error(std::string(reason)))) {}

Library Library::open(const std::string& name) {
  // RTLD_LOCAL: the library's symbols stay its own and never stand in for anyone else's.
  void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) throw LoadError(name, loader_message());
  return Library(handle, name);
}

// The first dlerror call discards any older message, so the one reported belongs to this lookup.
void* Library::address(const char* symbol) const {
  ::dlerror();
  void* found = ::dlsym(handle_, symbol);
  if (found == nullptr) throw LoadError(name_, loader_message());
  return found;
}

namespace detail {

std::atomic<int> live_substitutions{0};

std::optional<std::string> stand_in(const std::string& library) {
  Substitutions& all = substitutions();
  const std::lock_guard lock(all.mutex);
  // Latest first, so an inner substitution of a library hides an outer one.
  for (auto it = all.pairs.rbegin(); it != all.pairs.rend(); ++it) {
    if (it->first == library) return it->second;
  }
  return std::nullopt;
}

}  // namespace detail

Substitution::Substitution(std::string library, std::string stand_in) : library_(library) {
  Substitutions& all = substitutions();
  const std::lock_guard lock(all.mutex);
  all.pairs.emplace_back(std::move(library), std::move(stand_in));
  // Raised only once the pair is stored; if emplace_back throws, the count stays unchanged.
  detail::live_substitutions.fetch_add(1, std::memory_order_release);
}

Substitution::~Substitution() {
  Substitutions& all = substitutions();
  const std::lock_guard lock(all.mutex);
  for (auto it = all.pairs.rbegin(); it != all.pairs.rend(); ++it) {
    if (it->first == library_) {
      // base() lies one element further on: with `it` at index 1, it.base() is index 2 and
      // std::next(it).base() is index 1.
      all.pairs.erase(std::next(it).base());
      break;
    }
  }
  detail::live_substitutions.fetch_sub(1, std::memory_order_release);
}

}  // namespace shared_library
