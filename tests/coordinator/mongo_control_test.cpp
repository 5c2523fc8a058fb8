// MongoDB provisioning on the coordinator, in-process on a manual clock: the records' codecs, the
// approval with its repeat and capacity rules, the one-time claim, the completion, the expiry
// boundaries and the status view.
#include "coordinator/mongo_control.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "coordinator/vault.hpp"
#include "core/build_constants.hpp"
#include "core/codec.hpp"
#include "core/json.hpp"
#include "protocol/mongo_protocol.hpp"
#include "job_fixture.hpp"
#include "support/files.hpp"

namespace {

using coordinator::Response;
using job_fixture::Fixture;
using job_fixture::kNow;

// Held as a std::string because the helpers below join it with + into JSON bodies, which a
// string_view does not support here.
const std::string kStorageNode(build::kDesignatedStorageNode);
// One body serves the 400, 409, 429 and 503 answers checked below, so only the status code tells a
// caller why it was refused. The 401 answer has its own body.
constexpr std::string_view kRefusal = R"({"error":"MongoDB provisioning unavailable or changed"})";
constexpr std::string_view kApprovalId = "6f1d2c3b-4a59-4e8f-9b0a-1c2d3e4f5a6b";
constexpr std::string_view kOtherApprovalId = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
constexpr std::string_view kClaimId = "11111111-2222-4333-8444-555555555555";
constexpr std::string_view kSecondClaimId = "66666666-7777-4888-9999-aaaaaaaaaaaa";

// Each flag removes one precondition of the feature, so a fixture can show which check answers
// when that one is missing.
struct Options {
  bool vault = true;
  bool storage_node = true;  // metrics_storage_node names the designated node
  bool enrolled = true;      // the designated node is enrolled
};

// The designated node gets the metrics capability only when the config also names it as storage
// node; otherwise it is enrolled as an ordinary sha256 node. node-a is always present as the
// enrolled node that must not receive a grant.
job_fixture::Nodes nodes_of(const Options& options) {
  job_fixture::Nodes nodes{{"node-a", {"sha256"}}};
  if (options.enrolled) {
    nodes[kStorageNode] = options.storage_node ? std::vector<std::string>{"metrics.store.v1"}
                                               : std::vector<std::string>{"sha256"};
  }
  return nodes;
}

// Goes through the record's own writer instead of pasting text, so passwords with quotes,
// backslashes or control characters still give valid JSON.
std::string approval_body(std::string_view id, const std::string& password,
                          const std::string& user = "admin",
                          const std::string& node = kStorageNode) {
  MongoApproval approval{std::string(id), node, user, password};
  return json::to_text(approval);
}

// `code` is pasted in unquoted: pass null as it stands, or a string with its own JSON quotes, such
// as R"("setup_failed")". The ids are not escaped either, which is enough for the plain text used
// here.
std::string completion_body(std::string_view grant_id, std::string_view claim_id,
                            std::string_view state, std::string_view code = "null",
                            const std::string& node = kStorageNode) {
  return R"({"node_id":")" + node + R"(","grant_id":")" + std::string(grant_id) +
         R"(","claim_id":")" + std::string(claim_id) + R"(","state":")" + std::string(state) +
         R"(","error_code":)" + std::string(code) + "}";
}

class MongoTest : public ::testing::Test {
 protected:
  // The default argument lets TEST_F construct the class without parameters, while the derived
  // fixtures pass their own options. The callback captures the options by value and writes a
  // 32-byte key file beside the database when a vault is wanted.
  explicit MongoTest(Options options = {})
      : fixture(nodes_of(options), [options](config::CoordinatorConfig& config) {
          if (options.storage_node) config.metrics_storage_node = kStorageNode;
          if (options.vault) {
            config.postgres_vault_key_file = config.database.parent_path() / "vault.key";
            support::write_private_file(*config.postgres_vault_key_file, std::string(32, 'v'));
          }
        }) {}

