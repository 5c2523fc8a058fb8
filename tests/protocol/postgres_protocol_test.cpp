/*
 * Checks the records and rules for setting up a PostgreSQL database on a node. Decoding settles
 * only the shape of a message; the separate functions candidate_valid, credential_text and
 * result_valid then judge the values, so some records decode and are still refused. A candidate
 * carries a digest of its own transport, host and port, and a result must match both that
 * candidate and the names derived from node and provisioning id. The helpers build consistent
 * records, from which cases depart one member at a time.
 */
#include "protocol/postgres_protocol.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using postgres_protocol::candidate_valid;
using postgres_protocol::credential_text;
using postgres_protocol::result_valid;

// True when `text` decodes as T.
template <class T>
bool decodes(std::string_view text) {
  // Only a decoding error counts as a refusal; other exceptions escape and fail the test.
  try {
    json::from_text<T>(text);
    return true;
  } catch (const json::DecodeError&) {
    return false;
  }
}

// Computes the digest from the members given, so a refused candidate fails for its transport, host
// or port and not for a stale digest.
PgCandidate candidate(std::string transport, std::string host, std::uint16_t port) {
  PgCandidate out{"", std::move(transport), std::move(host), port};
  out.endpoint_id = postgres_protocol::endpoint_id(out.transport, out.host, out.port);
  return out;
}

// Changes ASCII letters only and does not depend on the locale.
std::string upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

constexpr std::string_view kNode = "node-a";
constexpr std::string_view kProvisioning = "6f1c2a34-1b2c-4d5e-8f90-123456789abc";

TEST(PgCandidateRules, FixedLocalEndpointsWithTheirDigestOnly) {
  const PgCandidate good = candidate("unix", "/var/run/postgresql", 5432);
  // 64 characters of lower-case hex; the upper-case copy below is refused although it spells the
  // same number.
  EXPECT_EQ(good.endpoint_id.size(), 64u);
  EXPECT_TRUE(candidate_valid(good));
  EXPECT_TRUE(candidate_valid(candidate("tcp", "::1", 5432)));
  EXPECT_TRUE(candidate_valid(candidate("unix", "/tmp", 65535)));

  // Hosts are matched as exact text with their transport. A closing slash, a capital letter or the
  // name localhost is enough for a refusal, and /tmp is a host for unix but not for tcp.
  EXPECT_FALSE(candidate_valid(candidate("unix", "/var/run/postgresql/", 5432)));
  EXPECT_FALSE(candidate_valid(candidate("Unix", "/var/run/postgresql", 5432)));
  EXPECT_FALSE(candidate_valid(candidate("tcp", "localhost", 5432)));
  EXPECT_FALSE(candidate_valid(candidate("tcp", "/tmp", 5432)));
  EXPECT_FALSE(candidate_valid(candidate("unix", "/tmp", 0)));
  PgCandidate shouting = good;
  shouting.endpoint_id = upper(good.endpoint_id);
  EXPECT_FALSE(candidate_valid(shouting));
  // Port 5433 would pass with its own digest; here the digest still covers 5432.
  PgCandidate other_port = good;
  other_port.port = 5433;
  EXPECT_FALSE(candidate_valid(other_port));
}

TEST(PgCandidateRecord, PortIsAPlainIntegerOfSixteenBits) {
  const std::string id(64, 'a');
  const auto body = [&](std::string_view port) {
    return R"({"endpoint_id":")" + id + R"(","transport":"unix","host":"/tmp","port":)" +
           std::string(port) + "}";
  };
  // Decoding checks only that the number fits 16 bits. Port 0 decodes, though candidate_valid
  // refuses it.
  EXPECT_TRUE(decodes<PgCandidate>(body("0")));
  EXPECT_TRUE(decodes<PgCandidate>(body("65535")));
  for (std::string_view port : {"65536", "-1", "5432.0", "\"5432\"", "null"}) {
    EXPECT_FALSE(decodes<PgCandidate>(body(port))) << port;
  }
  const PgCandidate decoded = json::from_text<PgCandidate>(body("5432"));
  // The text built by body is compact and in record order, so the written record must equal it
  // byte for byte.
  EXPECT_EQ(json::to_text(decoded), body("5432"));
  // The array form holds every member in record order.
  EXPECT_TRUE(decodes<PgCandidate>(R"([")" + id + R"(","unix","/tmp",5432])"));
  // Inserting at offset 1 puts the member right after the opening brace. The first case adds an
  // unknown key, the second a port that the object already has.
  EXPECT_FALSE(decodes<PgCandidate>(body("1").replace(1, 0, R"("extra":1,)")));
  EXPECT_FALSE(decodes<PgCandidate>(body("1").replace(1, 0, R"("port":1,)")));
}

