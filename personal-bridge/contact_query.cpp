/*
 * Answers a contacts request by walking the selected accounts one after another and testing each
 * contact against the folded search words. queryContacts first checks that every selected account
 * still exists, then feeds the store's contacts to one Search, which gathers items and counts
 * across all accounts. Query and contact text both pass through folded, so a plain substring
 * search can compare them. The answer goes out only after the walk, once the request is still
 * wanted and contacts are still readable.
 */
#include "personal-bridge/contact_query.hpp"

#include <algorithm>
#include <boost/json/array.hpp>
#include <set>
#include <string>
#include <vector>

#include "core/text.hpp"
#include "personal-bridge/bridge_text.hpp"

namespace personal_bridge {
namespace {

// The search runs on the values clipped to these bounds, so what is matched is also what is
// returned.
constexpr std::size_t kNameCharacters = 250;
// Two names of 250 characters and their space make 501, one over this bound, hence the second
// clipping in displayName.
constexpr std::size_t kDisplayNameCharacters = 500;
constexpr std::size_t kOrganizationCharacters = 300;
constexpr std::size_t kJobTitleCharacters = 200;

// The folded search text split at white space, without empty pieces.
std::vector<std::string> termsOf(std::string_view query) {
  // Folding before splitting gives the terms the same form as the searched text: " Élodie  ACME"
  // yields "elodie" and "acme". A blank query yields no terms.
  const std::string text = folded(query);
  std::vector<std::string> terms;
  std::string current;
  char32_t c;
  for (std::size_t i = 0; i < text.size();) {
    // At least one byte is taken, so the loop cannot stall.
    const std::size_t length = std::max<std::size_t>(text::decode_utf8(text, i, c), 1);
    if (text::is_white_space(c)) {
      if (!current.empty()) terms.push_back(std::move(current));
      // A moved-from string has no specified content; clearing it starts the next term empty.
      current.clear();
    } else {
      current.append(text, i, length);
    }
    i += length;
  }
  if (!current.empty()) terms.push_back(std::move(current));
  return terms;
}

std::string displayName(const personal_sources::Contact& contact) {
  std::string name = clipped(contact.given_name, kNameCharacters);
  const std::string family = clipped(contact.family_name, kNameCharacters);
  // The space appears only between two non-empty parts, so a lone given or family name has none
  // around it.
  if (!name.empty() && !family.empty()) name += ' ';
  name += family;
  return clipped(name, kDisplayNameCharacters);
}

// One request's search: the items found so far and what has been examined.
struct Search {
  std::vector<std::string> terms;
  std::size_t limit = 0;
  boost::json::array items;
  // Identifiers already listed: a contact met again in a later account is not listed twice and
  // keeps the first account as its "sourceId".
  std::set<std::string> returned;
  std::size_t examined = 0;
  bool truncated = false;

  // Looks at one contact of an account; false once the walk must stop.
  bool examine(const personal_sources::Contact& contact, const std::string& account) {
    ++examined;
    const std::string name = displayName(contact);
    const std::string organization = clipped(contact.organization_name, kOrganizationCharacters);
    const std::string jobTitle = clipped(contact.job_title, kJobTitleCharacters);
    const std::string searched = folded(name + " " + organization + " " + jobTitle);
    // Terms may match in any order and inside words. With no terms all_of is true, so a blank
    // query matches every contact. Terms hold no white space, so none can match across the joining
    // spaces.
    const bool matches = std::all_of(terms.begin(), terms.end(), [&](const std::string& term) {
      return searched.find(term) != std::string::npos;
    });
    if (matches && returned.insert(contact.identifier).second) {
      items.push_back(
          boost::json::object{{"id", clipped(contact.identifier, kIdentifierCharacters)},
                              {"sourceId", account},
                              {"title", name.empty() ? organization : name},
                              {"organization", organization},
                              {"jobTitle", jobTitle}});
    }
    // Reaching the limit or the examination bound counts as truncated even when nothing is
    // left: callers take "truncated" as "there may be more".
    if (items.size() >= limit || examined >= kMaxContactsExamined) {
      truncated = true;
      return false;
    }
    return true;
  }
};

}  // namespace

void queryContacts(PersonalStores& stores, const NativeRequest& request,
                   const std::shared_ptr<RequestLifetime>& lifetime, const Completion& completion) {
  if (!request.query) throw BridgeFailure::invalidRequest();
  const std::set<std::string> wanted(request.sourceIds.begin(), request.sourceIds.end());
  personal_sources::ContactStore& store = stores.contactStore();
  std::vector<std::string> kept;
  std::set<std::string> keptSet;
  for (const auto& container : store.containers()) {
    if (wanted.contains(container.identifier)) {
      kept.push_back(container.identifier);
      keptSet.insert(container.identifier);
    }
  }
  // keptSet can only hold wanted identifiers, so a difference means that a selected account is
  // gone; the query then fails instead of answering from the rest. Repeated identifiers in the
  // request collapse in the sets and do no harm.
  if (keptSet != wanted) throw BridgeFailure::contactsAccountMissing();

  Search search;
  search.terms = termsOf(*request.query);
  search.limit = static_cast<std::size_t>(request.limit);
  for (const std::string& account : kept) {
    if (!lifetime->stillWanted()) break;
    store.enumerate_contacts(account, [&](const personal_sources::Contact& contact) {
      if (!lifetime->stillWanted()) return false;
      return search.examine(contact, account);
    });
    // A false from the callback ends only the current account's enumeration; this ends the walk
    // over the accounts.
    if (search.truncated) break;
  }
  if (!lifetime->stillWanted()) return;
  // Tested after the reading, so that access lost during the walk is reported as a failure and not
  // as a short or empty result.
  if (!stores.readable(NativeEntity::contacts)) throw BridgeFailure::contactsPermissionChanged();
  completion(
      boost::json::object{{"items", std::move(search.items)}, {"truncated", search.truncated}});
}

}  // namespace personal_bridge