  Response approve(const std::string& body) const {
    return fixture.request("POST", "/v1/mongo/approve", fixture.producer(), body);
  }
  // The default password contains a double quote, so the usual path also exercises JSON escaping
  // when sealing and when handing out. A std::string argument picks the overload taking a whole
  // body and a string_view picks this one; a bare string literal would be ambiguous between them.
  Response approve(std::string_view id, const std::string& password = "s3cret\"pass") const {
    return approve(approval_body(id, password));
  }
  // A grant is handed out in the answer's wiped body alone; it is returned here as text.
  Response claim(std::string_view claim_id, const std::string& node = kStorageNode) const {
    return job_fixture::readable(fixture.request(
        "POST", "/v1/nodes/mongo/claim", fixture.node(node),
        R"({"node_id":")" + node + R"(","claim_id":")" + std::string(claim_id) + R"("})"));
  }
  // Always sends the storage node's token, whatever node_id the body names. A body naming node-a
  // therefore tests a mismatch between token and body.
  Response complete(const std::string& body) const {
    return fixture.request("POST", "/v1/nodes/mongo/complete", fixture.node(kStorageNode), body);
  }
  Response status() const { return fixture.request("GET", "/v1/mongo/status", fixture.producer()); }
  // The time is passed in and not read from the fixture's clock, so a test can place a heartbeat
  // before or at the current moment and probe the freshness limit.
  void heartbeat(std::int64_t at) const { fixture.heartbeat_row(kStorageNode, {}, 1, at); }

  // status/claim_id/cipher present/error_code/updated of a grant row.
  std::string row(std::string_view id) const {
    // Joining NULL with || gives NULL for the whole text, hence the COALESCE calls. The
    // parentheses around IS NOT NULL are needed because || binds tighter than IS. A fresh approval
    // reads "queued/-/1/-/1700000000". The row must exist, as the result is dereferenced
    // unchecked.
    return *fixture.value<std::string>(
        "SELECT status||'/'||COALESCE(claim_id,'-')||'/'||(admin_cipher IS NOT NULL)||'/'||"
        "COALESCE(error_code,'-')||'/'||updated FROM mongo_grants WHERE id=?1",
        id);
  }
  std::int64_t rows() const {
    return *fixture.value<std::int64_t>("SELECT COUNT(*) FROM mongo_grants");
  }

  // A grant row written directly, its credential sealed as an approval would seal it.
  // `sealed_for` names the grant whose associated data seals it (the row's own by default).
  void queued_row(std::string_view id, std::int64_t created, std::string_view plaintext,
                  std::string_view sealed_for = {}) const {
    // Bypasses the approval route and its rule of one open grant, so tests can create old grants,
    // several queued grants or credentials that will not open. Without a vault a single byte is
    // stored, which keeps the cipher column non-null as in a queued grant.
    const auto* vault = fixture.state.vault();
    const std::string aad =
        coordinator::mongo_control::aad(sealed_for.empty() ? id : sealed_for, kStorageNode);
    std::vector<std::uint8_t> sealed =
        vault ? vault->seal(codec::as_bytes(aad), codec::as_bytes(plaintext))
              : std::vector<std::uint8_t>{1};
    // The expiry is always created + 300, the lifetime an approval gives. ?5 is bound twice, so
    // the creation and update times start equal. The values are positional and must follow the
    // table's column order.
    fixture.execute("INSERT INTO mongo_grants VALUES(?1,?2,x'00',?3,NULL,'queued',?4,?5,?5,NULL)",
                    id, kStorageNode, std::span<const std::uint8_t>(sealed), created + 300,
                    created);
  }

  // The text is compared byte for byte, so the key order here is part of what the tests fix. The
  // expiry is ISO text in this view, whereas the grant given to the node carries it as a number.
  // `code` needs its own JSON quotes unless it is null.
  static std::string view(std::string_view id, std::string_view status, std::int64_t expires,
                          std::string_view code = "null") {
    return R"({"approval_id":")" + std::string(id) + R"(","node_id":")" + kStorageNode +
           R"(","status":")" + std::string(status) + R"(","expires_at":")" +
           coordinator::iso(expires) + R"(","error_code":)" + std::string(code) + "}";
  }
  static std::string approval_answer(std::string_view id, std::string_view status,
                                     std::int64_t expires, std::string_view code = "null") {
    return R"({"approval":)" + view(id, status, expires, code) + "}";
  }

  Fixture fixture;
};

class MongoWithoutVault : public MongoTest {
 protected:
  MongoWithoutVault() : MongoTest(Options{.vault = false}) {}
};
// The designated node stays enrolled here but the config does not name it, so its token is still
// accepted and the refusals come from the missing configuration.
class MongoNotStorageNode : public MongoTest {
 protected:
  MongoNotStorageNode() : MongoTest(Options{.storage_node = false}) {}
};
class MongoNotEnrolled : public MongoTest {
 protected:
  MongoNotEnrolled() : MongoTest(Options{.storage_node = false, .enrolled = false}) {}
};

// ---- Records

