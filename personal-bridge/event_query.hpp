// The calendar-event and reminder query of the bridge: the events, or the incomplete reminders
// due, inside the request's window from the selected calendars or reminder lists, one item each,
// at most `limit` of them in the store's order, then ordered by time.
//
// Runs on the stores' queue; the reminders path finishes on the system thread that delivers the
// fetch. Cancellation and the deadline are tested before every event and reminder and before the
// answer; work past them ends without completing.
#pragma once

#include <memory>

#include "personal-bridge/native_request.hpp"
#include "personal-bridge/personal_stores.hpp"

namespace personal_bridge {

// Answers an events or reminders "query" through `completion` (at most once, for reminders later
// and from another thread). Throws BridgeFailure "invalid_request" for a request without its
// window, "source_missing" when a selected calendar or list no longer exists, or the store's error
// when the calendars cannot be read; nothing has been answered then.
void queryEvents(PersonalStores& stores, const NativeRequest& request,
                 const std::shared_ptr<RequestLifetime>& lifetime, const Completion& completion);

}  // namespace personal_bridge
