// The contact query of the bridge: the contacts of the selected accounts whose names, company and
// job title hold every word of the search text, ignoring case and diacritics. Only the five
// fields of personal_sources::Contact are read; at most 2000 contacts are examined per request.
//
// Runs on the stores' queue. Cancellation and the deadline are tested before each account and each
// contact; work past them ends without completing.
#pragma once

#include <memory>

#include "personal-bridge/native_request.hpp"
#include "personal-bridge/personal_stores.hpp"

namespace personal_bridge {

// Most contacts examined by one query, over all selected accounts.
inline constexpr std::size_t kMaxContactsExamined = 2000;

// Answers a contacts "query" through `completion`, at most once. Throws BridgeFailure
// "invalid_request" for a request without search text, "source_missing" when a selected account no
// longer exists, "permission_required" when contacts stopped being readable, or the store's error.
void queryContacts(PersonalStores& stores, const NativeRequest& request,
                   const std::shared_ptr<RequestLifetime>& lifetime, const Completion& completion);

}  // namespace personal_bridge