TEST(MongoRecords, WriteTheirKeysInOrder) {
  // The password mixes a quote, a backslash, control byte 0x01 and a two-byte UTF-8 character. The
  // first three must come out escaped, the last unchanged as raw bytes; the expected text leaves
  // the raw literal for those bytes because hex escapes do not work inside it.
  MongoApproval approval{"a", "n", "admin", "p\"\\\x01\xC3\xA9"};
  EXPECT_EQ(json::to_text(approval),
            R"({"approval_id":"a","node_id":"n","admin_user":"admin","admin_password":"p\"\\\u0001)"
            "\xC3\xA9\"}");
  // An empty reply still writes its key with null, and this exact text is what a claim returns
  // when no grant waits.
  MongoClaimReply none;
  EXPECT_EQ(json::to_text(none), R"({"grant":null})");
  MongoGrant grant{"g", "c", "n", 1700000300, "admin", "pw"};
  EXPECT_EQ(json::to_text(grant),
            R"({"grant_id":"g","claim_id":"c","node_id":"n","expires_at":1700000300,)"
            R"("admin_user":"admin","admin_password":"pw"})");
  MongoCompletion ready{"n", "g", "c", MongoState::ready, std::nullopt};
  EXPECT_EQ(json::to_text(ready),
            R"({"node_id":"n","grant_id":"g","claim_id":"c","state":"ready","error_code":null})");
  MongoCompletion failed{"n", "g", "c", MongoState::failed, MongoFailure::verification_failed};
  EXPECT_EQ(json::to_text(failed),
            R"({"node_id":"n","grant_id":"g","claim_id":"c","state":"failed",)"
            R"("error_code":"verification_failed"})");
}

TEST(MongoRecords, ReadersAreStrict) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Returns the error text, or "decoded" when nothing was thrown, so a reader that wrongly accepts
  // its input shows up as a plain string mismatch.
  const auto grant_failure = [](const std::string& text) {
    try {
      json::from_text<MongoGrant>(text);
    } catch (const json::DecodeError& error) {
      return error.message();
    }
    return std::string("decoded");
  };
  // Every grant field except expires_at, 85 characters long. The columns below follow from that:
  // with both braces the text is 87 long, where the missing field is reported. Adding the key and
  // colon brings it to 100, so the 12-character quoted number ends at column 112 and 1.5 at 103.
  const std::string grant_fields =
      R"("grant_id":"g","claim_id":"c","node_id":"n","admin_user":"admin","admin_password":"p")";
  for (const Case& test : std::vector<Case>{
           {"[]",
            "invalid length 0, expected struct MongoGrant with 6 elements at line 1 column 2"},
           {R"({)" + grant_fields + R"(,"expires_at":"1700000300"})",
            "invalid type: string \"1700000300\", expected i64 at line 1 column 112"},
           {R"({)" + grant_fields + R"(,"expires_at":1.5})",
            "invalid type: floating point `1.5`, expected i64 at line 1 column 103"},
           {R"({)" + grant_fields + "}", "missing field `expires_at` at line 1 column 87"},
       }) {
    EXPECT_EQ(grant_failure(test.text), test.message) << test.text;
  }
  // A record can also be read from an array holding its fields in declaration order. That is why
  // "[]" above fails on its length and not on its type.
  const MongoGrant grant = json::from_text<MongoGrant>(R"(["g","c","n",1700000300,"admin","p"])");
  EXPECT_EQ(grant.expires_at, 1700000300);

  const auto failure = [](auto decode) {
    try {
      decode();
    } catch (const json::DecodeError& error) {
      return error.message();
    }
    return std::string("decoded");
  };
  EXPECT_EQ(failure([] { json::from_text<MongoClaimReply>("[]"); }),
            "invalid length 0, expected struct MongoClaimReply with 1 element at line 1 column 2");
  EXPECT_EQ(failure([] { json::from_text<MongoApproval>(R"({"approval_id":"a","x":1})"); }),
            "unknown field `x`, expected one of `approval_id`, `node_id`, `admin_user`, "
            "`admin_password` at line 1 column 22");
  // A repeated key is an error instead of the last value winning. Column 24 is the end of the
  // second key, so it is rejected before its value is read.
  EXPECT_EQ(failure([] { json::from_text<MongoClaimRequest>(R"({"node_id":"a","node_id":"b"})"); }),
            "duplicate field `node_id` at line 1 column 24");
  EXPECT_EQ(failure([] { json::from_text<MongoState>(R"("done")"); }),
            "unknown variant `done`, expected `ready` or `failed` at line 1 column 6");
  EXPECT_EQ(failure([] { json::from_text<MongoFailure>(R"("other")"); }),
            "unknown variant `other`, expected one of `command_expired`, `identity_mismatch`, "
            "`local_state_unavailable`, `authentication_failed`, `server_unavailable`, "
            "`permission_denied`, `ownership_mismatch`, `setup_failed`, `verification_failed` at "
            "line 1 column 7");

  // An absent error code reads as none.
  const MongoCompletion completion = json::from_text<MongoCompletion>(
      R"({"node_id":"n","grant_id":"g","claim_id":"c","state":"ready"})");
  EXPECT_FALSE(completion.error_code);
}

