// The personal stores of the bridge: the calendar-and-reminder store and the contact store of the
// system, the serial work queue on which every request's store work runs, the permission names,
// and the change reports of both stores. RequestLifetime is the running request's cancellation
// and deadline, through which every stage of the store work learns that its answer is no longer
// wanted.
//
// Concurrency: status, permission and readable may be called from any thread. perform may be
// called from any thread and returns at once; the work runs on the queue, one item at a time.
// eventStore and contactStore belong to the queue. Completions and change reports are called from
// the queue or from system threads; the bridge moves them to its own thread. The stores are made
// on first use by request work, so change reports of a side begin only after a request used it.
// The System must outlive the PersonalStores and every call-back it runs.
#pragma once

#include <boost/json/object.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <variant>
#include <vector>

#include "core/clock.hpp"
#include "personal-bridge/native_request.hpp"
#include "platform/personal_sources.hpp"

namespace personal_bridge {

// Longest time a request may run.
inline constexpr std::chrono::seconds kPermissionTimeLimit{120};
inline constexpr std::chrono::seconds kRequestTimeLimit{15};

// One running request's cancellation and deadline, shared by the bridge and the store work. Any
// thread may use it.
class RequestLifetime {
 public:
  // A lifetime that is not cancelled and ends at `deadline` of `clock`'s monotonic time.
  RequestLifetime(const timekeeping::Clock& clock, std::chrono::steady_clock::time_point deadline)
      : clock_(clock), deadline_(deadline) {}

  // True while the answer is still wanted: not cancelled and before the deadline.
  bool stillWanted() const;
  // Marks the request cancelled; its work ends at its next test.
  void cancel();
  std::chrono::steady_clock::time_point deadline() const { return deadline_; }

 private:
  const timekeeping::Clock& clock_;
  mutable std::mutex lock_;  // guards cancelled_; held only for the test, never across a store call
  bool cancelled_ = false;
  const std::chrono::steady_clock::time_point deadline_;
};

// What request work ends with: a result object or a failure.
using Outcome = std::variant<boost::json::object, BridgeFailure>;
// Called at most once, from any thread.
using Completion = std::function<void(Outcome)>;

// The permission name of an entity's status in `system`: "notDetermined", "restricted",
// "denied", "fullAccess", "writeOnly" (events, reminders) or "limited" (contacts), else "unknown".
std::string_view permissionOf(personal_sources::System& system, NativeEntity entity);
// True when the entity may be read: full access, or for contacts also limited access.
bool readableIn(personal_sources::System& system, NativeEntity entity);

class PersonalStores {
 public:
  explicit PersonalStores(std::shared_ptr<personal_sources::System> system);
  PersonalStores(const PersonalStores&) = delete;
  PersonalStores& operator=(const PersonalStores&) = delete;
  // Waits for the queued work, then unsubscribes from every change notification.
  ~PersonalStores();

  // {"permissions": {"events": name, "reminders": name, "contacts": name}}; makes no store.
  boost::json::object status() const;
  std::string_view permission(NativeEntity entity) const;
  bool readable(NativeEntity entity) const;

  // Queues the store work of a "request-permission", "list-sources" or "query" request and
  // returns at once. `completion` is called at most once, and never once the lifetime says the
  // answer is no longer wanted.
  void perform(NativeRequest request, std::shared_ptr<RequestLifetime> lifetime,
               Completion completion);

  // The stores, made (and subscribed to) on first use. On the queue only.
  personal_sources::EventStore& eventStore();
  personal_sources::ContactStore& contactStore();
  personal_sources::System& system() const { return *system_; }

  // Sets the function that receives the change reports, from any thread. Until it is set,
  // reports go nowhere.
  void onChange(std::function<void(NativeEntity)> changed);

 private:
  struct Queue;
  // What the notification subscriptions reach; they hold it weakly.
  struct ChangeRelay {
    std::mutex mutex;
    std::function<void(NativeEntity)> changed;
    void report(NativeEntity entity);
  };

  void work(const NativeRequest& request, const std::shared_ptr<RequestLifetime>& lifetime,
            const Completion& completion);
  void requestPermission(NativeEntity entity, const std::shared_ptr<RequestLifetime>& lifetime,
                         const Completion& completion);
  void listSources(NativeEntity entity, const std::shared_ptr<RequestLifetime>& lifetime,
                   const Completion& completion);

  const std::shared_ptr<personal_sources::System> system_;
  const std::shared_ptr<ChangeRelay> relay_ = std::make_shared<ChangeRelay>();
  std::unique_ptr<personal_sources::EventStore> events_;      // queue only
  std::unique_ptr<personal_sources::ContactStore> contacts_;  // queue only
  std::vector<personal_sources::Subscription> observers_;     // queue only
  std::unique_ptr<Queue> queue_;                              // last: its work uses the above
};

}  // namespace personal_bridge
