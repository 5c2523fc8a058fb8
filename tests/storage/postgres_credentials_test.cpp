// Generated credentials, the grant check, SQL quoting and the result wrapper; the verifier is
// proven by logging in to the real test server with the password it stands for.
#include "storage/postgres_credentials.hpp"

#include <gtest/gtest.h>

#include <boost/json/value.hpp>
#include <set>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/codec.hpp"
#include "core/runtime.hpp"
#include "storage/postgres_client.hpp"
#include "storage/postgres_connect.hpp"
#include "storage/postgres_failure.hpp"
#include "support/postgres_server.hpp"

namespace {

// Fixed identities shared by the tests below. The grant and the pending attempt are both built
// from them, so they agree until a case changes a field.
constexpr std::string_view kCredentialsNode = "node-a";
constexpr std::string_view kProvisioning = "6f1c2a34-1b2c-4d5e-8f90-123456789abc";
constexpr std::string_view kCredentialsGrant = "0e4b6a52-8d1f-4c3a-9b7e-5f2d1c0a9e84";
constexpr std::string_view kCredentialsClaim = "b7c9d1e3-2a4f-4b6d-8e0a-c1f3e5a7b9d2";
// The instant at which the grant check's clock stands; expiry times are written as offsets from
// it.
constexpr std::int64_t kCredentialsNow = 1'700'000'000;

// The message of what `fn` throws, or "ok".
template <class F>
std::string failure_of(F&& fn) {
  // What the call returns is dropped, because only success or the error text matters. A
  // ProvisionError is caught here as well, and its message is the failure code. Exceptions of
  // other types pass through and fail the test.
  try {
    fn();
    return "ok";
  } catch (const errors::Error& error) {
    return error.message();
  }
}

// The alphabet of URL-safe base64 without "=" padding.
bool url_safe(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

TEST(GeneratedCredentials, NamesStayWhilePasswordSaltAndVerifierChange) {
  // Two calls with identical arguments. What is derived from the node and the provisioning id must
  // repeat, and what is random must differ.
  const postgres::GeneratedCredentials first =
      postgres::generate_credentials(kCredentialsNode, kProvisioning, kCredentialsGrant);
  const postgres::GeneratedCredentials second =
      postgres::generate_credentials(kCredentialsNode, kProvisioning, kCredentialsGrant);
  const std::string digest = postgres_protocol::name_digest(kCredentialsNode, kProvisioning);
  EXPECT_EQ(first.database, "velnor_" + digest);
  EXPECT_EQ(first.username, "velnor_" + digest + "_login");
  EXPECT_EQ(first.owner_role, "velnor_" + digest + "_owner");
  // The total is 7 for "velnor_", 20 for the digest and 6 for "_login", so this also fixes the
  // length of the digest.
  EXPECT_EQ(first.username.size(), 33u);
  EXPECT_EQ(first.grant_id, kCredentialsGrant);
  EXPECT_FALSE(first.provisioned);
  EXPECT_EQ(second.database, first.database);
  EXPECT_EQ(second.username, first.username);
  EXPECT_EQ(second.owner_role, first.owner_role);
  EXPECT_NE(second.password, first.password);
  EXPECT_NE(second.scram_verifier, first.scram_verifier);
  // The first 43 characters are the fixed 19-character prefix and the 24 characters of the encoded
  // salt. A difference in this part can come only from the salt, not from the new password.
  EXPECT_NE(second.scram_verifier.substr(0, 43), first.scram_verifier.substr(0, 43));  // salt

  ASSERT_EQ(first.password.size(), 48u);
  for (char c : first.password) EXPECT_TRUE(url_safe(c)) << c;
  // "SCRAM-SHA-256$4096:" + 24 + "$" + 44 + ":" + 44
  EXPECT_EQ(first.scram_verifier.size(), 19u + 24 + 1 + 44 + 1 + 44);
  EXPECT_TRUE(first.scram_verifier.starts_with("SCRAM-SHA-256$4096:"));

  // Generated names have to pass the strict identifier check, since that is how they get into SQL.
  // A change to the name format must keep both in step.
  for (const std::string& name : {first.database, first.username, first.owner_role}) {
    EXPECT_EQ(postgres::identifier(name), "\"" + name + "\"");
  }
  // The claim id serves here just as a second UUID. Together with the next check it shows that the
  // provisioning id and the node each affect the name.
  EXPECT_NE(postgres::generate_credentials(kCredentialsNode, kCredentialsClaim, kCredentialsGrant)
                .database,
            first.database);
  EXPECT_NE(postgres::generate_credentials("node-b", kProvisioning, kCredentialsGrant).database,
            first.database);
}

TEST(GeneratedCredentials, VerifierOfAKnownPasswordAndSalt) {
  // Computed independently (PBKDF2-HMAC-SHA-256, RFC 5802 key names) for "pencil" and the salt of
  // the RFC 7677 example.
  const std::vector<std::uint8_t> salt = codec::base64_decode("W22ZaJ0SNY7soEsUEjb6gQ==");
  // After the second "$" come the stored key and then the server key, the order in which
  // PostgreSQL reads them.
  EXPECT_EQ(postgres::scram_verifier("pencil", salt),
            "SCRAM-SHA-256$4096:W22ZaJ0SNY7soEsUEjb6gQ==$"
            "WG5d8oPm3OtcPnkdi4Uo7BkeZkBFzpcXkuLmtbsT4qY=:"
            "wfPLwcE6nTWhTAmQ7tl2KeoiWGPlZqQxSrmfPwDl2dU=");
}

TEST(SqlText, IdentifiersOfTheGeneratedFormOnly) {
  struct Case {
    std::string name;
    bool valid;
  };
  // The prefix has 7 characters, so 56 more give 63, the longest name PostgreSQL keeps by default.
  // With 57 the name would have 64 and the server would cut it, so it is refused instead. The bare
  // prefix passes, while capitals, "-", "." and quotes do not.
  const std::vector<Case> cases = {
      {"velnor_", true},
      {"velnor_abc_123", true},
      {"velnor_" + std::string(56, 'a'), true},
      {"velnor_" + std::string(57, 'a'), false},
      {"velnor_Abc", false},
      {"velnor_a-b", false},
      {"velnor_a.b", false},
      {"velnor", false},
      {"velnorx", false},
      {"other_abc", false},
      {"velnor_a\"b", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failure_of([&] { postgres::identifier(c.name); }),
              c.valid ? "ok" : "invalid generated PostgreSQL identifier")
        << c.name;
  }
}

TEST(SqlText, LiteralsDoubleQuotesKeepBackslashesAndRefuseZeroBytes) {
  EXPECT_EQ(postgres::literal("it's"), "'it''s'");
  // Each of the two quotes is doubled, which makes four, and the enclosing pair brings it to six.
  EXPECT_EQ(postgres::literal("''"), "''''''");
  EXPECT_EQ(postgres::literal("a\\b"), "'a\\b'");
  EXPECT_EQ(postgres::literal(""), "''");
  // The length is given explicitly, because a view made from the plain string would end at the
  // zero byte and hold only "a".
  EXPECT_EQ(failure_of([] { postgres::literal(std::string_view("a\0b", 3)); }),
            "invalid PostgreSQL literal");
}

// A grant that fits kPending and has acceptable administrator fields, so the expiry alone decides
// whether it passes. The values are positional and must follow the order of the fields in PgGrant.
PgGrant grant(std::int64_t expires_at) {
  return {std::string(kCredentialsGrant),
          std::string(kProvisioning),
          std::string(64, 'e'),
          std::string(kCredentialsClaim),
          expires_at,
          "postgres",
          "secret",
          "postgres"};
}

const postgres::PendingAttempt kPending{std::string(64, 'e'), std::string(kProvisioning),
                                        std::string(kCredentialsClaim)};

std::string check(const PgGrant& received) {
  // A clock set to a fixed instant makes the limits of the window exact to the second.
  timekeeping::ManualClock clock(kCredentialsNow);
  return failure_of([&] { postgres::validate_grant(received, kPending, clock); });
}

TEST(GrantCheck, IdsTheWindowTheIdentityAndTheCredentialInOrder) {
  // The accepted window runs from 1 to 3600 seconds ahead, both ends included. An expiry equal to
  // the present is already too late, and one 3601 seconds ahead is refused with the same code.
  EXPECT_EQ(check(grant(kCredentialsNow + 3600)), "ok");
  EXPECT_EQ(check(grant(kCredentialsNow + 1)), "ok");
  EXPECT_EQ(check(grant(kCredentialsNow)), "grant_expired");
  EXPECT_EQ(check(grant(kCredentialsNow + 3601)), "grant_expired");
  // failure_of() sees only the text. This call also checks the exception's type and the enum value
  // it carries.
  try {
    postgres::validate_grant(grant(kCredentialsNow), kPending,
                             timekeeping::ManualClock(kCredentialsNow));
    FAIL();
  } catch (const postgres::ProvisionError& error) {
    EXPECT_EQ(error.failure(), postgres::ProvisionFailure::grant_expired);
  }

  struct Case {
    void (*change)(PgGrant&);
    std::string failure;
  };
  // Each case alters a valid grant and names the first check that should object. The claim in
  // braces and capitals is the pending id in another spelling: it parses as a UUID but still does
  // not match.
  const std::vector<Case> cases = {
      {[](PgGrant& g) { g.grant_id = "not a uuid"; }, "invalid UUID"},
      {[](PgGrant& g) { g.claim_id = "zz"; }, "invalid UUID"},
      {[](PgGrant& g) { g.claim_id = "{B7C9D1E3-2A4F-4B6D-8E0A-C1F3E5A7B9D2}"; },
       "PostgreSQL grant does not match pending request"},
      {[](PgGrant& g) { g.claim_id = "c7c9d1e3-2a4f-4b6d-8e0a-c1f3e5a7b9d2"; },
       "PostgreSQL grant does not match pending request"},
      {[](PgGrant& g) { g.endpoint_id = std::string(64, 'f'); },
       "PostgreSQL grant does not match pending request"},
      // A mismatch is reported before the expiry.
      {[](PgGrant& g) {
         // Two faults at once, a foreign endpoint and an expiry long past. The reported message
         // shows which check runs first.
         g.endpoint_id = std::string(1, 'x');
         g.expires_at = 0;
       },
       "PostgreSQL grant does not match pending request"},
      {[](PgGrant& g) { g.admin_user = std::string(63, 'u'); }, "ok"},
      {[](PgGrant& g) { g.admin_user = std::string(64, 'u'); },
       "invalid PostgreSQL administrator identity"},
      {[](PgGrant& g) {
         // The limit of 63 counts bytes. These 32 two-byte characters make 64 bytes and are
         // refused, although they are few as characters.
         g.admin_user.clear();
         for (int i = 0; i < 32; ++i) g.admin_user += "\xc3\xa9";  // 64 bytes, 32 characters
       },
       "invalid PostgreSQL administrator identity"},
      {[](PgGrant& g) { g.admin_database = "post\tgres"; },
       "invalid PostgreSQL administrator identity"},
      {[](PgGrant& g) { g.admin_database.clear(); }, "invalid PostgreSQL administrator identity"},
      {[](PgGrant& g) { g.admin_password.clear(); }, "ok"},
      {[](PgGrant& g) { g.admin_password = std::string(1024, 'p'); }, "ok"},
      {[](PgGrant& g) { g.admin_password = std::string(1025, 'p'); },
       "invalid PostgreSQL administrator credential"},
      {[](PgGrant& g) { g.admin_password = std::string("a\0b", 3); },
       "invalid PostgreSQL administrator credential"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Sixty seconds ahead is well inside the window, so the expiry does not hide the failure a
    // case is after.
    PgGrant changed = grant(kCredentialsNow + 60);
    cases[i].change(changed);
    EXPECT_EQ(check(changed), cases[i].failure) << "case " << i;
  }
}

TEST(FailureCodes, ElevenCodesAndTwoMoreAreAllowedExactly) {
  for (std::string_view code :
       {"postgres_authentication_failed", "postgres_authentication_policy",
        "postgres_permission_denied", "postgres_database_not_found",
        "postgres_tls_configuration_required", "postgres_tls_verification_failed",
        "postgres_endpoint_untrusted", "postgres_connection_failed",
        "postgres_provisioning_timeout", "postgres_setup_failed", "grant_expired",
        "provision_failed", "endpoint_unavailable"}) {
    EXPECT_TRUE(postgres::provision_error_code_allowed(code)) << code;
  }
  // The match is exact: a different letter case, a trailing space and an empty code are each
  // turned down.
  for (std::string_view code : {"GRANT_EXPIRED", "grant_expired ", "", "unknown"}) {
    EXPECT_FALSE(postgres::provision_error_code_allowed(code)) << code;
  }
}

// Records what it was asked to seal.
struct RecordingCipher {
  // seal_json() is const, as a cipher's sealing call may be made on a const object, so the
  // recorded text has to be mutable. It holds the last call only.
  mutable std::string associated_data;
  template <class T>
  std::string seal_json(std::string_view data, const T& value) const {
    associated_data = std::string(data);
    // The value stays readable behind a marker, so the test can see what was handed over for
    // sealing.
    return "sealed:" + json::to_text(value);
  }
};

TEST(ResultWrapper, SealsUnderItsOwnPrefixAndTheJobsIdentity) {
  RecordingCipher cipher;
  const boost::json::value result = {{"digest", "abc"}};
  const boost::json::object wrapped =
      postgres::json_envelope(cipher, "node-a", "job-1", "sha256", result);
  // The associated data names the node, the job and the kind of result. With authenticated
  // encryption, a result sealed for one job then does not open under the identity of another.
  EXPECT_EQ(cipher.associated_data,
            std::string(build::kPostgresResultPrefix) + "node-a/job-1/sha256");
  // The prefix brings its own slash; without it, the prefix and the node name would run together.
  EXPECT_TRUE(build::kPostgresResultPrefix.ends_with("/"));
  // The wrapper has a single key, so nothing of the result travels beside the ciphertext.
  ASSERT_EQ(wrapped.size(), 1u);
  EXPECT_EQ(wrapped.at("velnor_ciphertext").as_string(), R"(sealed:{"digest":"abc"})");
}

TEST(GeneratedCredentials, ARealServerAcceptsTheVerifier) {
  support::PostgresServer& server = support::PostgresServer::shared();
  // A provisioning id of its own, so that a rerun against a kept cluster cannot collide.
  const std::string provisioning = codec::new_uuid_v4();
  const postgres::GeneratedCredentials generated =
      postgres::generate_credentials(kCredentialsNode, provisioning, kCredentialsGrant);
  // PostgreSQL recognises a password already in SCRAM verifier form and stores it without hashing
  // it again.
  server.psql("CREATE ROLE " + postgres::identifier(generated.username) + " LOGIN PASSWORD " +
              postgres::literal(generated.scram_verifier));
  // The server keeps the verifier as given: the password itself never reached it.
  std::string stored = server.psql("SELECT rolpassword FROM pg_authid WHERE rolname=" +
                                   postgres::literal(generated.username));
  while (!stored.empty() && stored.back() == '\n') stored.pop_back();
  // The trailing newline of psql's output is stripped first, as the comparison is exact.
  EXPECT_EQ(stored, generated.scram_verifier);

  runtime::Runtime runtime;
  const postgres::LocalEndpoint endpoint{"unix", server.socket_directory().string(), server.port()};
  {
    // The login uses the plain password while the server holds only the verifier, so it succeeds
    // only if the two belong together. The block ends the client's life before the role is
    // dropped.
    postgres::Client client = runtime.block_on(
        postgres::connect("postgres", generated.username, generated.password, endpoint, {}));
    const postgres::Rows rows = runtime.block_on(client.query("SELECT current_user"));
    ASSERT_EQ(rows.rows.size(), 1u);
    EXPECT_EQ(rows.rows[0][0], generated.username);
  }

  try {
    runtime.block_on(
        postgres::connect("postgres", generated.username, generated.password + "x", endpoint, {}));
    // Records the failure without leaving the test, so the role is still dropped below.
    ADD_FAILURE() << "a wrong password logged in";
  } catch (...) {
    // setup_failed is only the fallback passed in for errors that are not recognised. Getting
    // authentication_failed shows that the refusal was classified by its cause.
    EXPECT_EQ(postgres::provision_failure(std::current_exception(),
                                          postgres::ProvisionFailure::setup_failed),
              postgres::ProvisionFailure::authentication_failed);
  }
  // The cluster may be kept between runs, so the role is removed here and does not pile up.
  server.psql("DROP ROLE " + postgres::identifier(generated.username));
}

}  // namespace