// The expiry member must bring its own trailing comma; an empty argument leaves the member out
// altogether.
std::string approve_body(std::string_view expiry_member) {
  return std::string(R"({"provisioning_id":"6f1c2a34-1b2c-4d5e-8f90-123456789abc",)") +
         R"("endpoint_id":"e","approval_id":"a","admin_user":"postgres",)" +
         R"("admin_password":"pw","admin_database":"postgres",)" + std::string(expiry_member) +
         R"("purpose":"compute_results"})";
}

TEST(PgApproveRecord, ExpiryDefaultsTo900AndNullDoesNotDecode) {
  const PgApprove absent = json::from_text<PgApprove>(approve_body(""));
  EXPECT_EQ(absent.expires_in_seconds, 900u);
  EXPECT_FALSE(absent.expected_grant_id.has_value());
  const PgApprove sent = json::from_text<PgApprove>(approve_body(R"("expires_in_seconds":900,)"));
  // Leaving the expiry out and sending the default of 900 must give one text, so the two count as
  // the same approval.
  EXPECT_EQ(postgres_protocol::approval_text(absent), postgres_protocol::approval_text(sent));
  EXPECT_NE(postgres_protocol::approval_text(absent).find(R"("expected_grant_id":null)"),
            std::string::npos);
  // The record takes these values as they are, and decoding applies no upper limit of an hour:
  // 3601 comes through unchanged.
  for (std::uint32_t seconds : {59u, 3600u, 3601u}) {
    const PgApprove decoded = json::from_text<PgApprove>(
        approve_body(R"("expires_in_seconds":)" + std::to_string(seconds) + ","));
    EXPECT_EQ(decoded.expires_in_seconds, seconds);
  }
  // Null is refused for the expiry, which has a default instead of an empty state, but accepted
  // for the grant id, which is optional.
  EXPECT_FALSE(decodes<PgApprove>(approve_body(R"("expires_in_seconds":null,)")));
  EXPECT_FALSE(decodes<PgApprove>(approve_body(R"("expires_in_seconds":-1,)")));
  EXPECT_TRUE(decodes<PgApprove>(approve_body(R"("expected_grant_id":null,)")));
}

TEST(PgApproveRecord, ReorderedMembersGiveOneCanonicalText) {
  const PgApprove ordered = json::from_text<PgApprove>(approve_body(""));
  const PgApprove reordered = json::from_text<PgApprove>(
      R"({ "purpose" : "compute_results", "admin_database":"postgres","admin_password":"pw",)"
      R"("admin_user":"postgres","approval_id":"a","endpoint_id":"e",)"
      R"("provisioning_id":"6f1c2a34-1b2c-4d5e-8f90-123456789abc"})");
  // The text is written from the decoded record, so member order and white space in the request
  // leave no trace.
  EXPECT_EQ(postgres_protocol::approval_text(ordered), postgres_protocol::approval_text(reordered));
  PgApprove other_password = ordered;
  // One letter in another case must show, so the password is part of the text and is compared
  // exactly.
  other_password.admin_password = "pW";
  EXPECT_NE(postgres_protocol::approval_text(ordered),
            postgres_protocol::approval_text(other_password));
}

