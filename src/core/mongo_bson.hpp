// BSON documents as plain ordered values: what MongoDB commands are built from and what their
// replies are read as.
//
// A Document keeps its fields in the order they were appended, repeated keys included, and every
// value keeps its exact BSON type: a 32-bit integer, a 64-bit integer and a double are different
// alternatives, so a command says precisely what it sends and a reply says precisely what came
// back. Types the program never sends or reads (object ids, timestamps, decimals, regular
// expressions...) are read as Other, which keeps only the type number, and cannot be written.
//
// Values are plain data: copies are independent, and any thread may read a value it owns or
// shares read-only. encode and decode are stateless.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace mongo_bson {

struct Null {
  friend bool operator==(Null, Null) = default;
};

// A UTC datetime: milliseconds since the unix epoch.
struct DateTime {
  std::int64_t milliseconds = 0;
  friend bool operator==(DateTime, DateTime) = default;
};

struct Binary {
  std::uint8_t subtype = 0;
  std::string bytes;
  friend bool operator==(const Binary&, const Binary&) = default;
};

// A value of a BSON type this layer does not model; `type` is the BSON type number.
struct Other {
  std::uint8_t type = 0;
  friend bool operator==(Other, Other) = default;
};

struct Field;
class Value;
using Array = std::vector<Value>;

class Document {
 public:
  Document() = default;

  // Appends a field at the end; returns the document for chaining.
  Document& append(std::string key, Value value);

  // The first field named `key`, or null.
  const Value* find(std::string_view key) const;
  // All fields in order.
  const std::vector<Field>& fields() const { return fields_; }

  friend bool operator==(const Document&, const Document&);

 private:
  std::vector<Field> fields_;
};

class Value {
 public:
  using Variant = std::variant<Null, bool, std::int32_t, std::int64_t, double, std::string,
                               DateTime, Binary, Document, Array, Other>;

  // Each constructor names one BSON type; there is deliberately no constructor from other integer
  // types, so a caller always chooses between 32 and 64 bits.
  Value() : value_(Null{}) {}
  Value(Null) : value_(Null{}) {}
  Value(bool b) : value_(b) {}
  Value(std::int32_t i) : value_(i) {}
  Value(std::int64_t i) : value_(i) {}
  Value(double d) : value_(d) {}
  Value(std::string s) : value_(std::move(s)) {}
  Value(std::string_view s) : value_(std::string(s)) {}
  Value(const char* s) : value_(std::string(s)) {}
  Value(DateTime t) : value_(t) {}
  Value(Binary b) : value_(std::move(b)) {}
  Value(Document d) : value_(std::move(d)) {}
  Value(Array a) : value_(std::move(a)) {}
  Value(Other o) : value_(o) {}

  const Variant& variant() const { return value_; }

  // The value as T when it holds exactly that alternative, else null.
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value_);
  }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value_);
  }

  // A 32- or 64-bit integer, widened to 64 bits; nothing for any other type.
  std::optional<std::int64_t> integer() const;
  // A 32- or 64-bit integer or a double, as a double; nothing for any other type.
  std::optional<double> number() const;

  friend bool operator==(const Value&, const Value&) = default;

 private:
  Variant value_;
};

struct Field {
  std::string key;
  Value value;
  friend bool operator==(const Field&, const Field&) = default;
};

inline bool operator==(const Document& a, const Document& b) { return a.fields_ == b.fields_; }

// The BSON bytes of `document`. Throws errors::Error "BSON document cannot be encoded" when the
// library refuses it (a key holding a NUL byte, a document over the size limit).
std::string encode(const Document& document);

// Reads BSON bytes. Throws errors::Error "invalid BSON document" when they are not one well-formed
// document.
Document decode(std::string_view bytes);

// The canonical extended JSON text of `document`, for test diagnostics.
std::string to_json(const Document& document);

}  // namespace mongo_bson
