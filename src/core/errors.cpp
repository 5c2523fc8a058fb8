/*
 * Turns a failure into one text or a yes-or-no answer by walking its chain of causes, and builds
 * the program's fixed-message errors. The two full_chain overloads call each other: one reads a
 * message, the other rethrows a stored exception to reach the object inside. has_os_code follows
 * the same links but compares errno values instead of joining text. Both walks end at a null cause
 * or at an exception that is not an Error.
 */
#include "core/errors.hpp"

#include <cerrno>
#include <cstring>

namespace errors {
namespace {

std::string os_message(int code) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not be in buffer.
  const char* text = strerror_r(code, buffer, sizeof buffer);
  // The return copies the text into a string before buffer goes out of scope, as text may point
  // into it.
  return text;
}

}  // namespace

OsError::OsError(int code) : Error(os_message(code)), code_(code) {}

// errno is read here, so call this before anything else can overwrite it.
OsError last_os_error() { return OsError(errno); }

std::string full_chain(const std::exception& error) {
  std::string out = error.what();
  // Error("a") caused by Error("b") gives "a: b"; an exception of another type ends the chain with
  // its own what().
  if (const auto* own = dynamic_cast<const Error*>(&error); own && own->cause()) {
    out += ": ";
    out += full_chain(own->cause());
  }
  return out;
}

std::string full_chain(const std::exception_ptr& error) {
  if (!error) return {};
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return full_chain(e);
  } catch (...) {
    return "unknown error";
  }
}

bool has_os_code(const std::exception_ptr& error, int code) {
  if (!error) return false;
  try {
    // OsError is caught ahead of its base Error; in the other order its code would never be
    // compared.
    std::rethrow_exception(error);
  } catch (const OsError& e) {
    return e.code() == code || has_os_code(e.cause(), code);
  } catch (const Error& e) {
    return has_os_code(e.cause(), code);
  } catch (...) {
    return false;
  }
}

void rethrow_with_context(std::string message) {
  // Outside a handler current_exception() is null, and the new error would carry no cause.
  throw Error(std::move(message), std::current_exception());
}

Error database_already_owned(std::exception_ptr cause) {
  return Error("database is already owned by another runtime", std::move(cause));
}
Error open_coordinator_database(std::exception_ptr cause) {
  return Error("open coordinator database", std::move(cause));
}
Error invalid_encrypted_content_encoding(std::exception_ptr cause) {
  return Error("invalid encrypted content encoding", std::move(cause));
}
Error invalid_decrypted_content() { return Error("invalid decrypted content"); }
Error cpu_media_renderer_unavailable() { return Error("CPU media renderer unavailable"); }
Error worker_database_filename_required() { return Error("worker database filename required"); }

Error private_mongodb_state_unavailable() { return Error("private MongoDB state unavailable"); }

Error invalid_private_mongodb_state() { return Error("invalid private MongoDB state"); }

Error mongodb_approval_unavailable() { return Error("MongoDB approval unavailable"); }

Error invalid_mongodb_approval() { return Error("invalid MongoDB approval"); }

Error mongodb_completion_unavailable() { return Error("MongoDB completion unavailable"); }

Error context_io(std::string_view message, std::exception_ptr cause) {
  return Error(std::string(message), std::move(cause));
}
Error context_toml(std::string_view message, std::exception_ptr cause) {
  return Error(std::string(message), std::move(cause));
}
Error context_json(std::string_view message, std::exception_ptr cause) {
  return Error(std::string(message), std::move(cause));
}
Error context_uuid(std::string_view message, std::exception_ptr cause) {
  return Error(std::string(message), std::move(cause));
}
Error fixed_message(std::string_view message) { return Error(std::string(message)); }

}  // namespace errors
