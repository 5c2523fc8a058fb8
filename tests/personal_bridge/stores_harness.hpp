// Running request work through PersonalStores over the fake personal sources.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/clock.hpp"
#include "fake_personal_sources.hpp"
#include "personal-bridge/native_request.hpp"
#include "personal-bridge/personal_stores.hpp"

namespace harness {

using personal_bridge::Outcome;

// Fake sources, a manual clock and the stores over them. Members are destroyed in reverse order:
// the stores (which wait for their queue) before the fake (which joins its threads).
struct Stores {
  std::shared_ptr<fake::PersonalSources> fake = std::make_shared<fake::PersonalSources>();
  timekeeping::ManualClock clock{1'700'000'000};
  std::vector<std::shared_ptr<std::promise<Outcome>>> promises;
  std::unique_ptr<personal_bridge::PersonalStores> stores =
      std::make_unique<personal_bridge::PersonalStores>(fake);

  std::shared_ptr<personal_bridge::RequestLifetime> lifetime(
      std::chrono::seconds limit = personal_bridge::kRequestTimeLimit) {
    return std::make_shared<personal_bridge::RequestLifetime>(clock, clock.now_steady() + limit);
  }

  // Queues the request of `line`; the returned future gets its completion.
  std::shared_future<Outcome> start(
      const std::string& line, std::shared_ptr<personal_bridge::RequestLifetime> life = nullptr) {
    auto promise = std::make_shared<std::promise<Outcome>>();
    std::shared_future<Outcome> done = promise->get_future().share();
    // Kept here too, so that work ending without a completion leaves the future waiting instead
    // of broken.
    promises.push_back(promise);
    stores->perform(personal_bridge::parse(line), life ? life : lifetime(),
                    [promise](Outcome outcome) { promise->set_value(std::move(outcome)); });
    return done;
  }

  // Runs the request of `line` and returns its completion; fails the test when none comes.
  Outcome run(const std::string& line,
              std::shared_ptr<personal_bridge::RequestLifetime> life = nullptr) {
    auto done = start(line, std::move(life));
    if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "no completion for " << line;
      return personal_bridge::BridgeFailure("none", "no completion");
    }
    return done.get();
  }

  // Returns once every work item queued so far has run: a list-sources request queued behind
  // them has completed. Its lifetime outlasts any deadline the work before it may step over.
  void drain() {
    const int saved = fake->events_status.exchange(3);
    run(R"({"id":"drain","command":"list-sources","entity":"events"})",
        lifetime(std::chrono::hours(24)));
    fake->events_status = saved;
  }
};

inline boost::json::object result(const Outcome& outcome) {
  if (const auto* failure = std::get_if<personal_bridge::BridgeFailure>(&outcome)) {
    ADD_FAILURE() << "failed: " << failure->code() << " " << failure->message();
    return {};
  }
  return std::get<boost::json::object>(outcome);
}

// "code: message" of a failure; "" for a result.
inline std::string failure(const Outcome& outcome) {
  if (const auto* failure = std::get_if<personal_bridge::BridgeFailure>(&outcome)) {
    return failure->code() + ": " + failure->message();
  }
  return "";
}

inline bool ready(const std::shared_future<Outcome>& done) {
  return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

}  // namespace harness
