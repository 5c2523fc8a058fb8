// Memory that is overwritten with zeros before it goes back to the system: the one way buffers
// holding credentials (request and reply bodies, read buffers, parse trees) are released.
//
// Allocator<T> wipes each block it frees, unless it was made plain(): a container's memory then
// follows the choice made when the container was built, so a path that carries a credential only
// for some requests (one route of a server) chooses per request and the others pay nothing.
// String is a text over it; resource() is a boost::json memory resource over the same blocks, for
// parse trees; json_text() writes a record's JSON straight into a String. A reallocating container
// frees its earlier buffer through the allocator too, so no copy left behind by growth escapes the
// wipe. The codec's own trees (json::Node, plain std::strings) are read through Tree, which
// overwrites every key and text before the tree is freed, also when the text fails to parse part
// way. decode_into reads text straight into the caller's record, overwriting every text the reader
// lets go of on the way; decode_value_into decodes a parsed value through a Tree into the caller's
// record; both overwrite the record they were building when decoding fails. scrub() overwrites
// what a secret holds; Wipes is the one way to scrub secrets when a scope ends, however it ends.
//
// Thread-safety: allocators and the resource are stateless apart from their wiping choice and may
// be used from any thread. The free hook is for tests: install it before the work it watches.
#pragma once

#include <algorithm>
#include <array>
#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace wiping {

// Called with each wiped block just before it is freed, after it was overwritten: the blocks of
// Allocator and resource(), and the heap buffers of a Tree's texts, which the tree frees next.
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

// Overwrites with zeros what a secret holds now. A text is overwritten over its whole capacity:
// a short one lives inside its string object, where no allocator sees it, and a longer one may
// hold bytes past its end; its heap buffer then goes to the free hook, as one about to be freed.
// Bytes are overwritten over their capacity. A tree loses every key and text; an optional its
// value; a list, a map and a record (described with BOOST_DESCRIBE_STRUCT) every text and byte
// buffer they hold, at any depth. Numbers, flags and other leaf types hold no secret and stay.
// Scrub a secret only when it is done with: just before it is freed, or at the end of its scope.
void scrub(std::string& text) noexcept;
void scrub(String& text) noexcept;
void scrub_bytes(void* data, std::size_t size) noexcept;
void scrub(std::vector<std::uint8_t>& bytes) noexcept;
void scrub(std::vector<std::byte>& bytes) noexcept;
void scrub(json::Node& tree) noexcept;
void scrub(json::RawValue& value) noexcept;
void scrub(json::ValueText& value) noexcept;
void scrub(boost::json::value& value) noexcept;
template <std::size_t N>
void scrub(std::array<std::uint8_t, N>& bytes) noexcept {
  scrub_bytes(bytes.data(), N);
}
template <class T>
void scrub(std::optional<T>& value) noexcept;
template <class T>
void scrub(std::vector<T>& list) noexcept;
template <class T>
void scrub(std::map<std::string, T>& map) noexcept;
template <class T>
requires json::detail::Record<T>
void scrub(T& record) noexcept;
template <class T>
requires json::detail::HoldsNoSecret<T>
void scrub(T&) noexcept {}

template <class T>
void scrub(std::optional<T>& value) noexcept {
  if (value) scrub(*value);
}

template <class T>
void scrub(std::vector<T>& list) noexcept {
  for (T& element : list) scrub(element);
}

template <class T>
void scrub(std::map<std::string, T>& map) noexcept {
  // Keys are const inside the map: they are names, never secrets.
  for (auto& [key, value] : map) scrub(value);
}

template <class T>
requires json::detail::Record<T>
void scrub(T& record) noexcept {
  using Fields = boost::describe::describe_members<T, boost::describe::mod_public>;
  boost::mp11::mp_for_each<Fields>([&](auto field) { scrub(record.*field.pointer); });
}

// Scrubs secrets when the scope ends, whichever way it ends: each one handed to it, as scrub()
// does, with whatever it holds at that moment (so a text may still grow or be replaced before).
// The secrets must outlive it: declare them before it.
class Wipes {
 public:
  Wipes() = default;
  template <class First, class... Rest>
  explicit Wipes(First& first, Rest&... rest) {
    entries_.reserve(1 + sizeof...(Rest));
    add(first);
    (add(rest), ...);
  }
  Wipes(const Wipes&) = delete;
  Wipes& operator=(const Wipes&) = delete;
  ~Wipes();

  template <class T>
  void add(T& secret) {
    entries_.push_back({&secret, [](void* held) noexcept { scrub(*static_cast<T*>(held)); }});
  }

 private:
  struct Entry {
    void* secret;
    void (*scrub)(void*) noexcept;
  };
  std::vector<Entry> entries_;
};

// A codec tree that is scrubbed when it is destroyed, for texts that carry credentials. It is built
// where it stays: a moved tree would leave its short texts behind in the object it left.
class Tree {
 public:
  // json::parse's tree of `text`; fails as json::parse does, after scrubbing what it had read.
  explicit Tree(std::string_view text, const json::ParseOptions& options = {});
  // json::tree_from_value's tree of `value`.
  explicit Tree(const boost::json::value& value);
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;
  ~Tree() { scrub(node_); }

  const json::Node& node() const noexcept { return node_; }

 private:
  json::Node node_;
};

// Decodes JSON text as json::from_text<T> does (same rules, same errors and positions) into
// `record`, the caller's own object (fresh: default-constructed), so that what is decoded stays
// where the caller keeps it and no copy is left behind by a move. A failure scrubs the record
// before it is reported; on success, secrets in the record are the caller's to wipe (Wipes).
// `options` are the reader's (their discard function is this one's own).
template <class T>
void decode_into(std::string_view text, T& record, json::ParseOptions options = {}) {
  try {
    // Every text the reader lets go of before it is done is overwritten first.
    options.discard = [](std::string& text) { scrub(text); };
    json::decode_text(text, record, options);
  } catch (...) {
    scrub(record);
    throw;
  }
}

// decode_into, returning the record. Whether the returned record is the one decoded into is up to
// the compiler: where a credential must not be copied, call decode_into.
template <class T>
T from_text(std::string_view text) {
  T record{};
  decode_into(text, record);
  return record;
}

// Decodes a parsed JSON value as json::from_value<T> does (same rules, same errors) into
// `record`, the caller's own fresh object, through a Tree that is scrubbed when it goes.
template <class T>
void decode_value_into(const boost::json::value& value, T& record) {
  try {
    const Tree tree(value);
    json::detail::decode(tree.node(), record);
  } catch (const json::DecodeError& error) {
    scrub(record);
    json::detail::rethrow_without_position(error);
  } catch (...) {
    scrub(record);
    throw;
  }
}

// decode_value_into, returning the record; where a credential must not be copied, call
// decode_value_into.
template <class T>
T from_value(const boost::json::value& value) {
  T record{};
  decode_value_into(value, record);
  return record;
}

// JSON text read as json::from_text<boost::json::value> reads it (same rules, same errors), through
// a Tree, the value's memory taken from resource().
boost::json::value json_value(std::string_view text);

// An upper bound of the length of json::write_value's output for `value`.
std::size_t value_text_bound(const boost::json::value& value);

// An upper bound of the length of json::append_text's output for `value`, so that a writer can
// size its buffer up front and never reallocate. Strings, numbers, booleans, enumerations,
// optionals, vectors, records, texts kept as JSON and JSON values are counted.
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
  } else if constexpr (std::is_same_v<T, json::RawValue> || std::is_same_v<T, json::ValueText>) {
    return std::max<std::size_t>(value.text.size(), 4);
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    return value_text_bound(value);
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
