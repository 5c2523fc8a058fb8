#include "core/wiping.hpp"

#include <openssl/crypto.h>

#include <atomic>
#include <boost/json/memory_resource.hpp>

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
  return json::value_from_tree(tree, resource());
}

}  // namespace wiping