TEST(MongoControl, AssociatedDataAndStoredCodes) {
  using namespace coordinator::mongo_control;
  // The associated data binds a sealed credential to its grant id and node id, so a cipher moved
  // to another grant's row will not open.
  EXPECT_EQ(aad("g", "n"), std::string(build::kMongoApprovalLabel) + ":g:n");
  EXPECT_EQ(error_code_text(std::nullopt), std::nullopt);
  EXPECT_EQ(error_code_text(MongoFailure::command_expired), "command_expired");
  EXPECT_EQ(error_code_text(MongoFailure::verification_failed), "verification_failed");
  EXPECT_TRUE(uuid(kApprovalId));
  // Only the lowercase hyphenated form counts as a uuid. Upper case and braces are refused, so one
  // id cannot appear under two spellings.
  EXPECT_FALSE(uuid("6F1D2C3B-4A59-4E8F-9B0A-1C2D3E4F5A6B"));
  EXPECT_FALSE(uuid("{6f1d2c3b-4a59-4e8f-9b0a-1c2d3e4f5a6b}"));
}

// ---- Approval

TEST_F(MongoTest, ApprovalRefusesBadFields) {
  struct Case {
    std::string body;
    std::uint16_t status;
  };
  // Field errors give 400 and a wrong node gives 409. The password cases cover one byte over the
  // limit, empty, and control characters: tab, U+0085 as the bytes C2 85, and 0x7F. The last case
  // breaks both kinds of rule and must get 409, which fixes the order of the checks.
  const std::vector<Case> cases = {
      {approval_body(kApprovalId, "pw", "Admin"), 400},
      {approval_body(kApprovalId, "pw", "admin "), 400},
      {approval_body(kApprovalId, std::string(1025, 'p')), 400},
      {approval_body(kApprovalId, ""), 400},
      {approval_body(kApprovalId, "a\tb"), 400},
      {approval_body(kApprovalId, "a\xC2\x85z"), 400},
      {approval_body(kApprovalId, "a\x7F"), 400},
      {approval_body("6F1D2C3B-4A59-4E8F-9B0A-1C2D3E4F5A6B", "pw"), 400},
      {approval_body(kApprovalId, "pw", "admin", "node-a"), 409},
      // The node check comes before the field checks.
      {approval_body(kApprovalId, "", "Admin", "node-a"), 409},
  };
  for (const Case& test : cases) {
    Response answer = approve(test.body);
    EXPECT_EQ(answer.status, test.status) << test.body;
    EXPECT_EQ(answer.body, kRefusal);
  }
  // None of the refusals may leave a row behind, since a stored grant would block later approvals
  // until it expired.
  EXPECT_EQ(rows(), 0);
  // Approving takes the producer's token; an enrolled node's token is turned away even with a
  // valid body.
  EXPECT_EQ(fixture
                .request("POST", "/v1/mongo/approve", fixture.node("node-a"),
                         approval_body(kApprovalId, "pw"))
                .status,
            401);
  // Exactly 1024 bytes, multi-byte characters included, pass.
  std::string longest = std::string(1022, 'p') + "\xC3\xA9";
  // 1022 single bytes plus one two-byte character make 1024 bytes but 1023 characters.
  EXPECT_EQ(approve(kApprovalId, longest).status, 202);
}

