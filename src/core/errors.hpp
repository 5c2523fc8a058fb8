// Error values of the whole program.
//
// Every failure is an exception derived from errors::Error: a fixed English message and at most one
// cause, which is again an exception. Shown plainly (what()) an error gives only its own message;
// full_chain() gives the whole chain joined by ": ", outermost first, which is the form the entry
// prints. Types that callers must recognise are subclasses, recognised by type, never by text.
//
// Errors are immutable once thrown and may be inspected from any thread.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <utility>

namespace errors {

class Error : public std::exception {
 public:
  explicit Error(std::string message, std::exception_ptr cause = nullptr)
      : message_(std::move(message)), cause_(std::move(cause)) {}

  // The error's own message, without its causes.
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }
  // The wrapped lower-level failure, or null.
  const std::exception_ptr& cause() const noexcept { return cause_; }

 private:
  std::string message_;
  std::exception_ptr cause_;
};

// An operating-system failure; code() is the errno value.
class OsError : public Error {
 public:
  explicit OsError(int code);
  int code() const noexcept { return code_; }

 private:
  int code_;
};

// Builds an OsError from errno as it is now.
OsError last_os_error();

// The whole chain of an error: its message followed by its causes' messages, joined by ": ".
std::string full_chain(const std::exception& error);
std::string full_chain(const std::exception_ptr& error);

// True when `error` or one of its causes is an OsError with the given errno value.
bool has_os_code(const std::exception_ptr& error, int code);

// Throws Error(message) with the exception being handled as its cause. Call only inside a catch.
[[noreturn]] void rethrow_with_context(std::string message);

// Runs fn(); a failure escaping it is wrapped in `message` as its cause.
template <class F>
decltype(auto) with_context(std::string_view message, F&& fn) {
  try {
    return std::forward<F>(fn)();
  } catch (...) {
    rethrow_with_context(std::string(message));
  }
}

// The common error values, one fixed message each.
Error database_already_owned(std::exception_ptr cause = nullptr);
Error open_coordinator_database(std::exception_ptr cause);
Error invalid_encrypted_content_encoding(std::exception_ptr cause);
Error invalid_decrypted_content();
Error cpu_media_renderer_unavailable();
// A worker `database` path without a file name, from which no runtime directory can be named.
Error worker_database_filename_required();
// The storage role's private state: a file could not be put in place, or what is stored cannot be
// opened or does not hold a valid record. The failure that led here is dropped, not kept as the
// cause: it may describe the decrypted content.
Error private_mongodb_state_unavailable();
Error invalid_private_mongodb_state();
// The storage role's exchanges with the coordinator: no grant could be asked for, the reply was
// refused, or an outcome could not be delivered. The transport's or reader's error is dropped: it
// may quote the reply, administrator credential included.
Error mongodb_approval_unavailable();
Error invalid_mongodb_approval();
Error mongodb_completion_unavailable();

// Context wrappers: a fixed text over a lower-level failure of a given kind. They differ only in
// what the cause is (an OS error, a TOML, JSON or UUID reader's error); the chain renders the same.
Error context_io(std::string_view message, std::exception_ptr cause);
Error context_toml(std::string_view message, std::exception_ptr cause);
Error context_json(std::string_view message, std::exception_ptr cause);
Error context_uuid(std::string_view message, std::exception_ptr cause);
// A fixed text with no cause.
Error fixed_message(std::string_view message);

}  // namespace errors
