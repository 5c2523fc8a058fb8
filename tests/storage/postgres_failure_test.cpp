// The PostgreSQL failure codes and the classification of error chains.
#include "storage/postgres_failure.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using postgres::ConnectionError;
using postgres::ProvisionFailure;

// The stored exception has the static type of the argument, so an argument of type ConnectionError
// is held as exactly that and the classification can match it by type.
template <class E>
std::exception_ptr error(E value) {
  return std::make_exception_ptr(std::move(value));
}

// Adds an outer layer whose message carries no code. The classification has to look through it to
// the cause, and nesting two of them shows that depth does not matter.
std::exception_ptr context(std::exception_ptr cause) {
  return error(errors::Error("provision PostgreSQL endpoint", std::move(cause)));
}

std::exception_ptr os(int code) { return error(errors::OsError(code)); }

// Builds two layers: a ConnectionError of kind request, and under it the ServerError with the
// SQLSTATE. `below` goes under the server error, which lets a case put a second recognisable error
// deeper than the first.
std::exception_ptr server(const char* sqlstate, std::exception_ptr below = nullptr) {
  return error(ConnectionError(ConnectionError::Kind::request,
                               error(postgres::ServerError(sqlstate, std::move(below)))));
}

// Without a cause only the kind is left to classify. That is enough for `closed` but not for
// `request`, which then gives the fallback.
std::exception_ptr client(ConnectionError::Kind kind, std::exception_ptr cause = nullptr) {
  return error(ConnectionError(kind, std::move(cause)));
}

struct ChainCase {
  const char* name;
  std::exception_ptr chain;
  // The answer when nothing in the chain decides. The cases vary it, so an expected value that
  // equals the fallback can be told from a fixed code.
  ProvisionFailure fallback;
  ProvisionFailure expected;
};

// The search runs from the outermost error inwards and stops at the first type it recognises. A
// ServerError stops it even when its SQLSTATE has no code of its own: 42P01 over ECONNRESET gives
// the fallback, not connection_failed. A connect error does not stop it, so its cause decides:
// ECONNREFUSED gives connection_failed, ENOENT the fallback, and an expired timer
// provisioning_timeout.
TEST(PostgresFailure, TheFirstRecognisedErrorFromTheOutsideDecides) {
  constexpr auto setup = ProvisionFailure::setup_failed;
  // Serves both as a fallback and as an expected code. The TLS error cases use the other fallback,
  // so there this value can only come from the TlsError itself, even with EPIPE beneath it.
  constexpr auto tls = ProvisionFailure::tls_verification_failed;
  // The last cases hold nothing recognisable: a bare message, a foreign exception and a null
  // pointer all give the fallback. The foreign exception's text is a valid wire name, which shows
  // that types are matched and not text.
  const std::vector<ChainCase> cases = {
      {"context around grant_expired",
       context(error(postgres::ProvisionError(ProvisionFailure::grant_expired))), setup,
       ProvisionFailure::grant_expired},
      {"a code deep inside contexts",
       context(context(error(postgres::ProvisionError(ProvisionFailure::endpoint_untrusted)))), tls,
       ProvisionFailure::endpoint_untrusted},
      {"28P01", server("28P01"), setup, ProvisionFailure::authentication_failed},
      {"28000", context(server("28000")), setup, ProvisionFailure::authentication_policy},
      {"42501", server("42501"), setup, ProvisionFailure::permission_denied},
      {"3D000", server("3D000"), tls, ProvisionFailure::database_not_found},
      {"42P01 over ECONNRESET", server("42P01", os(ECONNRESET)), setup, setup},
      {"42P01 over ECONNRESET, other default", context(server("42P01", os(ECONNRESET))), tls, tls},
      {"closed", client(ConnectionError::Kind::closed), setup, ProvisionFailure::connection_failed},
      {"closed, other default", client(ConnectionError::Kind::closed), tls,
       ProvisionFailure::connection_failed},
      {"connect refused", client(ConnectionError::Kind::connect, os(ECONNREFUSED)), setup,
       ProvisionFailure::connection_failed},
      {"connect to a missing file", client(ConnectionError::Kind::connect, os(ENOENT)), setup,
       setup},
      {"ETIMEDOUT", os(ETIMEDOUT), setup, ProvisionFailure::connection_failed},
      {"a timer", context(error(postgres::TimeLimitExpired())), setup,
       ProvisionFailure::provisioning_timeout},
      {"a timer behind a client error",
       client(ConnectionError::Kind::connect, error(postgres::TimeLimitExpired())), tls,
       ProvisionFailure::provisioning_timeout},
      {"a TLS error first",
       client(ConnectionError::Kind::startup, error(postgres::TlsError(os(EPIPE)))), setup, tls},
      {"a TLS error under a context", context(error(postgres::TlsError())), setup, tls},
      {"reset, aborted, not connected, broken pipe", os(ECONNRESET), setup,
       ProvisionFailure::connection_failed},
      {"aborted", context(os(ECONNABORTED)), setup, ProvisionFailure::connection_failed},
      {"not connected", os(ENOTCONN), setup, ProvisionFailure::connection_failed},
      {"broken pipe", os(EPIPE), setup, ProvisionFailure::connection_failed},
      {"an unreachable host does not match", context(os(EHOSTUNREACH)), setup, setup},
      {"a request error without a cause", client(ConnectionError::Kind::request), setup, setup},
      {"a message only",
       error(errors::fixed_message("PostgreSQL grant does not match pending request")), setup,
       setup},
      {"a foreign exception", error(std::runtime_error("postgres_authentication_failed")), setup,
       setup},
      {"no error at all", nullptr, tls, tls},
  };
  for (const ChainCase& c : cases) {
    // One line checks the whole table, so the case name in the output is what tells which row
    // failed.
    EXPECT_EQ(postgres::provision_failure(c.chain, c.fallback), c.expected) << c.name;
  }
}

