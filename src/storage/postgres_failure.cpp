/*
 * Turns a chain of exceptions into one failure code and builds the error types such chains are
 * made of. provision_failure walks from the outermost error inwards, rethrowing each exception_ptr
 * to match its type; a recognised error ends the walk, any other hands over its cause. The
 * remaining classifiers call it and differ in their fallback and in whether they return a name or
 * a new error. The walk keeps no state between calls.
 */
#include "storage/postgres_failure.hpp"

#include <cerrno>
#include <utility>

namespace postgres {
namespace {

// An unlisted state, such as 42P04 for a database that already exists, gives nullopt so that the
// caller's fallback applies.
std::optional<ProvisionFailure> from_sqlstate(const std::string& sqlstate) {
  if (sqlstate == "28P01") return ProvisionFailure::authentication_failed;
  if (sqlstate == "28000") return ProvisionFailure::authentication_policy;
  if (sqlstate == "42501") return ProvisionFailure::permission_denied;
  if (sqlstate == "3D000") return ProvisionFailure::database_not_found;
  return std::nullopt;
}

// The errno values of a connection that was refused, reset, aborted or cut.
bool connection_lost(int code) {
  // ETIMEDOUT is the system's own timeout and ends as connection_failed, whereas a
  // TimeLimitExpired ends as provisioning_timeout.
  return code == ECONNREFUSED || code == ECONNRESET || code == ECONNABORTED || code == ENOTCONN ||
         code == EPIPE || code == ETIMEDOUT;
}

// The server report a client error carries as its direct cause, if any.
const ServerError* server_report(const ConnectionError& error) {
  // Rethrowing a null exception_ptr is undefined, hence the test. Only the direct cause is
  // examined: provision_failure has no handler for a ServerError elsewhere in the chain and treats
  // it as a plain errors::Error.
  if (!error.cause()) return nullptr;
  try {
    std::rethrow_exception(error.cause());
  } catch (const ServerError& report) {
    // The cause stays alive: `error` holds the exception_ptr.
    return &report;
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

std::string_view wire_name(ProvisionFailure failure) { return json::enum_text(failure); }

bool provision_error_code_allowed(std::string_view code) noexcept {
  for (std::string_view known : json_enum_texts(static_cast<const ProvisionFailure*>(nullptr))) {
    if (code == known) return true;
  }
  // Two codes that no ProvisionFailure has, so provision_failure cannot yield them.
  return code == "provision_failed" || code == "endpoint_unavailable";
}

ProvisionError::ProvisionError(ProvisionFailure failure, std::exception_ptr cause)
    : errors::Error(std::string(wire_name(failure)), std::move(cause)), failure_(failure) {}

// Bases are initialised before members, so the message is built before sqlstate is moved away.
ServerError::ServerError(std::string sqlstate, std::exception_ptr cause)
    : errors::Error("PostgreSQL server error " + sqlstate, std::move(cause)),
      sqlstate_(std::move(sqlstate)) {}

namespace {
std::string client_message(ConnectionError::Kind kind) {
  switch (kind) {
    case ConnectionError::Kind::connect:
      return "PostgreSQL connection failed";
    case ConnectionError::Kind::startup:
      return "PostgreSQL start-up failed";
    case ConnectionError::Kind::closed:
      return "PostgreSQL connection closed";
    case ConnectionError::Kind::request:
      break;
  }
  // Reached by `request`, and it also gives a value outside the enumeration a defined result.
  return "PostgreSQL request failed";
}
}  // namespace

ConnectionError::ConnectionError(Kind kind, std::exception_ptr cause)
    : errors::Error(client_message(kind), std::move(cause)), kind_(kind) {}

TlsError::TlsError(std::exception_ptr cause)
    : errors::Error("PostgreSQL TLS negotiation failed", std::move(cause)) {}

TimeLimitExpired::TimeLimitExpired() : errors::Error("time limit expired") {}

// Example: a ConnectionError of kind startup caused by a TlsError has no server report and is not
// closed, so the walk moves to the cause and returns tls_verification_failed. Handlers of specific
// types must stay ahead of errors::Error, which would otherwise catch its derived types first.
ProvisionFailure provision_failure(const std::exception_ptr& error, ProvisionFailure fallback) {
  std::exception_ptr current = error;
  while (current) {
    std::exception_ptr next;
    try {
      std::rethrow_exception(current);
    } catch (const ProvisionError& failure) {
      return failure.failure();
    } catch (const ConnectionError& client) {
      if (const ServerError* report = server_report(client)) {
        // A server's answer always decides, even with a SQLSTATE of no code of its own.
        return from_sqlstate(report->sqlstate()).value_or(fallback);
      }
      // Decided before the cause is looked at: a closed connection is connection_failed even if a
      // passed time limit lies behind it.
      if (client.kind() == ConnectionError::Kind::closed)
        return ProvisionFailure::connection_failed;
      next = client.cause();
    } catch (const TlsError&) {
      return ProvisionFailure::tls_verification_failed;
    } catch (const TimeLimitExpired&) {
      return ProvisionFailure::provisioning_timeout;
    } catch (const errors::OsError& os) {
      if (connection_lost(os.code())) return ProvisionFailure::connection_failed;
      next = os.cause();
    } catch (const errors::Error& other) {
      next = other.cause();
    } catch (...) {
      // Foreign exceptions carry no cause that could be followed.
    }
    // This may free the exception just examined, so `next` was taken from it inside the handler.
    current = std::move(next);
  }
  return fallback;
}

std::string_view provision_error_code(const std::exception_ptr& error) {
  return wire_name(provision_failure(error, ProvisionFailure::setup_failed));
}

}  // namespace postgres

namespace errors {

postgres::ProvisionError postgres_connection_failure(const std::exception_ptr& error) {
  return postgres::ProvisionError(
      postgres::provision_failure(error, postgres::ProvisionFailure::connection_failed));
}

// A recognised error still wins over the TLS fallback: a server report of 28P01 gives
// authentication_failed here too.
postgres::ProvisionError postgres_tls_failure(const std::exception_ptr& error) {
  return postgres::ProvisionError(
      postgres::provision_failure(error, postgres::ProvisionFailure::tls_verification_failed));
}

}  // namespace errors
