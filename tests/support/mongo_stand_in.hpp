// The MongoDB stand-in for tests: tests/support/mongo_stand_in.py (a small wire server over
// mongomock, run by /usr/bin/python3) started for one test or suite on a loopback port of the
// system's pick, which the server reports once it listens.
//
// A stand-in on a fixed port holds the machine-wide lock of that port (see machine_lock.hpp)
// from before it binds until its server is gone, the server itself included: test runs side by
// side take turns. CTest's resource lock on "LocalMongo" suites orders the tests of one run.
//
// The stand-in answers on 127.0.0.1 and, where the host has it, ::1. Users given to the
// constructor exist before the first connection; control() steers the running server (users,
// injected delays, codes, canned replies, write-concern errors, dropped connections, the command
// log); see the script's own description for the control document. The destructor kills the
// server. Not thread-safe: one test thread owns a MongoStandIn; control() runs on its runtime.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/mongo_bson.hpp"
#include "core/mongo_client.hpp"
#include "support/background_process.hpp"
#include "support/machine_lock.hpp"

namespace support {

struct MongoUser {
  std::string user;
  std::string db;
  std::string password;
  // (role, database) pairs, such as {"readWrite", "velnor_compute_metrics"} or {"root", "admin"}.
  std::vector<std::pair<std::string, std::string>> roles;
};

// The id of test event `n`: a fixed UUID prefix and `n` in its last 12 hex digits.
std::string test_event_id(int n);

// Test event `n` of node "node-1", occurred and received at `at`, as a plain document the way
// older builds stored events before they were sealed.
mongo_bson::Document legacy_event(int n, std::int64_t at);

class MongoStandIn {
 public:
  // How long a stand-in on a fixed port waits for another test run to let go of the port; inside
  // the test's own time limit.
  static constexpr std::chrono::seconds kPortWait{240};

  // The lock file of a fixed port.
  static std::filesystem::path port_lock_file(std::uint16_t port);

  // Starts the server and waits until it listens; throws std::runtime_error when it does not.
  explicit MongoStandIn(const std::vector<MongoUser>& users = {});
  // The same on a given port, such as the storage role's fixed 27017, once its lock is free
  // (waiting up to kPortWait). Tests on a fixed port share it: their suite names contain
  // "LocalMongo", which CTest runs one at a time.
  MongoStandIn(const std::vector<MongoUser>& users, std::uint16_t port);
  MongoStandIn(const MongoStandIn&) = delete;
  MongoStandIn& operator=(const MongoStandIn&) = delete;
  ~MongoStandIn();

  std::uint16_t port() const { return port_; }

  // A connection string for `user` on `host` (an IPv6 literal in brackets) with SCRAM-SHA-256
  // against `auth_db`; `options` ("a=b&c=d") are appended to the query.
  std::string uri(std::string_view user, std::string_view password, std::string_view auth_db,
                  std::string_view options = "", std::string_view host = "127.0.0.1") const;

  // Sends {standInControl: 1, ...fields of `fields`} and returns the reply. Needs a live runtime.
  boost::asio::awaitable<mongo_bson::Document> control(mongo_bson::Document fields);

  // Control documents.
  static mongo_bson::Document add_user(const MongoUser& user);
  // One injection: `action` is "delay", "fail", "reply", "writeConcernError" or "drop"; `extra`
  // adds its fields (ms, code, errmsg, reply, times, db).
  static mongo_bson::Document inject(std::string_view command, std::string_view action,
                                     mongo_bson::Document extra = {});

  // Kills the server now (a test of a vanished server).
  void stop();

 private:
  // `fixed`: the port is one every test run uses, and its lock is taken first.
  MongoStandIn(const std::vector<MongoUser>& users, std::uint16_t port, bool fixed);

  std::uint16_t port_;
  // Held on a fixed port; released after the server is gone.
  std::unique_ptr<MachineLock> port_lock_;
  std::unique_ptr<BackgroundProcess> process_;
  std::shared_ptr<const mongo_client::Client> control_client_;
};

}  // namespace support
