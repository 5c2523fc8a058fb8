// BSON documents for tests: an owning libbson document built in place, and raw bytes for
// documents that no builder would produce.
#pragma once

#include <bson/bson.h>

#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

namespace support {

// An empty BSON document that tests fill with libbson's BSON_APPEND_* calls on get().
class BsonDocument {
 public:
  BsonDocument() : document_(bson_new()) {}
  // Takes ownership of a document made by bson_new().
  explicit BsonDocument(bson_t* adopted) : document_(adopted) {}
  ~BsonDocument() { bson_destroy(document_); }
  BsonDocument(const BsonDocument&) = delete;
  BsonDocument& operator=(const BsonDocument&) = delete;

  bson_t* get() { return document_; }
  // The document's bytes, valid until the next change.
  std::span<const std::uint8_t> bytes() const { return {bson_get_data(document_), document_->len}; }

 private:
  bson_t* document_;
};

// A document framed around `elements`: the little-endian total length first, the closing zero last.
inline std::vector<std::uint8_t> framed_document(std::initializer_list<std::uint8_t> elements) {
  const std::uint32_t length = static_cast<std::uint32_t>(elements.size() + 5);
  // Filled by appends: g++ 12 warns falsely about an insert into a vector made from a braced list.
  std::vector<std::uint8_t> out;
  out.reserve(length);
  for (int shift = 0; shift < 32; shift += 8) {
    out.push_back(static_cast<std::uint8_t>(length >> shift));
  }
  out.insert(out.end(), elements.begin(), elements.end());
  out.push_back(0);
  return out;
}

}  // namespace support
