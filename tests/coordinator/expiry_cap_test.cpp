// The short expiries that guard a sealed secret or an act (restart commands, MongoDB grants and
// PostgreSQL grants) when the wall clock goes back: rows made, taken and finished through the real
// router on a real database, the manual clock set back a day while the coordinator runs or while
// it is stopped, and then the owning module's own expiry upkeep, which must end an open row, and
// drop its sealed secret, within the row's own term of the new clock.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <functional>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

#include "coordinator/mongo_control.hpp"
#include "coordinator/node_restart_control.hpp"
#include "coordinator/postgres_control.hpp"
#include "core/build_constants.hpp"
#include "core/json.hpp"
#include "core/sqlite.hpp"
#include "job_fixture.hpp"
#include "protocol/mongo_protocol.hpp"
#include "protocol/postgres_protocol.hpp"
#include "support/files.hpp"

namespace expiry_cap {

using coordinator::Response;
using job_fixture::Fixture;
using job_fixture::kNow;

constexpr std::int64_t kDay = 86400;
const std::string kStorageNode(build::kDesignatedStorageNode);
const std::string kBoot(64, 'a');
constexpr const char* kCommandId = "0b3c1b2e-6d1f-4bb2-9a51-2a51a0b2c001";
constexpr const char* kMongoApproval = "6f1d2c3b-4a59-4e8f-9b0a-1c2d3e4f5a6b";
constexpr const char* kPostgresApproval = "0e4b6a52-8d1f-4c3a-9b7e-5f2d1c0a9e84";
constexpr const char* kClaimId = "11111111-2222-4333-8444-555555555555";
constexpr const char* kPreflight =
    R"({"platform":"linux","persistence":"systemd_system","filevault":"not_applicable",)"
    R"("sudo":"passwordless","boot_setup_supported":false,"active_jobs":0,"blockers":[]})";

// A coordinator with a vault (job_fixture::vaulted): node-a takes restart commands and PostgreSQL
// grants, the designated storage node the MongoDB grant.
class Vaulted {
 public:
  Vaulted() : f(job_fixture::vaulted_nodes(), job_fixture::vaulted) {}

  Fixture f;

  Response post(const std::string& path, const std::string& node, const std::string& body) const {
    const coordinator::Headers token = node.empty() ? f.producer() : f.node(node);
    return job_fixture::readable(f.request("POST", path, token, body));
  }

  // Posts `body` and requires the status `expected`.
  boost::json::value posted(const std::string& path, const std::string& node,
                            const std::string& body, int expected = 200) const {
    const Response answer = post(path, node, body);
    EXPECT_EQ(answer.status, expected) << path << ": " << answer.body;
    return answer.body.empty() ? boost::json::value() : boost::json::parse(answer.body);
  }
};

// One kind of row with a short expiry: how the routes make, take and finish one, and the owning
// module's cap and expiry upkeep. make() returns the row's id; the row is open and holds its
// secret.
struct Kind {
  std::string name;
  std::string table;
  std::string secret;  // the column of the sealed secret
  std::int64_t term;   // the row's own, as granted
  std::function<std::string(const Vaulted&)> make;
  std::function<void(const Vaulted&, const std::string&)> take;
  std::function<void(const Vaulted&, const std::string&)> finish;
  std::function<void(sqlite::Database&, std::int64_t)> cap;
  std::function<void(const Vaulted&, sqlite::Database&)> maintain;
};

Kind restart_command() {
  Kind kind{"RestartCommand", "node_restart_commands", "credential",
            coordinator::node_restart_control::kCommandSeconds};
  const auto ids = [](const Vaulted& c, const std::string& id) {
    const std::string claim =
        *c.f.value<std::string>("SELECT claim_id FROM node_restart_commands WHERE id=?1", id);
    return R"("node_id":"node-a","command_id":")" + id + R"(","claim_id":")" + claim +
           R"(","boot_id":")" + kBoot + "\"";
  };
  kind.make = [](const Vaulted& c) {
    c.f.heartbeat_row("node-a", {"sha256"}, 4, c.f.now());
    c.posted("/v1/nodes/control/poll", "node-a",
             R"({"node_id":"node-a","boot_id":")" + kBoot + R"(","preflight":)" + kPreflight + "}");
    c.posted("/v1/node-control/restart", "",
             std::string(R"({"command_id":")") + kCommandId +
                 R"(","node_id":"node-a","expected_boot_id":")" + kBoot +
                 R"(","action":"restart","prepare_boot_startup":false,)"
                 R"("confirm_node_id":"node-a","sudo_password":"sudo-secret"})",
             202);
    return std::string(kCommandId);
  };
  kind.take = [ids](const Vaulted& c, const std::string& id) {
    c.posted("/v1/nodes/control/claim", "node-a", "{" + ids(c, id) + "}");
  };
  kind.finish = [ids](const Vaulted& c, const std::string& id) {
    c.posted("/v1/nodes/control/complete", "node-a",
             "{" + ids(c, id) + R"(,"state":"failed","error_code":"sudo_denied"})");
  };
  kind.cap = coordinator::node_restart_control::cap_expiries;
  kind.maintain = [](const Vaulted& c, sqlite::Database& db) {
    coordinator::node_restart_control::maintain(c.f.state, db);
  };
  return kind;
}

