// Text that holds a credential (a connection string with its password) while it is in memory.
//
// The bytes live in one buffer allocated at its final size, so no reallocation leaves a copy
// behind, and they are overwritten with zero bytes when the Text is destroyed. A Text is owned by
// one thread at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/security.hpp"

namespace credential_text {

class Text {
 public:
  Text() = default;
  // Takes over `text` (an opened envelope, say); the string's buffer is wiped with the Text.
  explicit Text(std::string&& text);
  Text(Text&& other) noexcept
      : data_(std::move(other.data_)), size_(std::exchange(other.size_, 0)) {}
  Text& operator=(Text&&) = delete;
  Text(const Text&) = delete;
  Text& operator=(const Text&) = delete;
  ~Text();

  // Reads from the file's current position to its end, at most `limit` bytes. Throws the read's
  // OsError; the bytes read so far are wiped first.
  static Text read(const security::File& file, std::size_t limit);

  std::string_view view() const noexcept { return {data_.data(), size_}; }

 private:
  std::vector<char> data_;
  std::size_t size_ = 0;
};

}  // namespace credential_text
