// The one error answer of every coordinator route handler.
//
// A handler that refuses a request throws ApiError with an HTTP status and a fixed message; the
// router answers it as that status with the JSON body {"error": message}. The message is always a
// constant text of the program, never built from request data, so internal details (SQLite errors,
// paths, tokens) cannot reach a client.
//
// ApiError values are immutable and may be used from any thread.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <utility>

#include "core/errors.hpp"

namespace coordinator {

struct Response;

class ApiError : public errors::Error {
 public:
  // `cause` is kept for diagnostics only; it never reaches the client.
  ApiError(std::uint16_t status, std::string message, std::exception_ptr cause = nullptr)
      : errors::Error(std::move(message), std::move(cause)), status_(status) {}

  std::uint16_t status() const noexcept { return status_; }

  // The HTTP answer: the status with {"error": message} as application/json.
  Response into_response() const;

 private:
  std::uint16_t status_;
};

// The fixed answers shared by many routes.
ApiError unauthorized();          // 401 "unauthorized"
ApiError database_unavailable();  // 500 "database unavailable"

}  // namespace coordinator