Kind mongo_grant() {
  Kind kind{"MongoGrant", "mongo_grants", "admin_cipher",
            coordinator::mongo_control::kGrantSeconds};
  kind.make = [](const Vaulted& c) {
    c.posted("/v1/mongo/approve", "",
             json::to_text(MongoApproval{kMongoApproval, kStorageNode, "admin", "mongo-secret"}),
             202);
    return std::string(kMongoApproval);
  };
  kind.take = [](const Vaulted& c, const std::string&) {
    c.f.heartbeat_row(kStorageNode, {}, 1, c.f.now());
    c.posted("/v1/nodes/mongo/claim", kStorageNode,
             json::to_text(MongoClaimRequest{kStorageNode, kClaimId}));
  };
  kind.finish = [take = kind.take](const Vaulted& c, const std::string& id) {
    take(c, id);
    c.posted("/v1/nodes/mongo/complete", kStorageNode,
             json::to_text(
                 MongoCompletion{kStorageNode, id, kClaimId, MongoState::ready, std::nullopt}));
  };
  kind.cap = coordinator::mongo_control::cap_expiries;
  kind.maintain = [](const Vaulted& c, sqlite::Database& db) {
    coordinator::mongo_control::maintain(db, c.f.state.clock().now_unix());
  };
  return kind;
}

// A PostgreSQL grant for an endpoint of node-a, approved for `term` seconds.
Kind postgres_grant(std::uint32_t term) {
  Kind kind{"PostgresGrant" + std::to_string(term), "postgres_grants", "admin_cipher", term};
  const PgCandidate endpoint{postgres_protocol::endpoint_id("tcp", "127.0.0.1", 5432), "tcp",
                             "127.0.0.1", 5432};
  const auto request_of = [](const Vaulted& c, const std::string& grant) {
    return *c.f.value<std::string>("SELECT request_id FROM postgres_grants WHERE id=?1", grant);
  };
  kind.make = [endpoint, term](const Vaulted& c) {
    const boost::json::value found = c.posted("/v1/nodes/postgres/discover", "node-a",
                                              json::to_text(PgDiscover{"node-a", endpoint}));
    const std::string request(found.at("provisioning_id").as_string());
    const PgApprove approval{request,
                             endpoint.endpoint_id,
                             kPostgresApproval,
                             std::nullopt,
                             "postgres",
                             "postgres-secret",
                             "postgres",
                             term,
                             std::string(postgres_protocol::kPurpose)};
    return std::string(
        c.posted("/v1/postgres/approve", "", json::to_text(approval)).at("grant_id").as_string());
  };
  kind.take = [endpoint, request_of](const Vaulted& c, const std::string& grant) {
    c.posted("/v1/nodes/postgres/grant", "node-a",
             json::to_text(
                 PgGrantRequest{"node-a", request_of(c, grant), endpoint.endpoint_id, kClaimId}));
  };
  kind.finish = [endpoint, request_of, take = kind.take](const Vaulted& c,
                                                         const std::string& grant) {
    take(c, grant);
    c.posted("/v1/nodes/postgres/complete", "node-a",
             json::to_text(PgComplete{"node-a", request_of(c, grant), endpoint.endpoint_id, grant,
                                      kClaimId, std::nullopt, "provision_failed"}));
  };
  kind.cap = coordinator::postgres_control::cap_expiries;
  kind.maintain = [](const Vaulted& c, sqlite::Database& db) {
    coordinator::postgres_control::expire(db, c.f.state.clock());
  };
  return kind;
}

// What became of the row before the cap.
enum class Before {
  kOpen,             // made, then the clock went back a day
  kTaken,            // made and taken by its node, then the clock went back a day
  kOpenThenStopped,  // made, then the clock went back a day while the coordinator was stopped
  kFinished,         // made and finished, then the clock went back a day
  kRecent,           // made 10 s before, the clock never stepped
  kForward,          // made, then the clock went forward an hour
};

