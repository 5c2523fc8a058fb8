// Ownership of the provisioned result cache, as the writer and the health probe check it before
// they touch compute.results. Interim: replaced by the provisioning module's own check.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "storage/postgres_client.hpp"
#include "storage/postgres_manager.hpp"

namespace postgres {

// The ownership label of a provisioning: a fixed prefix, the first 20 hex digits of SHA-256 of the
// node id, and the provisioning id, joined by ":".
std::string ownership(std::string_view node_id, std::string_view provisioning_id);

// In the open transaction of `client`: locks compute.results in ROW EXCLUSIVE mode and checks that
// database, schema and table still carry the record's ownership; "PostgreSQL compute cache
// ownership changed" when they do not.
boost::asio::awaitable<void> verify_cache_ownership(Client& client, std::string_view node_id,
                                                    const ProvisionRecord& record,
                                                    const GeneratedCredentials& generated);

}  // namespace postgres