TEST_F(MongoTest, ApprovalIsStoredOnceAndRepeatsAnswerTheCurrentView) {
  // 202 marks a newly stored approval and 200 a repeat of a known one, so a producer can resend
  // after a lost answer without creating a second grant.
  Response first = approve(kApprovalId);
  EXPECT_EQ(first.status, 202);
  EXPECT_EQ(first.body, approval_answer(kApprovalId, "queued", kNow + 300));
  EXPECT_EQ(row(kApprovalId), "queued/-/1/-/" + std::to_string(kNow));
  // The credential is kept only sealed.
  const std::string cipher = *fixture.value<std::string>(
      "SELECT hex(admin_cipher) FROM mongo_grants WHERE id=?1", kApprovalId);
  // The search stops before the password's quote, which JSON would escape, so plain JSON in the
  // column would be caught too. The hex of "s3cret" is 733363726574, all digits, so upper or lower
  // case hex makes no difference to the comparison.
  EXPECT_EQ(cipher.find(codec::hex(codec::as_bytes("s3cret"))), std::string::npos);

  // Ten seconds later the repeat returns the same body: a repeat does not extend the expiry.
  fixture.set_now(kNow + 10);
  Response repeat = approve(kApprovalId);
  EXPECT_EQ(repeat.status, 200);
  EXPECT_EQ(repeat.body, first.body);
  EXPECT_EQ(rows(), 1);

  // Other content under the same id, and a new approval while one is open.
  EXPECT_EQ(approve(kApprovalId, "another").status, 409);
  Response other = approve(kOtherApprovalId);
  EXPECT_EQ(other.status, 409);
  EXPECT_EQ(other.body, kRefusal);

  // The expiry second itself already counts as expired. The repeat first expires the grant, which
  // clears the cipher and sets the code, and then answers 200 with that new state.
  fixture.set_now(kNow + 300);
  Response expired = approve(kApprovalId);
  EXPECT_EQ(expired.status, 200);
  EXPECT_EQ(expired.body,
            approval_answer(kApprovalId, "expired", kNow + 300, R"("command_expired")"));
  EXPECT_EQ(row(kApprovalId), "expired/-/0/command_expired/" + std::to_string(kNow + 300));
  EXPECT_EQ(approve(kApprovalId, "another").status, 409);
  // Once the open grant expired, a new approval is taken.
  EXPECT_EQ(approve(kOtherApprovalId).status, 202);
}

TEST_F(MongoTest, TableTakesExactly4096Rows) {
  // The filler rows are already expired, so they count towards the capacity without being an open
  // grant. One transaction covers all the inserts, which avoids a commit per row, and it must be
  // committed explicitly for the rows to stay.
  fixture.db([](sqlite::Database& db) {
    sqlite::Transaction transaction(db);
    sqlite::Statement insert = db.prepare(
        "INSERT INTO mongo_grants VALUES(?1,?2,x'00',NULL,NULL,'expired',0,0,0,"
        "'command_expired')");
    for (int i = 0; i < 4095; ++i) insert.run("old-" + std::to_string(i), kStorageNode);
    transaction.commit();
  });
  // 4095 filler rows plus this one reach the limit of 4096 exactly.
  EXPECT_EQ(approve(kApprovalId).status, 202);
  EXPECT_EQ(rows(), 4096);

  // The grant just stored has to expire first; while it is open, a second approval would get 409
  // and the capacity check would not show.
  fixture.set_now(kNow + 300);
  Response full = approve(kOtherApprovalId);
  EXPECT_EQ(full.status, 429);
  EXPECT_EQ(full.body, kRefusal);
  // A repeat adds no row, so it is still answered when the table is full.
  EXPECT_EQ(approve(kApprovalId).status, 200);
  EXPECT_EQ(rows(), 4096);
}

TEST_F(MongoWithoutVault, ApprovalNeedsTheVault) {
  Response answer = approve(kApprovalId);
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(answer.body, kRefusal);
  EXPECT_EQ(rows(), 0);
}

TEST_F(MongoNotStorageNode, ApprovalNeedsTheStorageNodeConfigured) {
  EXPECT_EQ(approve(kApprovalId).status, 409);
}

// ---- Claim and completion