TEST(CredentialText, LengthsInBytesAndNoControlCharacters) {
  struct Case {
    std::string text;
    bool valid;
  };
  // "é" is two bytes: 31 of them and one ASCII byte make 63 bytes of 32 characters.
  std::string e63;
  for (int i = 0; i < 31; ++i) e63 += "\xc3\xa9";
  e63 += "x";
  // The limit counts bytes, so a 64th byte fails even though e63 holds only 32 characters. Control
  // characters include DEL and the two-byte range U+0080 to U+009F: c2 85 is refused, while c2 a0,
  // the no-break space, lies just above it and passes.
  const std::vector<Case> cases = {
      {std::string(63, 'a'), true},
      {std::string(64, 'a'), false},
      {e63, true},
      {e63 + "x", false},
      {"with space", true},
      {"tab\there", false},
      {"del\x7fhere", false},
      {"nel\xc2\x85here", false},
      {"nbsp\xc2\xa0here", true},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(credential_text(c.text, 63, false), c.valid) << c.text;
  // The last argument allows an empty text; with false, as in the cases above, empty is refused.
  EXPECT_TRUE(credential_text("", 1024, true));
  EXPECT_FALSE(credential_text(std::string(1025, 'p'), 1024, true));
}

// Takes the names from the fixed node and provisioning id and the endpoint from the candidate, so
// only the password is left for a case to choose.
PgProvisioned provisioned(const PgCandidate& where, std::string password) {
  return {postgres_protocol::database_name(kNode, kProvisioning),
          postgres_protocol::login_name(kNode, kProvisioning),
          std::move(password),
          where.host,
          where.port,
          where.transport};
}

TEST(PgProvisionedRules, GeneratedNamesPasswordBoundsAndTheCandidatesEndpoint) {
  const PgCandidate where = candidate("tcp", "127.0.0.1", 5432);
  const PgProvisioned good = provisioned(where, std::string(32, 'p'));
  // The prefix takes 7 of the 27 characters, leaving 20 for the digest. Both names stay below
  // PostgreSQL's usual limit of 63 bytes for an identifier.
  EXPECT_EQ(good.database.size(), 27u);
  EXPECT_EQ(good.username.size(), 33u);
  EXPECT_EQ(good.database, "velnor_" + postgres_protocol::name_digest(kNode, kProvisioning));
  EXPECT_TRUE(result_valid(good, where, kNode, kProvisioning));
  // Passwords of 32 to 512 bytes are accepted; 31 and 513 fall just outside.
  EXPECT_TRUE(result_valid(provisioned(where, std::string(512, 'p')), where, kNode, kProvisioning));
  EXPECT_FALSE(result_valid(provisioned(where, std::string(31, 'p')), where, kNode, kProvisioning));
  EXPECT_FALSE(
      result_valid(provisioned(where, std::string(513, 'p')), where, kNode, kProvisioning));
  // 31 letters and a tab make 32 bytes, so the length is right and the control character is what
  // fails.
  EXPECT_FALSE(
      result_valid(provisioned(where, std::string(31, 'p') + "\t"), where, kNode, kProvisioning));

  PgProvisioned shouting = good;
  shouting.database = upper(good.database);
  EXPECT_FALSE(result_valid(shouting, where, kNode, kProvisioning));
  // The names are derived again from the node given here, and those of another node do not match.
  EXPECT_FALSE(result_valid(good, where, "node-b", kProvisioning));
  // These three candidates differ from the result in host, port and transport in turn.
  EXPECT_FALSE(result_valid(good, candidate("tcp", "::1", 5432), kNode, kProvisioning));
  EXPECT_FALSE(result_valid(good, candidate("tcp", "127.0.0.1", 5433), kNode, kProvisioning));
  EXPECT_FALSE(result_valid(good, candidate("unix", "127.0.0.1", 5432), kNode, kProvisioning));
}

TEST(PgCompleteRecord, ResultAndErrorAreOptionalAndWrittenAsNull) {
  // The object is left open so that each case can add its members and the closing brace.
  const std::string head =
      R"({"node_id":"n","provisioning_id":"p","endpoint_id":"e","grant_id":"g","claim_id":"c")";
  const PgComplete neither = json::from_text<PgComplete>(head + "}");
  // An absent member and a null one read the same, and writing puts both out as null.
  EXPECT_FALSE(neither.result || neither.error);
  EXPECT_EQ(json::to_text(neither), head + R"(,"result":null,"error":null})");
  const PgComplete failed =
      json::from_text<PgComplete>(head + R"(,"result":null,"error":"grant_expired"})");
  EXPECT_EQ(failed.error, "grant_expired");
  const PgComplete both = json::from_text<PgComplete>(
      head + R"(,"result":{"database":"d","username":"u","password":"p","host":"/tmp",)" +
      R"("port":5432,"transport":"unix"},"error":"grant_expired"})");
  // Decoding does not treat result and error as exclusive; code that needs just one of them has to
  // check for itself.
  EXPECT_TRUE(both.result && both.error);
  EXPECT_EQ(both.result->port, 5432);
  EXPECT_FALSE(decodes<PgCredentialsRequest>(R"({"provisioning_id":"p","node":"n"})"));
}

}  // namespace
