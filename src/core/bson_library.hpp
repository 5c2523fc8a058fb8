// libbson's functions, loaded from the library when BSON is first read or written: the MongoDB
// client and the record codec's BSON reader share this one table.
//
// functions() may be called from any thread; the table it returns is immutable and lives as long
// as the process.
#pragma once

#include <bson/bson.h>

#include "core/shared_library.hpp"

namespace bson_library {

// The name the dynamic loader finds libbson by.
inline constexpr const char* kLibrary = "libbson-1.0.so.0";

// clang-format off
#define VELNOR_LIBBSON_FUNCTIONS(X)                                                                \
  X(bson_append_array_begin) X(bson_append_array_end) X(bson_append_binary) X(bson_append_bool)    \
  X(bson_append_date_time) X(bson_append_document_begin) X(bson_append_document_end)               \
  X(bson_append_double) X(bson_append_int32) X(bson_append_int64) X(bson_append_null)              \
  X(bson_append_utf8) X(bson_as_canonical_extended_json) X(bson_destroy) X(bson_free)              \
  X(bson_get_data) X(bson_has_field) X(bson_init_static) X(bson_iter_as_int64)                     \
  X(bson_iter_binary) X(bson_iter_bool) X(bson_iter_date_time) X(bson_iter_double)                 \
  X(bson_iter_init) X(bson_iter_init_from_data) X(bson_iter_int32) X(bson_iter_int64)              \
  X(bson_iter_key) X(bson_iter_key_len) X(bson_iter_next) X(bson_iter_recurse) X(bson_iter_type)   \
  X(bson_iter_utf8) X(bson_new) X(bson_uint32_to_string) X(bson_utf8_validate) X(bson_validate)
// clang-format on

struct Libbson {
  // Resolves every function. Throws shared_library::LoadError.
  explicit Libbson(const shared_library::Library& library);
  VELNOR_LIBBSON_FUNCTIONS(VELNOR_SHARED_LIBRARY_MEMBER);
};

// The process's table, loaded on the first call. Throws shared_library::LoadError naming the
// library when it cannot be loaded.
const Libbson& functions();

}  // namespace bson_library