TEST_F(MongoTest, CredentialIsHandedOutOnce) {
  ASSERT_EQ(approve(kApprovalId).status, 202);
  // The heartbeat must be in place before the claim, which is refused for a node not heard from
  // recently.
  heartbeat(kNow);
  fixture.set_now(kNow + 5);

  Response first = claim(kClaimId);
  ASSERT_EQ(first.status, 200);
  const MongoClaimReply reply = json::from_text<MongoClaimReply>(first.body);
  ASSERT_TRUE(reply.grant);
  EXPECT_EQ(reply.grant->grant_id, kApprovalId);
  EXPECT_EQ(reply.grant->claim_id, kClaimId);
  EXPECT_EQ(reply.grant->node_id, kStorageNode);
  EXPECT_EQ(reply.grant->expires_at, kNow + 300);
  EXPECT_EQ(reply.grant->admin_user, "admin");
  EXPECT_EQ(reply.grant->admin_password, "s3cret\"pass");
  // Checked on the raw text because the node receives the expiry as a bare JSON number: 1700000000
  // + 300.
  EXPECT_NE(first.body.find(R"("expires_at":1700000300,)"), std::string::npos);
  // Claiming clears the stored cipher in the same step that records the claim id, so after this
  // answer the coordinator has no credential left to hand out again.
  EXPECT_EQ(row(kApprovalId),
            "claimed/" + std::string(kClaimId) + "/0/-/" + std::to_string(kNow + 5));

  // Finding nothing to claim is a normal 200 with a null grant, not a refusal, so a polling node
  // need not treat it as an error.
  Response second = claim(kSecondClaimId);
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.body, R"({"grant":null})");

  // Only the claim that took the grant completes it.
  EXPECT_EQ(complete(completion_body(kApprovalId, kSecondClaimId, "ready")).status, 409);
  fixture.set_now(kNow + 20);
  Response done = complete(completion_body(kApprovalId, kClaimId, "ready"));
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(done.body, R"({"ok":true})");
  EXPECT_EQ(row(kApprovalId),
            "ready/" + std::string(kClaimId) + "/0/-/" + std::to_string(kNow + 20));

  // A repeat changes nothing; the other outcome is refused.
  fixture.set_now(kNow + 30);
  EXPECT_EQ(complete(completion_body(kApprovalId, kClaimId, "ready")).status, 200);
  // The update time stays at kNow + 20 although the repeat came at kNow + 30, which shows the
  // repeat was answered without writing the row.
  EXPECT_EQ(row(kApprovalId),
            "ready/" + std::string(kClaimId) + "/0/-/" + std::to_string(kNow + 20));
  Response other = complete(completion_body(kApprovalId, kClaimId, "failed", R"("setup_failed")"));
  EXPECT_EQ(other.status, 409);
  EXPECT_EQ(other.body, kRefusal);

  Response summary = status();
  EXPECT_EQ(summary.status, 200);
  EXPECT_EQ(summary.body, R"({"configured":true,"node_id":")" + kStorageNode + R"(","approval":)" +
                              view(kApprovalId, "ready", kNow + 300) + "}");
}

TEST_F(MongoTest, FailedCompletionKeepsItsCode) {
  ASSERT_EQ(approve(kApprovalId).status, 202);
  heartbeat(kNow);
  ASSERT_EQ(claim(kClaimId).status, 200);
  // One second before the expiry at kNow + 300 is the last moment a completion is accepted.
  fixture.set_now(kNow + 299);
  EXPECT_EQ(complete(completion_body(kApprovalId, kClaimId, "failed", R"("authentication_failed")"))
                .status,
            200);
  EXPECT_EQ(row(kApprovalId), "failed/" + std::string(kClaimId) + "/0/authentication_failed/" +
                                  std::to_string(kNow + 299));
  // A repeat with another code is still a repeat.
  EXPECT_EQ(complete(completion_body(kApprovalId, kClaimId, "failed", R"("setup_failed")")).status,
            200);
  EXPECT_EQ(status().body,
            R"({"configured":true,"node_id":")" + kStorageNode + R"(","approval":)" +
                view(kApprovalId, "failed", kNow + 300, R"("authentication_failed")") + "}");
}

TEST_F(MongoTest, CompletionFieldsMustAgree) {
  struct Case {
    std::string body;
    std::uint16_t status;
  };
  // A ready outcome must carry no error code and a failed one must carry one. The short claim id
  // has 11 digits in its last group instead of 12. In the final case the body names node-a while
  // the token is the storage node's, hence 401.
  for (const Case& test : std::vector<Case>{
           {completion_body(kApprovalId, kClaimId, "ready", R"("setup_failed")"), 400},
           {completion_body(kApprovalId, kClaimId, "failed"), 400},
           {completion_body("not-a-uuid", kClaimId, "ready"), 400},
           {completion_body(kApprovalId, "11111111-2222-4333-8444-55555555555", "ready"), 400},
           {completion_body(kApprovalId, kClaimId, "ready"), 409},  // unknown grant
           {completion_body(kApprovalId, kClaimId, "ready", "null", "node-a"), 401},
       }) {
    Response answer = complete(test.body);
    EXPECT_EQ(answer.status, test.status) << test.body;
  }
  // A grant never claimed cannot complete.
  ASSERT_EQ(approve(kApprovalId).status, 202);
  // The grant exists but is still queued with no claim id to match, so the completion is refused
  // and the row keeps its credential for a later claim.
  EXPECT_EQ(complete(completion_body(kApprovalId, kClaimId, "ready")).status, 409);
  EXPECT_EQ(row(kApprovalId), "queued/-/1/-/" + std::to_string(kNow));
}

