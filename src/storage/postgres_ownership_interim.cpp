/*
 * Decides whether the result cache on the server is still the one this node provisioned, by
 * comparing the names, owners and object comments in the system catalogs with values recomputed
 * from the record. verify_cache_ownership locks the table, reads one catalog row and matches it
 * against the label that ownership builds. Any difference ends in the same error, so the caller
 * learns that ownership changed but not which part.
 */
#include "storage/postgres_ownership_interim.hpp"

#include "core/codec.hpp"
#include "core/crypto.hpp"
#include "core/errors.hpp"

namespace postgres {
namespace {

constexpr std::string_view kOwnershipPrefix = "velnor-pg-owner-1";

// The joins are inner, so a missing schema or table gives no row at all, while a missing comment
// gives a null cell.
constexpr std::string_view kOwnershipRow =
    "SELECT d.datname,current_user::text,pg_get_userbyid(d.datdba),"
    "shobj_description(d.oid,'pg_database'),pg_get_userbyid(n.nspowner),"
    "obj_description(n.oid,'pg_namespace'),pg_get_userbyid(c.relowner),"
    "obj_description(c.oid,'pg_class'),c.relkind::text FROM pg_database d JOIN pg_namespace n ON "
    "n.nspname='compute' JOIN pg_class c ON c.relnamespace=n.oid AND c.relname='results' WHERE "
    "d.datname=current_database()";

// A null cell matches nothing, so an object without its comment fails the check.
bool equals(const std::optional<std::string>& cell, std::string_view wanted) {
  return cell && *cell == wanted;
}

}  // namespace

std::string ownership(std::string_view node_id, std::string_view provisioning_id) {
  const crypto::Sha256Digest digest = crypto::sha256(node_id);
  std::string label(kOwnershipPrefix);
  label.append(":").append(codec::hex(digest).substr(0, 20)).append(":").append(provisioning_id);
  return label;
}

boost::asio::awaitable<void> verify_cache_ownership(Client& client, std::string_view node_id,
                                                    const ProvisionRecord& record,
                                                    const GeneratedCredentials& generated) {
  (void)co_await client.query("LOCK TABLE compute.results IN ROW EXCLUSIVE MODE");
  // Read after the lock: ROW EXCLUSIVE keeps out the ACCESS EXCLUSIVE lock that dropping the table
  // or changing its owner needs, so the table's answer holds until the transaction ends.
  const Rows rows = co_await client.query(std::string(kOwnershipRow));
  if (rows.rows.size() != 1 || rows.rows[0].size() != 9) {
    throw errors::fixed_message("PostgreSQL compute cache ownership changed");
  }
  const auto& row = rows.rows[0];
  const std::string label = ownership(node_id, record.provisioning_id);
  const bool owned = record.node_id == node_id && record.acknowledged && generated.provisioned &&
                     equals(row[0], generated.database) && equals(row[1], generated.username) &&
                     equals(row[2], generated.owner_role) && equals(row[3], label + ":database") &&
                     equals(row[4], generated.owner_role) && equals(row[5], label + ":schema") &&
                     equals(row[6], generated.owner_role) && equals(row[7], label + ":results") &&
                     equals(row[8], "r");
  if (!owned) throw errors::fixed_message("PostgreSQL compute cache ownership changed");
}

}  // namespace postgres