// The position in this list is the enum's numeric value, so reordering the enumerators or
// inserting one in the middle breaks the test. The last name is the one without the `postgres_`
// prefix.
TEST(PostgresFailure, WireNamesInDeclarationOrder) {
  const std::vector<std::string> names = {"postgres_authentication_failed",
                                          "postgres_authentication_policy",
                                          "postgres_permission_denied",
                                          "postgres_database_not_found",
                                          "postgres_tls_configuration_required",
                                          "postgres_tls_verification_failed",
                                          "postgres_endpoint_untrusted",
                                          "postgres_connection_failed",
                                          "postgres_provisioning_timeout",
                                          "postgres_setup_failed",
                                          "grant_expired"};
  // Holds the enum to a one-byte underlying type at compile time.
  static_assert(sizeof(ProvisionFailure) == 1);
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Index 0 must be postgres_authentication_failed and index 9 postgres_setup_failed, whatever
    // the enumerators are called in the source.
    const auto failure = static_cast<ProvisionFailure>(i);
    EXPECT_EQ(postgres::wire_name(failure), names[i]);
    // The text form of the error is the wire name and nothing more.
    EXPECT_EQ(errors::full_chain(postgres::ProvisionError(failure)), names[i]);
  }
}

TEST(PostgresFailure, WrappersKeepOnlyTheCode) {
  // Nothing in this error is recognised, so each of the three functions below falls back to its
  // own default code, and the words "something else" must not appear in the result.
  const std::exception_ptr plain = error(errors::fixed_message("something else"));
  EXPECT_EQ(errors::full_chain(errors::postgres_connection_failure(plain)),
            "postgres_connection_failed");
  EXPECT_EQ(errors::full_chain(errors::postgres_tls_failure(plain)),
            "postgres_tls_verification_failed");
  EXPECT_EQ(postgres::provision_error_code(plain), "postgres_setup_failed");

  // A recognisable cause, placed under a context and a request error, to set against the wrapper's
  // default.
  const std::exception_ptr refused = context(server("28P01"));
  // The code found in the chain wins over the wrapper's default: a TLS wrapper around 28P01
  // reports authentication_failed.
  const postgres::ProvisionError wrapped = errors::postgres_tls_failure(refused);
  EXPECT_EQ(wrapped.failure(), ProvisionFailure::authentication_failed);
  // The original chain is dropped, not attached, so neither the server's error nor the context
  // text travels on with the wrapped error.
  EXPECT_FALSE(wrapped.cause());
  EXPECT_EQ(postgres::provision_error_code(refused), "postgres_authentication_failed");
}

}  // namespace