TEST_F(MongoTest, ClaimNeedsAFreshHeartbeat) {
  ASSERT_EQ(approve(kApprovalId).status, 202);
  heartbeat(kNow);
  // The heartbeat is now 31 seconds old, one past the limit. The refusal must leave the grant
  // queued with its cipher, so the node can claim it once it has been heard again.
  fixture.set_now(kNow + 31);
  Response stale = claim(kClaimId);
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.body, kRefusal);
  EXPECT_EQ(row(kApprovalId), "queued/-/1/-/" + std::to_string(kNow));
  // Heard 30 s ago is fresh enough.
  heartbeat(kNow + 1);
  EXPECT_NE(json::from_text<MongoClaimReply>(claim(kClaimId).body).grant, std::nullopt);

  // A node that never sent a heartbeat.
  fixture.execute("DELETE FROM nodes");
  EXPECT_EQ(claim(kSecondClaimId).status, 409);
}

TEST_F(MongoTest, ClaimIsOnlyForTheStorageNode) {
  ASSERT_EQ(approve(kApprovalId).status, 202);
  heartbeat(kNow);
  // node-a gets a fresh heartbeat too, so its refusal can only come from not being the storage
  // node.
  fixture.heartbeat_row("node-a", {}, 1, kNow);
  Response other = claim(kClaimId, "node-a");
  EXPECT_EQ(other.status, 409);
  EXPECT_EQ(other.body, kRefusal);
  // A node id whose token the request does not carry.
  EXPECT_EQ(fixture
                .request("POST", "/v1/nodes/mongo/claim", fixture.node("node-a"),
                         R"({"node_id":")" + kStorageNode + R"(","claim_id":")" +
                             std::string(kClaimId) + R"("})")
                .status,
            401);
  EXPECT_EQ(claim("not-a-uuid").status, 400);
  EXPECT_EQ(row(kApprovalId), "queued/-/1/-/" + std::to_string(kNow));
}

TEST_F(MongoNotStorageNode, ClaimIsRefusedUntilConfigured) {
  heartbeat(kNow);
  EXPECT_EQ(claim(kClaimId).status, 409);
  EXPECT_EQ(complete(completion_body(kApprovalId, kClaimId, "ready")).status, 409);
  // Without a configured storage node the status route still answers, with configured false and
  // both other values null.
  EXPECT_EQ(status().body, R"({"configured":false,"node_id":null,"approval":null})");
}

TEST_F(MongoNotEnrolled, UnknownNodeIsUnauthorizedBeforeAnyOtherCheck) {
  // The body would fail in other ways as well: the claim id is no uuid and no storage node is
  // configured. Getting 401 shows that the node's identity is checked before those. node-a's token
  // is used because the named node is not enrolled.
  Response answer = fixture.request("POST", "/v1/nodes/mongo/claim", fixture.node("node-a"),
                                    R"({"node_id":")" + kStorageNode + R"(","claim_id":"x"})");
  EXPECT_EQ(answer.status, 401);
  EXPECT_EQ(answer.body, R"({"error":"unauthorized"})");
  EXPECT_EQ(fixture
                .request("POST", "/v1/nodes/mongo/complete", fixture.node("node-a"),
                         completion_body("x", "y", "ready"))
                .status,
            401);
}

TEST_F(MongoTest, GrantExpiringNowIsNeitherClaimableNorCompletable) {
  ASSERT_EQ(approve(kApprovalId).status, 202);
  // The heartbeat is placed at the claim time, so staleness cannot be the cause and only the
  // expiry explains the empty grant.
  heartbeat(kNow + 300);
  fixture.set_now(kNow + 300);
  EXPECT_EQ(claim(kClaimId).body, R"({"grant":null})");
  EXPECT_EQ(row(kApprovalId), "expired/-/0/command_expired/" + std::to_string(kNow + 300));

  // The second grant is approved at kNow + 400 and so expires at kNow + 700, the moment of the
  // completion. Expiring a claimed grant sets the status and code but keeps the claim id.
  fixture.set_now(kNow + 400);
  ASSERT_EQ(approve(kOtherApprovalId).status, 202);
  heartbeat(kNow + 400);
  ASSERT_EQ(claim(kClaimId).status, 200);
  fixture.set_now(kNow + 700);
  EXPECT_EQ(complete(completion_body(kOtherApprovalId, kClaimId, "ready")).status, 409);
  EXPECT_EQ(row(kOtherApprovalId), "expired/" + std::string(kClaimId) + "/0/command_expired/" +
                                       std::to_string(kNow + 700));
}

