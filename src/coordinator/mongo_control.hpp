// MongoDB provisioning as the coordinator brokers it: grants of the storage role's administrator
// credential, kept in the table `mongo_grants`.
//
// Functions take the caller's connection and run inside whatever transaction the caller has open;
// the caller holds the coordinator's database lock.
#pragma once

#include <cstdint>

namespace sqlite {
class Database;
}

namespace coordinator::mongo_control {

// Expires the grants still queued or claimed whose time ran out at `now`, dropping their sealed
// credential.
void maintain(sqlite::Database& db, std::int64_t now);

}  // namespace coordinator::mongo_control
