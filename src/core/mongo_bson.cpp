/*
 * Converts between Document trees and BSON bytes, and to JSON text, through the libbson functions
 * that bson_library resolves. Writing walks the tree with append_document, append_array and
 * append_value calling one another, each adding to one library-owned buffer that is copied out at
 * the end. Reading goes the other way: decode checks the whole input, then read_document and
 * read_value recurse with iterators and copy out what they find. The helpers keep no state between
 * calls, and failures to encode or decode surface as fixed-message exceptions.
 */
#include "core/mongo_bson.hpp"

#include "core/bson_library.hpp"
#include "core/errors.hpp"

namespace mongo_bson {

namespace {

using bson_library::Libbson;

// An owned bson_t (a unique_ptr would drop the type's alignment attribute, with a warning).
class OwnedBson {
 public:
  explicit OwnedBson(const Libbson& bson) : bson_(bson), b_(bson.bson_new()) {}
  // A copy would hold the same pointer and destroy it a second time.
  OwnedBson(const OwnedBson&) = delete;
  OwnedBson& operator=(const OwnedBson&) = delete;
  ~OwnedBson() { bson_.bson_destroy(b_); }
  bson_t* get() const { return b_; }
  bson_t* operator->() const { return b_; }

 private:
  const Libbson& bson_;
  bson_t* b_;
};

[[noreturn]] void refuse_encoding() {
  throw errors::fixed_message("BSON document cannot be encoded");
}

void append_value(const Libbson& bson, bson_t* out, std::string_view key, const Value& value);

void append_document(const Libbson& bson, bson_t* out, const Document& document) {
  for (const Field& field : document.fields()) append_value(bson, out, field.key, field.value);
}

void append_array(const Libbson& bson, bson_t* out, const Array& array) {
  // Array keys are the decimal indexes; bson_uint32_to_string gives them without allocating.
  char buffer[16];
  // An array of two values is written under the keys "0" and "1". The largest index, 4294967295,
  // needs ten digits and a terminator, so it fits the buffer.
  for (std::uint32_t i = 0; i < array.size(); ++i) {
    const char* key = nullptr;
    const std::size_t length = bson.bson_uint32_to_string(i, &key, buffer, sizeof buffer);
    append_value(bson, out, std::string_view(key, length), array[i]);
  }
}

// Writes one field, recursing for nested documents and arrays. A false result from the library, at
// whatever depth, ends the whole encoding with an exception, so no caller receives partial bytes.
void append_value(const Libbson& bson, bson_t* out, std::string_view key, const Value& value) {
  // BSON stores a key as a NUL-terminated string, so a NUL inside it would end the key early for a
  // reader.
  if (key.find('\0') != std::string_view::npos) refuse_encoding();
  const char* k = key.data();
  // The length goes along with the pointer because a string_view need not be NUL-terminated.
  const int n = static_cast<int>(key.size());
  bool ok = std::visit(
      [&](const auto& v) -> bool {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Null>) {
          return bson.bson_append_null(out, k, n);
        } else if constexpr (std::is_same_v<T, bool>) {
          return bson.bson_append_bool(out, k, n, v);
        } else if constexpr (std::is_same_v<T, std::int32_t>) {
          return bson.bson_append_int32(out, k, n, v);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return bson.bson_append_int64(out, k, n, v);
        } else if constexpr (std::is_same_v<T, double>) {
          return bson.bson_append_double(out, k, n, v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          // The explicit length keeps NUL bytes inside a string value, which BSON allows, unlike
          // in a key.
          return bson.bson_append_utf8(out, k, n, v.data(), static_cast<int>(v.size()));
        } else if constexpr (std::is_same_v<T, DateTime>) {
          return bson.bson_append_date_time(out, k, n, v.milliseconds);
        } else if constexpr (std::is_same_v<T, Binary>) {
          return bson.bson_append_binary(out, k, n, static_cast<bson_subtype_t>(v.subtype),
                                         reinterpret_cast<const std::uint8_t*>(v.bytes.data()),
                                         static_cast<std::uint32_t>(v.bytes.size()));
        } else if constexpr (std::is_same_v<T, Document>) {
          // The child writes into the buffer of `out`, so `out` must take no other field until the
          // matching end call closes the child and fixes up the lengths.
          bson_t child;
          if (!bson.bson_append_document_begin(out, k, n, &child)) return false;
          append_document(bson, &child, v);
          return bson.bson_append_document_end(out, &child);
        } else if constexpr (std::is_same_v<T, Array>) {
          bson_t child;
          if (!bson.bson_append_array_begin(out, k, n, &child)) return false;
          append_array(bson, &child, v);
          return bson.bson_append_array_end(out, &child);
        } else {
          return false;  // Other: read-only
        }
      },
      value.variant());
  if (!ok) refuse_encoding();
}

Value read_value(const Libbson& bson, const bson_iter_t& iter);

Document read_document(const Libbson& bson, bson_iter_t& iter) {
  Document document;
  // The iterator also stops at a corrupt element, just as at the real end; decode validates first,
  // so that a damaged document is not read as a shorter one.
  while (bson.bson_iter_next(&iter)) {
    // Both arguments read the element the iterator stands on and neither moves it, so their
    // evaluation order does not matter.
    document.append(std::string(bson.bson_iter_key(&iter), bson.bson_iter_key_len(&iter)),
                    read_value(bson, iter));
  }
  return document;
}

Value read_value(const Libbson& bson, const bson_iter_t& iter) {
  switch (bson.bson_iter_type(&iter)) {
    case BSON_TYPE_NULL:
      return Null{};
    case BSON_TYPE_BOOL:
      return bson.bson_iter_bool(&iter);
    case BSON_TYPE_INT32:
      return bson.bson_iter_int32(&iter);
    case BSON_TYPE_INT64:
      return bson.bson_iter_int64(&iter);
    case BSON_TYPE_DOUBLE:
      return bson.bson_iter_double(&iter);
    case BSON_TYPE_UTF8: {
      std::uint32_t length = 0;
      const char* text = bson.bson_iter_utf8(&iter, &length);
      // The library's pointer leads into the input bytes; copying lets the result outlive them.
      return std::string(text, length);
    }
    case BSON_TYPE_DATE_TIME:
      return DateTime{bson.bson_iter_date_time(&iter)};
    case BSON_TYPE_BINARY: {
      bson_subtype_t subtype;
      std::uint32_t length = 0;
      const std::uint8_t* bytes = nullptr;
      bson.bson_iter_binary(&iter, &subtype, &length, &bytes);
      return Binary{static_cast<std::uint8_t>(subtype),
                    std::string(reinterpret_cast<const char*>(bytes), length)};
    }
    case BSON_TYPE_DOCUMENT: {
      bson_iter_t child;
      if (!bson.bson_iter_recurse(&iter, &child))
        throw errors::fixed_message("invalid BSON document");
      return read_document(bson, child);
    }
    case BSON_TYPE_ARRAY: {
      bson_iter_t child;
      if (!bson.bson_iter_recurse(&iter, &child))
        throw errors::fixed_message("invalid BSON document");
      // Element keys are dropped and only their order counts; encoding the array again numbers it
      // from "0".
      Array array;
      while (bson.bson_iter_next(&child)) array.push_back(read_value(bson, child));
      return array;
    }
    default:
      // An object id, type 7, becomes Other{7}. A document holding one can be read, but
      // append_value refuses to write it back.
      return Other{static_cast<std::uint8_t>(bson.bson_iter_type(&iter))};
  }
}

void fill(const Libbson& bson, const OwnedBson& out, const Document& document) {
  append_document(bson, out.get(), document);
}

}  // namespace

Document& Document::append(std::string key, Value value) {
  fields_.push_back(Field{std::move(key), std::move(value)});
  return *this;
}

// Scans from the front, so the earliest of repeated keys wins. The pointer leads into the field
// vector, and a later append may invalidate it.
const Value* Document::find(std::string_view key) const {
  for (const Field& field : fields_) {
    if (field.key == key) return &field.value;
  }
  return nullptr;
}

// A double gives nothing even when it is whole: 1.0 is not an integer here, while number() accepts
// it.
std::optional<std::int64_t> Value::integer() const {
  if (const auto* i = get_if<std::int32_t>()) return *i;
  if (const auto* i = get_if<std::int64_t>()) return *i;
  return std::nullopt;
}

std::optional<double> Value::number() const {
  if (const auto* i = get_if<std::int32_t>()) return static_cast<double>(*i);
  // Beyond 2^53 a double cannot hold every integer: 9007199254740993 becomes 9007199254740992.
  if (const auto* i = get_if<std::int64_t>()) return static_cast<double>(*i);
  if (const auto* d = get_if<double>()) return *d;
  return std::nullopt;
}

std::string encode(const Document& document) {
  const Libbson& bson = bson_library::functions();
  const OwnedBson b(bson);
  fill(bson, b, document);
  // The copy is made before `b` is destroyed. The length covers the size prefix and the final zero
  // byte, so an empty document gives 5 bytes.
  return std::string(reinterpret_cast<const char*>(bson.bson_get_data(b.get())), b->len);
}

Document decode(std::string_view bytes) {
  const Libbson& bson = bson_library::functions();
  // Only borrows the caller's bytes, so it needs no destroy call, but the bytes must stay alive
  // until reading ends.
  bson_t view;
  // The first call checks the outer frame, failing on empty input or a size prefix that differs
  // from the input's length; only then is the view set up for validation to walk its elements.
  if (!bson.bson_init_static(&view, reinterpret_cast<const std::uint8_t*>(bytes.data()),
                             bytes.size()) ||
      !bson.bson_validate(&view, BSON_VALIDATE_NONE, nullptr)) {
    throw errors::fixed_message("invalid BSON document");
  }
  bson_iter_t iter;
  if (!bson.bson_iter_init(&iter, &view)) throw errors::fixed_message("invalid BSON document");
  return read_document(bson, iter);
}

std::string to_json(const Document& document) {
  const Libbson& bson = bson_library::functions();
  const OwnedBson b(bson);
  fill(bson, b, document);
  // Canonical form spells out number types: an int32 of 5 appears as an object with "$numberInt"
  // and the text "5". The library allocates the text, so bson_free must release it.
  char* text = bson.bson_as_canonical_extended_json(b.get(), nullptr);
  if (text == nullptr) return "";
  std::string out(text);
  bson.bson_free(text);
  return out;
}

}  // namespace mongo_bson