// The expiry runs before the route's own savepoint: a refusal rolls back the route's work only.
TEST_F(MongoTest, ExpiryStaysDoneWhenTheRouteIsRefused) {
  // Created 300 seconds ago, the grant expires exactly now. The heartbeat is 100 seconds old, so
  // the same request both expires the grant and is refused.
  queued_row(kApprovalId, kNow - 300, approval_body(kApprovalId, "pw"));
  heartbeat(kNow - 100);
  EXPECT_EQ(claim(kClaimId).status, 409);  // stale heartbeat
  EXPECT_EQ(row(kApprovalId), "expired/-/0/command_expired/" + std::to_string(kNow));

  queued_row(kOtherApprovalId, kNow - 300, approval_body(kOtherApprovalId, "pw"));
  EXPECT_EQ(complete(completion_body(kOtherApprovalId, kClaimId, "ready")).status, 409);
  EXPECT_EQ(row(kOtherApprovalId), "expired/-/0/command_expired/" + std::to_string(kNow));

  // Puts the expired row back to queued with a non-null cipher while its expiry stays in the past,
  // so the approval route must expire it again before refusing the changed content.
  fixture.execute("UPDATE mongo_grants SET status='queued',admin_cipher=x'01' WHERE id=?1",
                  kApprovalId);
  EXPECT_EQ(approve(kApprovalId, "different").status, 409);
  EXPECT_EQ(row(kApprovalId), "expired/-/0/command_expired/" + std::to_string(kNow));
}

TEST_F(MongoTest, UnopenableCredentialIsRefused) {
  heartbeat(kNow);
  // Sealed for another grant id.
  queued_row(kApprovalId, kNow, approval_body(kApprovalId, "pw"), kOtherApprovalId);
  EXPECT_EQ(claim(kClaimId).status, 503);
  EXPECT_EQ(row(kApprovalId), "queued/-/1/-/" + std::to_string(kNow));
  // The next row uses the same id, so the first one has to go.
  fixture.execute("DELETE FROM mongo_grants");

  // Opens, but is not an approval.
  queued_row(kApprovalId, kNow, "not an approval");
  Response answer = claim(kClaimId);
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(answer.body, kRefusal);
  EXPECT_EQ(row(kApprovalId), "queued/-/1/-/" + std::to_string(kNow));
}

TEST_F(MongoWithoutVault, ClaimNeedsTheVaultOnlyWhenAGrantWaits) {
  heartbeat(kNow);
  Response none = claim(kClaimId);
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, R"({"grant":null})");
  // The plaintext is not used here: with no vault to seal it, the helper stores one byte. That is
  // enough for a waiting grant, and the missing vault now turns the 200 above into 503.
  queued_row(kApprovalId, kNow, "ignored");
  EXPECT_EQ(claim(kClaimId).status, 503);
  EXPECT_EQ(row(kApprovalId), "queued/-/1/-/" + std::to_string(kNow));
}

// ---- Status

TEST_F(MongoTest, StatusShowsTheLatestGrant) {
  EXPECT_EQ(status().body,
            R"({"configured":true,"node_id":")" + kStorageNode + R"(","approval":null})");
  EXPECT_EQ(fixture.request("GET", "/v1/mongo/status", fixture.node(kStorageNode)).status, 401);

  // Equal creation times: the later insert is the latest.
  queued_row(kOtherApprovalId, kNow, approval_body(kOtherApprovalId, "pw"));
  queued_row(kApprovalId, kNow, approval_body(kApprovalId, "pw"));
  EXPECT_EQ(status().body, R"({"configured":true,"node_id":")" + kStorageNode + R"(","approval":)" +
                               view(kApprovalId, "queued", kNow + 300) + "}");
  fixture.set_now(kNow + 300);
  // Reading the status also runs the expiry, with no claim or approval needed. It covers every due
  // grant and not just the one shown, as the older row proves below.
  EXPECT_EQ(status().body, R"({"configured":true,"node_id":")" + kStorageNode + R"(","approval":)" +
                               view(kApprovalId, "expired", kNow + 300, R"("command_expired")") +
                               "}");
  EXPECT_EQ(row(kOtherApprovalId), "expired/-/0/command_expired/" + std::to_string(kNow + 300));
}

TEST_F(MongoTest, MaintainCountsTheGrantsItExpires) {
  // With a lifetime of 300 seconds, the first grant expires at kNow and the second at kNow + 1, so
  // only the first is due and counted. The plaintext "x" is no approval, which does not matter
  // because expiring only drops the cipher.
  queued_row(kApprovalId, kNow - 300, "x");
  queued_row(kOtherApprovalId, kNow - 299, "x");
  const std::int64_t changed = fixture.db(
      [](sqlite::Database& db) { return coordinator::mongo_control::maintain(db, kNow); });
  EXPECT_EQ(changed, 1);
}

}  // namespace
