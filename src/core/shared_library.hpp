// Client libraries opened when an operation first needs them instead of at start: most processes
// never talk to a database, and the libraries they would map (with everything those pull in) cost
// resident memory for nothing.
//
// A library is opened with every symbol bound at once and none offered to later libraries, and is
// never closed. Its functions are called through a table of pointers: a struct with one member per
// function, declared from the library's own header with VELNOR_SHARED_LIBRARY_MEMBER and filled by
// a constructor from a Library with VELNOR_SHARED_LIBRARY_RESOLVE, so the list of functions is
// written once (an X-macro) and each pointer has the type the header gives.
//
// Functions<Table>::get() may be called from any thread: the first caller loads, the others wait
// for it, and a failed load is tried again by the next caller. Tables live as long as the process:
// a process-wide Functions is made with new and never destroyed, since threads that outlive static
// destruction (a blocking pool closing a connection) may still call through it.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.hpp"

// One member of a table of functions: a pointer typed from the function's declaration.
#define VELNOR_SHARED_LIBRARY_MEMBER(function) decltype(&::function) function = nullptr;
// Fills that member from `library` (a shared_library::Library in scope).
#define VELNOR_SHARED_LIBRARY_RESOLVE(function) \
  function = library.function_named<decltype(&::function)>(#function);

namespace shared_library {

// A library that cannot be opened or lacks a function: "<library> cannot be loaded", with the
// dynamic loader's own message as the cause.
class LoadError : public errors::Error {
 public:
  LoadError(std::string_view library, std::string_view reason);
};

// An open library; copies name the same one.
class Library {
 public:
  // Opens `name` as the dynamic loader finds it ("libpq.so.5"). Throws LoadError.
  static Library open(const std::string& name);

  // The function called `symbol`, as a pointer of type F. Throws LoadError.
  template <class F>
  F function_named(const char* symbol) const {
    return reinterpret_cast<F>(address(symbol));
  }

  const std::string& name() const { return name_; }

 private:
  Library(void* handle, std::string name) : handle_(handle), name_(std::move(name)) {}
  void* address(const char* symbol) const;

  void* handle_;
  std::string name_;
};

namespace detail {
// The stand-in that a live Substitution names for `library`, if any.
std::optional<std::string> stand_in(const std::string& library);
// How many Substitutions are alive; zero outside tests.
extern std::atomic<int> live_substitutions;
}  // namespace detail

// For tests: while it lives, tables of `library` are loaded from `stand_in` instead (a library
// that does not exist, to see how an operation answers when its library is missing).
class Substitution {
 public:
  Substitution(std::string library, std::string stand_in);
  Substitution(const Substitution&) = delete;
  Substitution& operator=(const Substitution&) = delete;
  ~Substitution();

 private:
  std::string library_;
};

// The table of one library's functions, loaded on first use. Table is constructible from a
// Library (resolving every member, throwing LoadError for a missing one).
template <class Table>
class Functions {
 public:
  // `library` is the name the dynamic loader looks up.
  explicit Functions(std::string library) : library_(std::move(library)) {}
  Functions(const Functions&) = delete;
  Functions& operator=(const Functions&) = delete;

  // The table; throws LoadError when the library or one of its functions cannot be loaded.
  const Table& get() {
    if (detail::live_substitutions.load(std::memory_order_acquire) == 0) {
      if (const Table* table = usual_.load(std::memory_order_acquire)) return *table;
    }
    return load();
  }

 private:
  const Table& load() {
    const std::lock_guard lock(mutex_);
    const std::string name = detail::stand_in(library_).value_or(library_);
    auto found = loaded_.find(name);
    if (found == loaded_.end()) found = loaded_.try_emplace(name, Library::open(name)).first;
    if (name == library_) usual_.store(&found->second, std::memory_order_release);
    return found->second;
  }

  const std::string library_;
  std::mutex mutex_;
  // By the name loaded from; never erased, so references handed out stay valid.
  std::map<std::string, const Table> loaded_;
  // The table of `library_` itself once loaded: the path that takes no lock.
  std::atomic<const Table*> usual_{nullptr};
};

}  // namespace shared_library
