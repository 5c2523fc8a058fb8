#include "coordinator/mongo_control.hpp"

#include "core/sqlite.hpp"

namespace coordinator::mongo_control {

void maintain(sqlite::Database& db, std::int64_t now) {
  db.execute(
      "UPDATE mongo_grants SET status='expired',admin_cipher=NULL,error_code='command_expired',"
      "updated=?1 WHERE expires<=?1 AND status IN ('queued','claimed')",
      now);
}

}  // namespace coordinator::mongo_control
