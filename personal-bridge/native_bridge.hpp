// The line bridge: one instance for the life of the process. It takes request lines, runs one
// request at a time on its PersonalStores with a deadline, answers every line with one JSON line,
// writes coalesced change events, ends after 30 seconds without work, and ends the process on
// "shutdown", end of input, an over-long line or a request's timeout.
//
// Answers and events are single compact JSON lines with sorted keys (line_json):
//   success  {"id": id, "ok": true, "result": {...}}
//   failure  {"id": id or null, "ok": false, "error": {"code": code, "message": message}}
//   change   {"event": "changed", "entity": "events", "reminders" or "contacts"}
//
// Concurrency: every method runs on the main queue, which owns all of the bridge's state.
// Completions of the store work and change reports arrive on other threads and are posted to the
// main queue by the bridge itself.
#pragma once

#include <boost/json/object.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "personal-bridge/main_queue.hpp"
#include "personal-bridge/native_request.hpp"
#include "personal-bridge/personal_stores.hpp"
#include "platform/personal_sources.hpp"

namespace personal_bridge {

// Largest line the bridge writes, without its newline.
inline constexpr std::size_t kMaxAnswerBytes = 262144;
// Largest result of a request, as its compact JSON text.
inline constexpr std::size_t kMaxResultBytes = 245760;
// Time without a request after which the bridge ends.
inline constexpr std::chrono::seconds kIdleTime{30};
// Time over which change events of one entity are coalesced.
inline constexpr std::chrono::milliseconds kChangeDelay{500};

class NativeBridge {
 public:
  // Where the bridge's lines go and how it ends the process.
  struct Output {
    // Writes one whole line, newline included, to standard output.
    std::function<void(std::string_view line)> write;
    // Ends the process with the status; in production it does not return.
    std::function<void(int status)> exit;
  };

  // Creates the stores over `system`, subscribes to their changes and arms the idle timer.
  NativeBridge(MainQueue& queue, std::shared_ptr<personal_sources::System> system, Output output);
  NativeBridge(const NativeBridge&) = delete;
  NativeBridge& operator=(const NativeBridge&) = delete;

  // Handles one request line (bytes without the newline).
  void receive(std::string_view line);
  // Answers an over-long line with a null id and ends.
  void overflowed();
  // Ends the process with status 0; scheduled change events are not written.
  void stop();
  // (Re)starts the idle timer.
  void armIdle();
  // Schedules the change event of an entity unless one is already scheduled.
  void changed(NativeEntity entity);
  // Writes an object as one line; ends the process with status 65 instead when it cannot be
  // written or is longer than kMaxAnswerBytes.
  void emit(const boost::json::object& object);
  // Writes the failure answer.
  void failure(const std::optional<std::string>& id, const BridgeFailure& failure);

 private:
  // The running request.
  struct Running {
    std::string id;
    std::shared_ptr<RequestLifetime> lifetime;
  };

  void succeed(const std::string& id, boost::json::object result);
  void start(NativeRequest request);
  void completed(const std::string& id, const std::shared_ptr<RequestLifetime>& lifetime,
                 Outcome outcome);
  void timedOut(const std::string& id, const std::shared_ptr<RequestLifetime>& lifetime);
  void end(int status);

  MainQueue& queue_;
  Output output_;
  PersonalStores stores_;
  std::optional<Running> current_;
  std::shared_ptr<MainQueue::Timer> deadline_;
  std::shared_ptr<MainQueue::Timer> idle_;
  std::set<NativeEntity> changes_;  // entities whose change event is scheduled, not yet written
  bool stopped_ = false;
};

}  // namespace personal_bridge