struct Case {
  Kind kind;
  Before before;
};

void PrintTo(const Case& c, std::ostream* out) {
  *out << c.kind.name << "/" << static_cast<int>(c.before);
}

// Every kind with each of `befores`.
std::vector<Case> cases(std::initializer_list<Before> befores) {
  std::vector<Case> all;
  for (const Kind& kind : {restart_command(), mongo_grant(), postgres_grant(90),
                           postgres_grant(postgres_protocol::kMaxGrantSeconds)}) {
    for (Before before : befores) all.push_back({kind, before});
  }
  return all;
}

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  static const char* const kBefore[] = {"Open",     "Taken",  "OpenThenStopped",
                                        "Finished", "Recent", "Forward"};
  return info.param.kind.name + kBefore[static_cast<int>(info.param.before)];
}

class ExpiryCap : public ::testing::TestWithParam<Case> {
 protected:
  Vaulted c;
  const Kind& kind = GetParam().kind;

  // status|expires|created|secret held, of the row.
  std::string row(const std::string& id) const {
    return *c.f.value<std::string>("SELECT status||'|'||expires||'|'||created||'|'||(" +
                                       kind.secret + " IS NOT NULL) FROM " + kind.table +
                                       " WHERE id=?1",
                                   id);
  }
  std::string status(const std::string& id) const {
    return *c.f.value<std::string>("SELECT status FROM " + kind.table + " WHERE id=?1", id);
  }
  std::string times(const std::string& id) const {
    return *c.f.value<std::string>(
        "SELECT expires||'|'||created FROM " + kind.table + " WHERE id=?1", id);
  }
  bool holds_secret(const std::string& id) const {
    return *c.f.value<bool>(
        "SELECT " + kind.secret + " IS NOT NULL FROM " + kind.table + " WHERE id=?1", id);
  }
  // The cap at the coordinator's clock, as a start or a step makes it.
  void cap() const {
    c.f.db([&](sqlite::Database& db) { kind.cap(db, c.f.state.clock().now_unix()); });
  }
  void maintain() const {
    c.f.db([&](sqlite::Database& db) { kind.maintain(c, db); });
  }
};

class ExpiryCapEnds : public ExpiryCap {};
class ExpiryCapLeaves : public ExpiryCap {};

// An open row, taken by its node or not, made before the clock went back a day ends within its
// own term of the new clock, its sealed secret dropped; until then it stays open the whole term.
TEST_P(ExpiryCapEnds, AnOpenRowWithinItsTermOfTheClockSetBack) {
  const std::string id = kind.make(c);
  if (GetParam().before == Before::kTaken) kind.take(c, id);
  const std::string open = status(id);
  ASSERT_EQ(times(id), std::to_string(kNow + kind.term) + "|" + std::to_string(kNow));

  const std::int64_t back = kNow - kDay;
  if (GetParam().before == Before::kOpenThenStopped) {
    c.f.restart_at(back);
  } else {
    c.f.step_clock(back);
  }
  EXPECT_EQ(times(id), std::to_string(back + kind.term) + "|" + std::to_string(back));
  // A later cap, as the next start or step makes, leaves the term whole.
  c.f.set_now(back + 1);
  cap();

  c.f.set_now(back + kind.term - 1);
  maintain();
  EXPECT_EQ(status(id), open);

  c.f.set_now(back + kind.term + 1);
  maintain();
  EXPECT_EQ(status(id), "expired");
  EXPECT_FALSE(holds_secret(id));
}

// A finished row, and an open one whose expiry is already within its term of the clock (it was
// made moments ago, or the clock went forward), keeps its times, status and secret.
TEST_P(ExpiryCapLeaves, ARowFinishedOrWithinItsTerm) {
  const std::string id = kind.make(c);
  if (GetParam().before == Before::kFinished) kind.finish(c, id);
  const std::string made = row(id);
  switch (GetParam().before) {
    case Before::kFinished:
      c.f.step_clock(kNow - kDay);
      break;
    case Before::kRecent:
      c.f.set_now(kNow + 10);
      break;
    default:
      c.f.step_clock(kNow + 3600);
      break;
  }
  cap();
  EXPECT_EQ(row(id), made);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ExpiryCapEnds,
                         ::testing::ValuesIn(cases({Before::kOpen, Before::kTaken,
                                                    Before::kOpenThenStopped})),
                         case_name);
INSTANTIATE_TEST_SUITE_P(
    Kinds, ExpiryCapLeaves,
    ::testing::ValuesIn(cases({Before::kFinished, Before::kRecent, Before::kForward})), case_name);

}  // namespace expiry_cap
