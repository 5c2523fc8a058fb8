/*
 * Starts a Python server that speaks MongoDB's protocol, learns its port and builds the connection
 * strings and control commands tests use against it. Construction takes the port's lock when the
 * port is fixed, spawns the script, and blocks until a line on stderr names the listening port.
 * From then on port_ is the real port, which uri() and control() rely on. add_user() and inject()
 * only build documents; nothing reaches the server until one is passed to control().
 */
#include "support/mongo_stand_in.hpp"

#include <fmt/format.h>
#include <signal.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <optional>
#include <stdexcept>

namespace support {

namespace {

constexpr const char* kPython = "/usr/bin/python3";

// Carries the same four fields as users_json, but as BSON for a server that is already running.
mongo_bson::Document user_document(const MongoUser& user) {
  mongo_bson::Array roles;
  for (const auto& [role, db] : user.roles) {
    roles.push_back(mongo_bson::Document().append("role", role).append("db", db));
  }
  return mongo_bson::Document()
      .append("user", user.user)
      .append("db", user.db)
      .append("pwd", user.password)
      .append("roles", std::move(roles));
}

// The users travel on the server's command line, so they are known to it from its start.
std::string users_json(const std::vector<MongoUser>& users) {
  boost::json::array out;
  for (const MongoUser& user : users) {
    boost::json::array roles;
    for (const auto& [role, db] : user.roles) roles.push_back({{"role", role}, {"db", db}});
    out.push_back({{"user", user.user}, {"db", user.db}, {"pwd", user.password}, {"roles", roles}});
  }
  return boost::json::serialize(out);
}

}  // namespace

MongoStandIn::MongoStandIn(const std::vector<MongoUser>& users) : MongoStandIn(users, 0, false) {}

MongoStandIn::MongoStandIn(const std::vector<MongoUser>& users, std::uint16_t port)
    : MongoStandIn(users, port, true) {}

MongoStandIn::MongoStandIn(const std::vector<MongoUser>& users, std::uint16_t port, bool fixed)
    : port_(port) {
  BackgroundOptions options;
  if (fixed) {
    port_lock_ = std::make_unique<MachineLock>(
        port_lock_file(port_), "MongoDB stand-in on port " + std::to_string(port_), kPortWait);
    // The server holds the lock too: should this test die, the port stays taken until the
    // server has noticed and ended.
    options.inherited = port_lock_->descriptor();
  }
  // Python's "-I" isolates the script from PYTHON* variables and the user's own site-packages.
  process_ = std::make_unique<BackgroundProcess>(
      std::vector<std::string>{kPython, "-I",
                               std::string(VELNOR_SOURCE_DIR) + "/tests/support/mongo_stand_in.py",
                               "--port", std::to_string(port_), "--users", users_json(users)},
      options);
  const std::string ready = "mongo stand-in ready on port ";
  const std::optional<std::string> line =
      process_->wait_for_stderr_line(ready, std::chrono::seconds(60));
  if (!line) throw std::runtime_error("MongoDB stand-in did not start: " + process_->stderr_text());
  // Port 0 asked the server for a port of the system's pick; the line names it.
  const unsigned long listening = std::stoul(line->substr(ready.size()));
  // Checked before the cast, which would otherwise wrap 65536 to 0. On a fixed port any other
  // number is an error too.
  if (listening == 0 || listening > 65535 || (fixed && listening != port_)) {
    throw std::runtime_error("MongoDB stand-in listens on an unexpected port: " + *line);
  }
  port_ = static_cast<std::uint16_t>(listening);
}

// Members go in reverse order of declaration: the client, then the process, then the port lock.
// Moving port_lock_ below process_ would let go of the lock first.
MongoStandIn::~MongoStandIn() = default;

std::filesystem::path MongoStandIn::port_lock_file(std::uint16_t port) {
  return "/tmp/velnor-compute-tests-port-" + std::to_string(port) + ".lock";
}

// User and password are inserted as given, so characters reserved in a URI must arrive
// percent-encoded. `auth_db` serves both as the default database and as authSource.
std::string MongoStandIn::uri(std::string_view user, std::string_view password,
                              std::string_view auth_db, std::string_view options,
                              std::string_view host) const {
  std::string out =
      fmt::format("mongodb://{}:{}@{}:{}/{}?authSource={}&authMechanism=SCRAM-SHA-256", user,
                  password, host, port_, auth_db, auth_db);
  // The query already has parameters, so `options` is joined with "&" and must not start with a
  // separator.
  if (!options.empty()) out.append("&").append(options);
  return out;
}

boost::asio::awaitable<mongo_bson::Document> MongoStandIn::control(mongo_bson::Document fields) {
  // Made on the first call, once port_ is final, and reused afterwards. It connects without
  // credentials.
  if (!control_client_) {
    control_client_ = mongo_client::Client::create(
        mongo_client::Options::parse("mongodb://127.0.0.1:" + std::to_string(port_) +
                                     "/?directConnection=true&serverSelectionTimeoutMS=10000"));
  }
  mongo_bson::Document command;
  // MongoDB takes a command's name from its first key, so this field must precede the caller's.
  command.append("standInControl", std::int32_t{1});
  for (const mongo_bson::Field& field : fields.fields()) command.append(field.key, field.value);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  co_return co_await control_client_->command("admin", std::move(command), deadline);
}

mongo_bson::Document MongoStandIn::add_user(const MongoUser& user) {
  return mongo_bson::Document().append("addUser", user_document(user));
}

// The extra fields land beside command and action: ("insert", "delay", {ms: 200}) gives {inject:
// {command: "insert", action: "delay", ms: 200}}.
mongo_bson::Document MongoStandIn::inject(std::string_view command, std::string_view action,
                                          mongo_bson::Document extra) {
  mongo_bson::Document spec;
  spec.append("command", command).append("action", action);
  for (const mongo_bson::Field& field : extra.fields()) spec.append(field.key, field.value);
  return mongo_bson::Document().append("inject", std::move(spec));
}

// Returns after waiting for the exit. A fixed port's lock stays held by this object until it is
// destroyed.
void MongoStandIn::stop() {
  if (process_) {
    process_->send_signal(SIGKILL);
    process_->wait_exit();
  }
}

std::string test_event_id(int n) {
  // Twelve digits and the terminator. A 32-bit int needs at most eight hex digits, so nothing is
  // cut: 255 becomes "0000000000ff".
  char tail[13];
  std::snprintf(tail, sizeof tail, "%012x", n);
  return std::string("6f1c2d3e-4b5a-4c6d-8e7f-") + tail;
}

// The same id appears as _id and inside the event, and `at` fills both occurred_at and
// received_at. expires_at is a string here, not a date.
mongo_bson::Document legacy_event(int n, std::int64_t at) {
  const std::string id = test_event_id(n);
  mongo_bson::Document event;
  event.append("id", id)
      .append("occurred_at", at)
      .append("code", "job_completed")
      .append("level", "info")
      .append("kind", "sha256")
      .append("outcome", mongo_bson::Null{})
      .append("reason", mongo_bson::Null{})
      .append("duration_ms", std::int64_t{12})
      .append("version", "1.0.0");
  mongo_bson::Document document;
  document.append("_id", id)
      .append("node_id", "node-1")
      .append("received_at", at)
      .append("event", std::move(event))
      .append("expires_at", "any value");
  return document;
}

}  // namespace support
