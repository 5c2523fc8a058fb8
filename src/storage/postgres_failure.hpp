// Adds the PostgreSQL error texts to namespace `errors`, where every fixed error text is found;
// the rest is namespace `postgres`.
//
// Why a local PostgreSQL endpoint could not be provisioned or used: the closed set of failure
// codes the worker reports to the coordinator, the error types of the PostgreSQL client that
// carry what the codes are chosen from, and the classification that finds one code in any error
// chain.
//
// The classification looks only at the types of the errors in a chain and the fields they carry
// (a SQLSTATE, an errno, a kind), never at message text. Errors are immutable; any thread may
// classify any chain.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "core/json.hpp"

namespace postgres {

// One byte; an enumerator's position is its index inside the worker, its wire name the only form
// that leaves it.
enum class ProvisionFailure : std::uint8_t {
  authentication_failed,       // SQLSTATE 28P01
  authentication_policy,       // SQLSTATE 28000
  permission_denied,           // SQLSTATE 42501
  database_not_found,          // SQLSTATE 3D000
  tls_configuration_required,  // no usable CA file for a TCP endpoint
  tls_verification_failed,     // a TLS failure
  endpoint_untrusted,          // the endpoint or the process behind it is not trusted
  connection_failed,           // refused, reset or closed connection
  provisioning_timeout,        // a time limit passed
  setup_failed,                // anything else
  grant_expired,               // the grant lies outside its time window
};
VELNOR_WIRE_ENUM(ProvisionFailure, "postgres_authentication_failed",
                 "postgres_authentication_policy", "postgres_permission_denied",
                 "postgres_database_not_found", "postgres_tls_configuration_required",
                 "postgres_tls_verification_failed", "postgres_endpoint_untrusted",
                 "postgres_connection_failed", "postgres_provisioning_timeout",
                 "postgres_setup_failed", "grant_expired")

// The wire name of a failure code.
std::string_view wire_name(ProvisionFailure failure);

// True when `code` is one a node may report: the wire name of a ProvisionFailure, or
// "provision_failed" or "endpoint_unavailable". Exact comparison.
bool provision_error_code_allowed(std::string_view code) noexcept;

// An error that is one failure code; its message is the code's wire name.
class ProvisionError : public errors::Error {
 public:
  explicit ProvisionError(ProvisionFailure failure, std::exception_ptr cause = nullptr);
  ProvisionFailure failure() const noexcept { return failure_; }

 private:
  ProvisionFailure failure_;
};

// The error report of a PostgreSQL server (an ErrorResponse). Only its SQLSTATE is kept: the
// server's own texts may quote names and values and are never shown.
class ServerError : public errors::Error {
 public:
  explicit ServerError(std::string sqlstate, std::exception_ptr cause = nullptr);
  // The five-character SQLSTATE.
  const std::string& sqlstate() const noexcept { return sqlstate_; }

 private:
  std::string sqlstate_;
};

// A failure of the PostgreSQL client. A server's error report, a TLS failure, an OS error or a
// passed time limit behind it is its cause.
class ConnectionError : public errors::Error {
 public:
  enum class Kind : std::uint8_t {
    connect,  // the connection could not be opened (before anything was sent)
    startup,  // TLS, start-up or authentication failed on an open connection
    closed,   // the connection is gone: closed by the server, lost, or dropped earlier
    request,  // a statement failed on a live connection
  };
  explicit ConnectionError(Kind kind, std::exception_ptr cause = nullptr);
  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

// A failure of the TLS layer: handshake, certificate verification, or a server that refused TLS.
class TlsError : public errors::Error {
 public:
  explicit TlsError(std::exception_ptr cause = nullptr);
};

// An elapsed time limit, of a connection step or of a caller's whole operation.
class TimeLimitExpired : public errors::Error {
 public:
  TimeLimitExpired();
};

// The failure code of an error chain: the first error, from the outside, that is recognised (a
// ProvisionError; a ConnectionError with a server report (its SQLSTATE decides, an unlisted one
// gives `fallback`) or of kind closed; a TlsError; a TimeLimitExpired; an OsError of a lost
// connection), else `fallback`. Never fails.
ProvisionFailure provision_failure(const std::exception_ptr& error, ProvisionFailure fallback);

// The wire name of provision_failure(error, setup_failed).
std::string_view provision_error_code(const std::exception_ptr& error);

}  // namespace postgres

namespace errors {

// A new error holding only the failure code of a connection set-up error over a unix socket
// (fallback connection_failed); the given error and its causes are dropped.
postgres::ProvisionError postgres_connection_failure(const std::exception_ptr& error);

// The same for a connection set-up error over TCP (fallback tls_verification_failed).
postgres::ProvisionError postgres_tls_failure(const std::exception_ptr& error);

}  // namespace errors
