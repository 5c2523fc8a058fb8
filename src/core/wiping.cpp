#include "core/wiping.hpp"

#include <openssl/crypto.h>

#include <atomic>
#include <boost/json/array.hpp>
#include <boost/json/memory_resource.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <cstdint>

namespace wiping {
namespace {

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

// A tree of the codec as a value whose memory comes from resource(). Trees read from text hold
// neither captured nor foreign nodes.
boost::json::value value_of(const json::Node& node) {
  const boost::json::storage_ptr storage = resource();
  switch (node.kind) {
    case json::Kind::null:
    case json::Kind::foreign:
      break;
    case json::Kind::boolean:
      return boost::json::value(node.boolean, storage);
    case json::Kind::integer:
      if (!node.negative) return boost::json::value(node.magnitude, storage);
      return boost::json::value(static_cast<std::int64_t>(~node.magnitude + 1), storage);
    case json::Kind::floating:
      return boost::json::value(node.floating, storage);
    case json::Kind::string:
      return boost::json::value(boost::json::string(node.text, storage));
    case json::Kind::array: {
      boost::json::array array(storage);
      array.reserve(node.elements.size());
      for (const json::Node& element : node.elements) array.push_back(value_of(element));
      return boost::json::value(std::move(array));
    }
    case json::Kind::object: {
      boost::json::object object(storage);
      // A repeated key keeps its last value, as the codec's own conversion does.
      for (const json::Member& member : node.members) object[member.key] = value_of(*member.value);
      return boost::json::value(std::move(object));
    }
  }
  return boost::json::value(nullptr, storage);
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
    if (FreeHook hook = free_hook.load()) hook(block, size);
  }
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
  OPENSSL_cleanse(text.data(), text.size());
  std::string().swap(text);
  return out;
}

boost::json::storage_ptr resource() noexcept {
  static Resource shared;
  return boost::json::storage_ptr(&shared);
}

boost::json::value json_value(std::string_view text) {
  json::Node tree;
  try {
    tree = json::parse(text);
  } catch (const json::DecodeError& error) {
    json::detail::rethrow_with_position(error);
  }
  return value_of(tree);
}

}  // namespace wiping
