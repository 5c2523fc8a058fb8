/*
 * Turns request lines into JSON answer lines and keeps at most one request in flight. A line is
 * parsed, then either answered at once or handed to the stores, whose completion is posted back to
 * the main queue and competes there with the deadline timer. Change reports take the same posted
 * route and leave as delayed events. Once the stopped flag is set nothing more is written, so a
 * last answer has to be emitted before stopping.
 */
#include "personal-bridge/native_bridge.hpp"

#include "core/json.hpp"
#include "personal-bridge/line_json.hpp"

namespace personal_bridge {
namespace {

// The id of a refused line that can still be echoed: a string "id" of the request id form in a
// line that is a JSON object.
std::optional<std::string> echoedId(std::string_view line) {
  try {
    const json::Node root = json::parse(line);
    if (root.kind != json::Kind::object) return std::nullopt;
    const json::Node* id = nullptr;
    for (const json::Member& member : root.members) {
      if (member.key != "id") continue;
      if (id != nullptr) return std::nullopt;  // repeated: neither is the line's id
      id = member.value.get();
    }
    if (id == nullptr || id->kind != json::Kind::string || !validRequestId(id->text)) {
      return std::nullopt;
    }
    return id->text;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

NativeBridge::NativeBridge(MainQueue& queue, std::shared_ptr<personal_sources::System> system,
                           Output output)
    : queue_(queue), output_(std::move(output)), stores_(std::move(system)) {
  stores_.onChange(
      [this](NativeEntity entity) { queue_.post([this, entity] { changed(entity); }); });
  armIdle();
}

void NativeBridge::receive(std::string_view line) {
  if (stopped_) return;
  NativeRequest request;
  try {
    request = parse(line);
  } catch (...) {
    // Whatever the reason, a refused line gets the one refusal; nothing else changes.
    failure(echoedId(line), BridgeFailure::invalidRequest());
    return;
  }
  // Tested before the busy check, so a shutdown is honoured while another request runs; that
  // request then gets no answer.
  if (request.command == "shutdown") {
    succeed(request.id, boost::json::object{{"stopped", true}});
    stop();
    return;
  }
  // This refuses "status" too while a request runs. Neither this refusal nor an invalid line
  // restarts the idle timer.
  if (current_) {
    failure(request.id, BridgeFailure::busy());
    return;
  }
  if (request.command == "status") {
    succeed(request.id, stores_.status());
    armIdle();
    return;
  }
  start(std::move(request));
}

void NativeBridge::start(NativeRequest request) {
  // The idle timer is off while a request runs; completed() arms it again.
  if (idle_) idle_->cancel();
  idle_.reset();
  const std::chrono::seconds limit =
      request.command == "request-permission" ? kPermissionTimeLimit : kRequestTimeLimit;
  auto lifetime =
      std::make_shared<RequestLifetime>(queue_.clock(), queue_.clock().now_steady() + limit);
  current_ = Running{request.id, lifetime};
  deadline_ = queue_.after(limit, [this, id = request.id, lifetime] { timedOut(id, lifetime); });
  std::string id = request.id;
  stores_.perform(std::move(request), lifetime,
                  [this, id = std::move(id), lifetime](Outcome outcome) {
                    queue_.post([this, id, lifetime, outcome = std::move(outcome)]() mutable {
                      completed(id, lifetime, std::move(outcome));
                    });
                  });
}

void NativeBridge::completed(const std::string& id,
                             const std::shared_ptr<RequestLifetime>& lifetime, Outcome outcome) {
  if (stopped_) return;
  // The id alone is not enough, since a caller may use one twice; the lifetime pointer tells this
  // run from an earlier one with the same id.
  if (!current_ || current_->id != id || current_->lifetime != lifetime) return;
  // At or past the deadline the timeout handler answers instead.
  if (!lifetime->stillWanted()) return;
  if (deadline_) deadline_->cancel();
  deadline_.reset();
  current_.reset();
  if (const auto* failed = std::get_if<BridgeFailure>(&outcome)) {
    failure(id, *failed);
  } else {
    // The result limit leaves 262144 - 245760 = 16384 bytes for the id and the rest of the answer
    // line.
    succeed(id, boundedResult(std::move(std::get<boost::json::object>(outcome)), kMaxResultBytes));
  }
  armIdle();
}

void NativeBridge::timedOut(const std::string& id,
                            const std::shared_ptr<RequestLifetime>& lifetime) {
  if (stopped_ || !current_ || current_->id != id || current_->lifetime != lifetime) return;
  // Cancelling does not interrupt the store work, it only turns stillWanted() false, so the work
  // thread may still be occupied when the bridge ends.
  lifetime->cancel();
  failure(id, BridgeFailure::timeout());
  stop();
}

void NativeBridge::overflowed() {
  if (stopped_) return;
  failure(std::nullopt, BridgeFailure::invalidRequest());
  stop();
}

void NativeBridge::stop() { end(0); }

void NativeBridge::end(int status) {
  if (stopped_) return;
  // Set before exit() is called, so the first status stands: if writing the shutdown answer ends
  // with 65, the stop() after it does nothing.
  stopped_ = true;
  if (current_) current_->lifetime->cancel();
  if (deadline_) deadline_->cancel();
  if (idle_) idle_->cancel();
  output_.exit(status);
}

void NativeBridge::armIdle() {
  if (idle_) idle_->cancel();
  idle_ = queue_.after(kIdleTime, [this] {
    if (stopped_ || current_) return;
    stop();
  });
}

void NativeBridge::changed(NativeEntity entity) {
  // Reports at 0, 100 and 400 ms give one event at about 500 ms; a report at 600 ms schedules the
  // next.
  if (stopped_ || !changes_.insert(entity).second) return;
  queue_.after(kChangeDelay, [this, entity] {
    if (stopped_) return;
    changes_.erase(entity);
    emit(boost::json::object{{"event", "changed"}, {"entity", wireText(entity)}});
  });
}

void NativeBridge::emit(const boost::json::object& object) {
  if (stopped_) return;
  auto text = lineJson(object);
  if (!text || text->size() > kMaxAnswerBytes) {
    end(65);
    return;
  }
  *text += '\n';
  output_.write(*text);
}

void NativeBridge::failure(const std::optional<std::string>& id, const BridgeFailure& failure) {
  emit(boost::json::object{
      {"id", id ? boost::json::value(*id) : boost::json::value(nullptr)},
      {"ok", false},
      {"error", boost::json::object{{"code", failure.code()}, {"message", failure.message()}}}});
}

void NativeBridge::succeed(const std::string& id, boost::json::object result) {
  emit(boost::json::object{{"id", id}, {"ok", true}, {"result", std::move(result)}});
}

}  // namespace personal_bridge
