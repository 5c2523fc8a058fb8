/*
 * Overwrites memory that held secrets and hands it back to the heap. Blocks from allocate() return
 * through release(), which zeroes them when asked, shows them to the free hook and then deletes
 * them; the JSON memory resource uses this same pair. Plain strings have no such allocator, so the
 * scrub() overloads zero them in place, walking trees recursively down to their texts. Tree and
 * json_value() build on both parts: a parse fills a scrubbed tree, and the resulting value takes
 * its memory from the wiping resource.
 */
#include "core/wiping.hpp"

#include <openssl/crypto.h>

#include <atomic>
#include <boost/json/memory_resource.hpp>
#include <functional>

namespace wiping {
namespace {

// Atomic because blocks may be freed on one thread while another swaps the hook. Readers load it
// once and call that copy, so a removal between test and call cannot leave them calling null.
std::atomic<FreeHook> free_hook{nullptr};

bool over_aligned(std::size_t alignment) { return alignment > __STDCPP_DEFAULT_NEW_ALIGNMENT__; }

class Resource final : public boost::json::memory_resource {
  void* do_allocate(std::size_t size, std::size_t alignment) override {
    return wiping::allocate(size, alignment);
  }
  void do_deallocate(void* block, std::size_t size, std::size_t alignment) override {
    wiping::release(block, size, alignment, true);
  }
  bool do_is_equal(const memory_resource& other) const noexcept override { return this == &other; }
};

// The bytes a text owns: its characters up to its capacity and the terminator's place.
std::size_t owned_bytes(const std::string& text) { return text.capacity() + 1; }

// True when the text's characters live in a buffer of their own rather than inside the object.
bool on_heap(const std::string& text) {
  const auto* object = reinterpret_cast<const char*>(&text);
  // The two addresses may belong to unrelated objects, where the built-in < promises no order but
  // std::less does. For a 32-byte object at 1000, data at 1016 is inside and data at 5000 is on
  // the heap.
  const std::less<const char*> before;
  return before(text.data(), object) || !before(text.data(), object + sizeof text);
}

void scrub_text(std::string& text) noexcept {
  OPENSSL_cleanse(text.data(), owned_bytes(text));
  if (!on_heap(text)) return;
  if (FreeHook hook = free_hook.load()) hook(text.data(), owned_bytes(text));
}

}  // namespace

FreeHook set_free_hook(FreeHook hook) noexcept { return free_hook.exchange(hook); }

void* allocate(std::size_t size, std::size_t alignment) {
  if (over_aligned(alignment)) return ::operator new(size, std::align_val_t(alignment));
  return ::operator new(size);
}

void release(void* block, std::size_t size, std::size_t alignment, bool wipe) noexcept {
  if (block == nullptr) return;
  if (wipe) {
    if (size != 0) OPENSSL_cleanse(block, size);
    // Runs after the overwrite and before the delete, so the hook reads zeros from memory that is
    // still allocated.
    if (FreeHook hook = free_hook.load()) hook(block, size);
  }
  // Must be the same test as in allocate(): a block from the aligned operator new may only go to
  // the aligned delete.
  if (over_aligned(alignment)) {
    ::operator delete(block, size, std::align_val_t(alignment));
  } else {
    ::operator delete(block, size);
  }
}

void discard(String& text) noexcept {
  // Moved out and destroyed here, so the buffer goes back through the text's own allocator.
  const String gone = std::move(text);
}

String copy(std::string_view text) { return String(text); }

String adopt(std::string&& text) {
  String out(text);
  // The whole capacity: a writer that shortened its text may have left bytes past its end.
  text.resize(text.capacity());
  // Growing to the capacity never reallocates, so this is still the buffer that was written: with
  // 40 characters in a capacity of 100, all 100 bytes are zeroed.
  OPENSSL_cleanse(text.data(), text.size());
  // The temporary takes the zeroed buffer and frees it at the end of this statement.
  std::string().swap(text);
  return out;
}

boost::json::storage_ptr resource() noexcept {
  static Resource shared;
  return boost::json::storage_ptr(&shared);
}

void scrub(std::string& text) noexcept { scrub_text(text); }

void scrub_bytes(void* data, std::size_t size) noexcept {
  if (size != 0) OPENSSL_cleanse(data, size);
}

void scrub(String& text) noexcept { OPENSSL_cleanse(text.data(), text.capacity() + 1); }

void scrub(std::vector<std::uint8_t>& bytes) noexcept {
  // Capacity rather than size, since a shrunken vector keeps its old bytes past the end.
  if (bytes.capacity() != 0) OPENSSL_cleanse(bytes.data(), bytes.capacity());
}

void scrub(std::vector<std::byte>& bytes) noexcept {
  if (bytes.capacity() != 0) OPENSSL_cleanse(bytes.data(), bytes.capacity());
}

void scrub(json::RawValue& value) noexcept { scrub_text(value.text); }
void scrub(json::ValueText& value) noexcept { scrub_text(value.text); }

void scrub(boost::json::value& value) noexcept {
  switch (value.kind()) {
    case boost::json::kind::string: {
      boost::json::string& text = value.get_string();
      OPENSSL_cleanse(text.data(), text.capacity());
      break;
    }
    case boost::json::kind::array:
      for (boost::json::value& element : value.get_array()) scrub(element);
      break;
    case boost::json::kind::object:
      for (auto& member : value.get_object()) scrub(member.value());
      break;
    default:
      break;
  }
}

void scrub(json::Node& tree) noexcept {
  scrub_text(tree.text);
  for (json::Member& member : tree.members) {
    scrub_text(member.key);
    if (member.value) scrub(*member.value);
  }
  for (json::Node& element : tree.elements) scrub(element);
}

Tree::Tree(std::string_view text, const json::ParseOptions& options) {
  json::ParseOptions scrubbing = options;
  scrubbing.discard = &scrub_text;
  try {
    json::parse_into(node_, text, scrubbing);
  } catch (...) {
    // A constructor that throws never gets its destructor run, so the partly filled tree is
    // scrubbed here.
    scrub(node_);
    throw;
  }
}

Tree::Tree(const boost::json::value& value) {
  try {
    json::tree_from_value_into(node_, value);
  } catch (...) {
    scrub(node_);
    throw;
  }
}

boost::json::value json_value(std::string_view text) {
  try {
    const Tree tree(text);
    return json::value_from_tree(tree.node(), resource());
  } catch (const json::DecodeError& error) {
    json::detail::rethrow_with_position(error);
  }
}

std::size_t value_text_bound(const boost::json::value& value) {
  // Every byte of a string may be written as a six-character escape; a number takes at most 32.
  switch (value.kind()) {
    case boost::json::kind::string:
      return 2 + 6 * value.get_string().size();
    case boost::json::kind::array: {
      std::size_t bound = 2;
      for (const boost::json::value& element : value.get_array()) {
        bound += 1 + value_text_bound(element);
      }
      return bound;
    }
    case boost::json::kind::object: {
      std::size_t bound = 2;
      for (const auto& member : value.get_object()) {
        // Two quotes, a colon and a comma surround each key: {"a":"b"} gives 2 + (2 + 2 + 6 + 8) =
        // 20.
        bound += 2 + 2 + 6 * member.key().size() + value_text_bound(member.value());
      }
      return bound;
    }
    default:
      return 32;
  }
}

Wipes::~Wipes() {
  for (const Entry& entry : entries_) entry.scrub(entry.secret);
}

}  // namespace wiping
