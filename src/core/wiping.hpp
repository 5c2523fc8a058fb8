// Memory that is overwritten with zeros before it goes back to the system: the one way buffers
// holding credentials (request and reply bodies, read buffers, parse trees) are released.
//
// Allocator<T> wipes each block it frees, unless it was made plain(): a container's memory then
// follows the choice made when the container was built, so a path that carries a credential only
// for some requests (one route of a server) chooses per request and the others pay nothing.
// String is a text over it; resource() is a boost::json memory resource over the same blocks, for
// parse trees; json_text() writes a record's JSON straight into a String. A reallocating container
// frees its earlier buffer through the allocator too, so no copy left behind by growth escapes the
// wipe.
//
// Thread-safety: allocators and the resource are stateless apart from their wiping choice and may
// be used from any thread. The free hook is for tests: install it before the work it watches.
#pragma once

#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/json.hpp"

namespace wiping {

// Called with each wiped block just before it is freed, after it was overwritten.
using FreeHook = void (*)(const void* block, std::size_t size);

// Installs `hook` (null removes it) and returns the previous one. For tests only.
FreeHook set_free_hook(FreeHook hook) noexcept;

// A block of `size` bytes aligned to `alignment`.
void* allocate(std::size_t size, std::size_t alignment);
// Frees a block from allocate(), overwriting it with zeros first when `wipe` is set.
void release(void* block, std::size_t size, std::size_t alignment, bool wipe) noexcept;

template <class T>
class Allocator {
 public:
  using value_type = T;
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_copy_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;
  using is_always_equal = std::false_type;

  // Wipes every block it frees.
  Allocator() noexcept = default;
  template <class U>
  Allocator(const Allocator<U>& other) noexcept : wipes_(other.wipes()) {}  // NOLINT

  // An allocator that frees without wiping, for content that holds nothing secret.
  static Allocator plain() noexcept {
    Allocator allocator;
    allocator.wipes_ = false;
    return allocator;
  }

  T* allocate(std::size_t count) {
    if (count > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(wiping::allocate(count * sizeof(T), alignof(T)));
  }
  void deallocate(T* block, std::size_t count) noexcept {
    wiping::release(block, count * sizeof(T), alignof(T), wipes_);
  }

  bool wipes() const noexcept { return wipes_; }

  // Only allocators that make the same choice share memory: a container handed memory of the
  // other kind first frees its own with its own choice.
  template <class U>
  friend bool operator==(const Allocator& a, const Allocator<U>& b) noexcept {
    return a.wipes() == b.wipes();
  }

 private:
  bool wipes_ = true;
};

// A text whose allocated buffer is wiped when freed. A text of at most 15 bytes lives inside the
// object itself, where no allocator sees it: hold whole texts (a body, a record's JSON), never a
// short secret alone.
using String = std::basic_string<char, std::char_traits<char>, Allocator<char>>;

// Frees the buffer of `text` now, through its allocator; `text` is left empty.
void discard(String& text) noexcept;

// A String that wipes, holding a copy of `text`.
String copy(std::string_view text);

// Takes over a text written into a std::string (the JSON writers write only there): copies it into
// a String and wipes the whole capacity of `text` before its buffer is freed. Write it into a
// buffer reserved large enough up front, so that no growth left an earlier copy behind.
String adopt(std::string&& text);

// A boost::json storage whose blocks are wiped before they are freed. The resource lives as long
// as the program.
boost::json::storage_ptr resource() noexcept;

// JSON text read as json::from_text<boost::json::value> reads it (same rules, same errors), the
// value's memory taken from resource(). The codec's intermediate json::Node tree is not allocator
// aware: its strings are freed unwiped.
boost::json::value json_value(std::string_view text);

// An upper bound of the length of json::append_text's output for `value`, so that a writer can
// size its buffer up front and never reallocate. Strings, numbers, booleans, enumerations,
// optionals, vectors and records are counted.
template <class T>
std::size_t text_bound(const T& value) {
  // Every byte of a string may be written as a six-character escape.
  constexpr auto string_bound = [](std::string_view text) { return 2 + 6 * text.size(); };
  if constexpr (json::detail::is_optional<T>::value) {
    return value ? text_bound(*value) : 4;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return 32;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return string_bound(value);
  } else if constexpr (json::detail::WireEnum<T>) {
    return string_bound(json::enum_text(value));
  } else if constexpr (json::detail::is_vector<T>::value) {
    std::size_t bound = 2;
    for (const auto& element : value) bound += 1 + text_bound(element);
    return bound;
  } else if constexpr (json::detail::Record<T>) {
    using Fields = boost::describe::describe_members<T, boost::describe::mod_public>;
    std::size_t bound = 2;
    boost::mp11::mp_for_each<Fields>([&](auto field) {
      bound += 2 + string_bound(field.name) + text_bound(value.*field.pointer);
    });
    return bound;
  } else {
    static_assert(sizeof(T) == 0, "type has no text bound");
  }
}

// The compact JSON text of a record that holds a credential, between `lead` and `tail`, as a
// String. It is written once into a buffer of text_bound's size, which adopt() wipes.
template <class T>
String json_text(const T& value, std::string_view lead = {}, std::string_view tail = {}) {
  std::string out;
  out.reserve(lead.size() + text_bound(value) + tail.size());
  out += lead;
  json::append_text(out, value);
  out += tail;
  return adopt(std::move(out));
}

}  // namespace wiping
