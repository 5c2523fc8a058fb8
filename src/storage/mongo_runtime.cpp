/*
 * Gives the storage node a dedicated MongoDB role for metrics, proves that the role works and no
 * more than works, and keeps its credential on disk under seal. Provisioning checks an operator's
 * grant, writes the local record first, then uses the administrator credential to claim an empty
 * database and create the user; the last step logs in as that user and runs the same proof that
 * activation runs later. Record, ownership marker and user are tied together by the node id and
 * the owner grant. Failures on the server side travel as optional MongoFailure values, where an
 * empty one means success, while the file functions throw.
 */
#include "storage/mongo_runtime.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "core/build_constants.hpp"
#include "core/codec.hpp"
#include "core/config.hpp"
#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/mongo_connection.hpp"
#include "core/runtime.hpp"
#include "core/security.hpp"
#include "core/text.hpp"
#include "core/wiping.hpp"
#include "core/worker_crypto.hpp"
#include "telemetry/event_migration.hpp"

namespace mongo_runtime {

namespace fs = std::filesystem;
using mongo_bson::Array;
using mongo_bson::Document;
using mongo_bson::Value;

namespace {

// A user name is this prefix of 15 characters plus kUserDigits hex digits, 39 characters in all.
// Changing either constant changes what username() computes, and check_record then refuses records
// stored under the old form.
constexpr std::string_view kUserPrefix = "velnor_metrics_";
constexpr std::size_t kUserDigits = 24;
// Tied to kPasswordEntropyBytes: 48 random bytes encode to 64 base64 characters. check_record
// demands this exact length, so the two constants have to change together.
constexpr std::size_t kPasswordBytes = 64;
constexpr std::string_view kTemporaryPrefix = ".tmp";
constexpr std::string_view kMechanism = "SCRAM-SHA-256";
constexpr std::string_view kApplicationName = "Velnor compute metrics";
// One value serves three limits in options(): connecting, selecting a server and waiting for the
// write concern. The commands' own server-side limit is kCommandTimeMs, which is shorter.
constexpr std::int32_t kClientTimeoutMs = 3000;
constexpr std::int32_t kMaxPoolSize = 2;
constexpr std::int64_t kGrantLifetimeSeconds = 300;
constexpr std::size_t kMaxAdminUserBytes = 63;
constexpr std::size_t kMaxAdminPasswordBytes = 1024;
// What every command of the preparation allows the server.
constexpr std::int32_t kCommandTimeMs = 2000;
constexpr std::string_view kMetadataCollection = "_velnor_compute_metadata";
constexpr std::string_view kProbeCollection = "_velnor_compute_probe";
constexpr std::string_view kPermissionProbeCollection = "_velnor_permission_probe";
// Server error codes the preparation tells apart.
constexpr std::int32_t kUnauthorized = 13;
constexpr std::int32_t kAuthenticationFailed = 18;

// state_directory and provision each have a path parameter of the same name, which hides this
// function inside them. There the name means the state file's path and not the metrics database.
constexpr std::string_view database() { return metrics::kMetricsDatabase; }

[[noreturn]] void fail(std::string_view message) { throw errors::fixed_message(message); }

[[noreturn]] void invalid_state() { throw errors::invalid_private_mongodb_state(); }

// Binds the sealed record to its node. load passes the id it was asked for and save the id inside
// the record, so a record sealed for one node does not unseal for another.
std::string record_associated_data(std::string_view node_id) {
  return worker_crypto::associated_data(build::kMongoCredentialsLabel, node_id);
}

worker_crypto::Cipher storage_cipher(const fs::path& directory) {
  return worker_crypto::Cipher::open(directory / "storage");
}

// The alphabet that new_password produces. No character in it has a special meaning in a
// connection URI, which is why connection_text can append the password without percent-encoding.
bool password_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// A code point below U+0020 or from U+007F to U+009F. The text is UTF-8 (it came through the JSON
// reader), so U+0080..U+009F are exactly the pairs 0xC2 0x80..0x9F.
bool has_control_character(std::string_view text) {
  // The walk goes byte by byte, and a lead byte 0xC2 needs a look at its successor. For example,
  // C2 85 is refused, while C2 A0 (a no-break space) and C3 A9 (é) pass. A 0xC2 at the very end
  // has no successor and is not counted.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return true;
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

// The metadata of `path` (following links or not), or none when nothing is there.
std::optional<struct stat> status_of(const fs::path& path, bool follow) {
  struct stat status {};
  const int result = follow ? ::stat(path.c_str(), &status) : ::lstat(path.c_str(), &status);
  if (result == 0) return status;
  // Only a missing entry counts as "nothing there". Other errors, such as a denied search
  // permission, throw, so that load does not mistake an unreadable state for an absent one.
  if (errno == ENOENT) return std::nullopt;
  throw errors::last_os_error();
}

// A key of the wrong type gives null just like a missing key, so callers need a single test for
// both. The pointer refers into the document, which must outlive it.
template <class T>
const T* field(const Document& document, std::string_view key) {
  const Value* value = document.find(key);
  return value == nullptr ? nullptr : value->get_if<T>();
}

bool string_field_is(const Document& document, std::string_view key, std::string_view expected) {
  const std::string* text = field<std::string>(document, key);
  return text != nullptr && *text == expected;
}

// The one document of a cursor's first batch, when the reply has exactly one.
bool single_result(const Document& reply) {
  const Document* cursor = field<Document>(reply, "cursor");
  if (cursor == nullptr) return false;
  const Array* batch = field<Array>(*cursor, "firstBatch");
  return batch != nullptr && batch->size() == 1;
}

}  // namespace

// ---- Record and user name -----------------------------------------------------------------------

void Record::from_json(std::string_view bytes, Record& record) {
  wiping::decode_into(bytes, record);
}

bool uuid(std::string_view text) { return codec::is_canonical_uuid(text); }

// The name is a pure function of node id and owner grant, so check_record can compute it again and
// compare. The label is part of the hash input: a different label gives a different user for the
// same grant.
std::string username(std::string_view node_id, std::string_view owner_grant) {
  std::string input;
  input.append(build::kMongoStorageLabel)
      .append(":")
      .append(node_id)
      .append(":")
      .append(owner_grant);
  const crypto::Sha256Digest digest = crypto::sha256(input);
  return std::string(kUserPrefix) + codec::hex_digest(digest).substr(0, kUserDigits);
}

// Run after each load and before each save, so a record that breaks these rules neither leaves
// load nor reaches the disk. Besides the field formats it requires the stored user name to be the
// one derived from the record's own owner grant.
void check_record(const Record& record, std::string_view node_id) {
  if (node_id.size() != build::kDesignatedStorageNode.size() || record.schema != 1) {
    invalid_state();
  }
  if (node_id != build::kDesignatedStorageNode) invalid_state();
  if (record.node_id != node_id) invalid_state();
  if (!uuid(record.owner_grant)) invalid_state();
  if (record.username != username(node_id, record.owner_grant)) invalid_state();
  if (record.password.size() != kPasswordBytes) invalid_state();
  for (char c : record.password) {
    if (!password_character(c)) invalid_state();
  }
  if (!record.completion) return;
  const MongoCompletion& done = *record.completion;
  // An error code must be present exactly when the state is failed: ready with a code is refused,
  // and so is failed without one. completion() builds both fields from the same optional and so
  // meets this rule.
  const bool failed = done.state == MongoState::failed;
  if (done.node_id != node_id || !uuid(done.grant_id) || !uuid(done.claim_id) ||
      done.error_code.has_value() != failed) {
    fail("invalid private MongoDB completion");
  }
}

// ---- Files --------------------------------------------------------------------------------------

fs::path state_directory(const fs::path& database, bool create) {
  // The directory sits beside the database file and takes its stem: /data/node/state.db gives
  // /data/node/state.mongo. The path must be absolute, so the result does not depend on the
  // current working directory.
  if (!config::is_absolute_text(database)) fail("invalid private MongoDB state path");
  fs::path directory = database;
  directory.replace_extension("mongo");
  if (!directory.has_filename() || !directory.has_parent_path() ||
      directory.parent_path() == directory) {
    fail("invalid state path");
  }
  const fs::path parent = directory.parent_path();
  struct stat status {};
  // lstat does not follow a link, so a parent that is itself a symbolic link fails the directory
  // test below. The mask 022 covers the write bits of group and others: mode 0755 passes, 0775
  // does not. Without this rule another account could rename or replace the state directory.
  if (::lstat(parent.c_str(), &status) != 0) throw errors::last_os_error();
  if (!S_ISDIR(status.st_mode) || status.st_uid != ::geteuid() || (status.st_mode & 022) != 0) {
    fail("MongoDB state requires an account-owned protected parent");
  }
  // An entry that already exists is accepted here because the check below judges it in either
  // case. The mode 0700 applies only to a directory made by this call.
  if (create && ::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
    throw errors::last_os_error();
  }
  constexpr std::string_view kNotPrivate = "MongoDB state directory must be private";
  security::check_private_directory(directory,
                                    {.not_directory = kNotPrivate, .not_private = kNotPrivate});
  return directory;
}

// Returns false only when no record exists; the caller may then make a new one. A record that is
// present but cannot be read, unsealed or validated throws instead, because treating it as absent
// would lead provision to replace a password the server still expects.
bool load(const fs::path& directory, std::string_view node_id, Record& record) {
  const fs::path path = directory / kRecordFile;
  if (!status_of(path, /*follow=*/true)) {
    // Nothing behind the name: no state, unless the name is a link whose target is missing.
    if (status_of(path, /*follow=*/false)) invalid_state();
    return false;
  }
  security::File file = security::private_file(path);
  if (file.size() > kMaxRecordBytes) fail("private MongoDB state too large");
  // Asking for one byte more than the limit tells a text of exactly kMaxRecordBytes, which is
  // accepted, from a longer one, which the test below refuses.
  std::string text = security::read_at_most(file, kMaxRecordBytes + 1);
  file.close();
  // An unsealed record carries the password in plain text, so the buffer gets a wipe guard as soon
  // as it is filled. The guard refers to the buffer and is declared after it, so it is destroyed
  // first.
  const wiping::Wipes wiped(text);
  // The file grew between the size check and the read.
  if (text.size() > kMaxRecordBytes) fail("private MongoDB state too large");

  const worker_crypto::Cipher cipher = storage_cipher(directory);
  if (!text::valid_utf8(text)) fail("stream did not contain valid UTF-8");
  // Two forms are read: an envelope, known by its leading tag, and plain JSON. A plain record that
  // passes the checks is written back sealed further down, so the plain form lasts only until its
  // first successful load.
  const bool sealed = text.starts_with(worker_crypto::kEnvelopeTag);
  // A failed read leaves the record scrubbed.
  try {
    if (sealed) {
      cipher.unseal_json_into(record_associated_data(node_id), text, record);
    } else {
      Record::from_json(text, record);
    }
  } catch (...) {
    // Whatever went wrong while unsealing or decoding is reported as the one invalid-state error,
    // so the caller sees neither the cause nor a piece of the content.
    invalid_state();
  }
  try {
    check_record(record, node_id);
    // Rewriting belongs to the load: if the sealed copy cannot be written, the record is scrubbed
    // and the load fails, even though the plain text was valid. A caller therefore never goes on
    // with a record that stayed unsealed.
    if (!sealed) save(directory, record);
  } catch (...) {
    wiping::scrub(record);
    throw;
  }
  return true;
}

void save(const fs::path& directory, const Record& record) {
  // The record is checked against its own node id, which must also be the designated storage node.
  // This catches a completion or field set wrongly in memory before it replaces the good file.
  check_record(record, record.node_id);
  const worker_crypto::Cipher cipher = storage_cipher(directory);
  std::string sealed = cipher.seal_json(record_associated_data(record.node_id), record);
  const wiping::Wipes wiped(sealed);
  write_private(directory, kRecordFile, sealed);
}

void write_private(const fs::path& directory, std::string_view name, std::string_view bytes) {
  const fs::path target = directory / name;
  // A link, a hard-linked file or another account's file is never replaced.
  if (status_of(target, /*follow=*/false)) security::private_file(target);

  try {
    security::write_private_file(directory, target, bytes, kTemporaryPrefix, /*overwrite=*/true);
  } catch (...) {
    throw errors::private_mongodb_state_unavailable();
  }
}

std::string connection_text(const Record& record) {
  constexpr std::string_view kOptions = "&authMechanism=SCRAM-SHA-256&directConnection=true";
  // Sized up front: the text holds the password, and a buffer left behind by growth would too.
  std::string text;
  // The 64 covers the fixed pieces: 10 for the scheme, 1 for the colon, 11 for "@localhost:", up
  // to 5 port digits, 1 for the slash and 12 for "?authSource=", 40 in total. The database name
  // counts twice because it appears as path and as authSource. A longer literal added below has to
  // be counted here too.
  text.reserve(64 + record.username.size() + record.password.size() + 2 * database().size() +
               kOptions.size());
  text = "mongodb://";
  text.append(record.username).append(":").append(record.password).append("@localhost:");
  text.append(std::to_string(kStoragePort)).append("/").append(database());
  text.append("?authSource=").append(database());
  text.append(kOptions);
  return text;
}

// The returned configuration holds only the path of the sealed file, not the URI, so it can be
// passed around without carrying the password.
metrics::MongoConfig save_uri(const fs::path& directory, const Record& record) {
  const worker_crypto::Cipher cipher = storage_cipher(directory);
  std::string sealed;
  {
    std::string text = connection_text(record);
    const wiping::Wipes wiped(text);
    sealed = cipher.seal_uri(text);
  }
  const wiping::Wipes wiped(sealed);
  write_private(directory, kUriFile, sealed);
  return metrics::MongoConfig{directory / kUriFile};
}

// ---- Grants -------------------------------------------------------------------------------------

std::optional<MongoFailure> check_grant(const MongoGrant& grant, std::string_view node_id,
                                        std::int64_t now) {
  // The grant must name the same node as the caller, and that node must be the designated one.
  // Identity is decided before expiry and credentials, so a grant for another node is reported as
  // a mismatch even when it has also expired.
  if (node_id.size() != build::kDesignatedStorageNode.size() ||
      node_id != build::kDesignatedStorageNode || grant.node_id != node_id) {
    return MongoFailure::identity_mismatch;
  }
  if (!uuid(grant.grant_id) || !uuid(grant.claim_id)) return MongoFailure::identity_mismatch;
  // The expiry must lie ahead, but by no more than the lifetime. With now = 1000, expiries from
  // 1001 to 1300 pass; 1000 is already over and 1301 is too far ahead. Both are reported as
  // command_expired.
  if (!(now < grant.expires_at && grant.expires_at <= now + kGrantLifetimeSeconds)) {
    return MongoFailure::command_expired;
  }
  const std::size_t user = grant.admin_user.size();
  // Both sizes are in bytes, not characters, so a name of 32 two-byte letters is 64 bytes long and
  // exceeds the limit of 63.
  const std::size_t password = grant.admin_password.size();
  if (user < 1 || user > kMaxAdminUserBytes || password < 1 || password > kMaxAdminPasswordBytes ||
      has_control_character(grant.admin_user) || has_control_character(grant.admin_password)) {
    return MongoFailure::authentication_failed;
  }
  return std::nullopt;
}

// An empty failure means ready. The grant and claim ids are copied so that the stored outcome
// names the request it answers, which may differ from the record's owner grant after a repeated
// run.
MongoCompletion completion(const MongoGrant& grant, std::optional<MongoFailure> failure) {
  return MongoCompletion{grant.node_id, grant.grant_id, grant.claim_id,
                         failure ? MongoState::failed : MongoState::ready, failure};
}

// ---- Documents ----------------------------------------------------------------------------------

Document owned_marker(const Record& record) {
  // The same document is written in two places, as the metadata entry that claims the database and
  // as the customData of the user. marker_matches checks both copies against the record, so a
  // field added here needs a matching test there.
  return Document()
      .append("_id", build::kMongoStorageLabel)
      .append("schema", std::int32_t{1})
      .append("node_id", record.node_id)
      .append("username", record.username)
      .append("owner_grant", record.owner_grant);
}

// The schema must be a 32-bit integer, as owned_marker writes it; the same number stored as a
// 64-bit integer or a double does not match. Additional fields in the document are ignored.
bool marker_matches(const Document& document, const Record& record) {
  const std::int32_t* schema = field<std::int32_t>(document, "schema");
  return string_field_is(document, "_id", build::kMongoStorageLabel) && schema != nullptr &&
         *schema == 1 && string_field_is(document, "node_id", record.node_id) &&
         string_field_is(document, "username", record.username) &&
         string_field_is(document, "owner_grant", record.owner_grant);
}

bool owned_user(const std::optional<Document>& user, const Record& record) {
  if (!user || !user_matches(user, record.username)) return false;
  const Array* roles = field<Array>(*user, "roles");
  const Document* custom = field<Document>(*user, "customData");
  return roles != nullptr && only_role(*roles) && custom != nullptr &&
         marker_matches(*custom, record);
}

bool user_matches(const std::optional<Document>& user, std::string_view name) {
  return user && string_field_is(*user, "user", name) && string_field_is(*user, "db", database());
}

// The count matters as much as the content: a second role, even a harmless one, makes the test
// fail, because the role must hold readWrite on the metrics database and nothing else.
bool only_role(const Array& roles) {
  if (roles.size() != 1) return false;
  const Document* role = roles.front().get_if<Document>();
  return role != nullptr && string_field_is(*role, "role", "readWrite") &&
         string_field_is(*role, "db", database());
}

// Accepts a write reply only if exactly one document was affected. A delete that matched nothing
// replies with n = 0 and fails. The count may come as either integer width, and an empty
// writeErrors list is accepted like a missing one.
bool valid_receipt(const Document& reply) {
  const Value* n = reply.find("n");
  if (n == nullptr) return false;
  const std::int32_t* n32 = n->get_if<std::int32_t>();
  const std::int64_t* n64 = n->get_if<std::int64_t>();
  if (!((n32 != nullptr && *n32 == 1) || (n64 != nullptr && *n64 == 1))) return false;
  if (reply.find("writeConcernError") != nullptr) return false;
  if (const Value* errors = reply.find("writeErrors")) {
    const Array* list = errors->get_if<Array>();
    if (list == nullptr || !list->empty()) return false;
  }
  return true;
}

// ---- Client options -----------------------------------------------------------------------------

mongo_client::Options options(std::string_view username, std::string_view password,
                              std::string_view auth_database, std::uint16_t port) {
  // The parsed text holds only host and port; the credential is set separately. An administrator
  // password may contain characters such as @ or /, which would have to be escaped inside a URI.
  mongo_client::Options out =
      mongo_client::Options::parse("mongodb://localhost:" + std::to_string(port) + "/");
  out.set_credential(username, password, auth_database, kMechanism);
  out.set_appname(kApplicationName);
  out.set_flag("directconnection", true);
  out.set_int32("connecttimeoutms", kClientTimeoutMs);
  out.set_int32("serverselectiontimeoutms", kClientTimeoutMs);
  out.set_majority_write_concern(true, std::chrono::milliseconds(kClientTimeoutMs));
  out.set_int32("maxpoolsize", kMaxPoolSize);
  out.set_int32("minpoolsize", 0);
  return out;
}

// The gate before any command is sent: a single loopback host on the expected port, and a
// SCRAM-SHA-256 credential that authenticates against the metrics database. Options read from a
// stored URI therefore cannot lead the proof to another machine or to an administrator login.
bool local_application(const mongo_client::Options& options, std::uint16_t expected_port) {
  const std::vector<mongo_client::Host> hosts = options.hosts();
  if (hosts.size() != 1 || !mongo_client::loopback_host(hosts.front())) return false;
  // The library fills in 27017 for a host written without a port, which is what the rule asks.
  if (hosts.front().port != expected_port) return false;
  const std::optional<std::string> user = options.username();
  return user && !user->empty() && options.has_password() && options.auth_source() == database() &&
         options.auth_mechanism() == kMechanism;
}

// ---- Preparation --------------------------------------------------------------------------------

namespace {

using mongo_client::Client;
using mongo_client::Deadline;

// The result of a failed command.
MongoFailure classify(const std::exception_ptr& failure) {
  // Rethrowing is the way to sort a stored exception by type, and the pointer must not be null.
  // Server code 18 gives authentication_failed, code 13 gives permission_denied, and other server
  // codes give setup_failed, as do exceptions of unlisted types.
  try {
    std::rethrow_exception(failure);
  } catch (const mongo_client::AuthenticationError&) {
    return MongoFailure::authentication_failed;
  } catch (const mongo_client::ServerError& error) {
    if (error.code() == kAuthenticationFailed) return MongoFailure::authentication_failed;
    if (error.code() == kUnauthorized) return MongoFailure::permission_denied;
    return MongoFailure::setup_failed;
  } catch (const mongo_client::IoError&) {
    return MongoFailure::server_unavailable;
  } catch (const mongo_client::SelectionError&) {
    return MongoFailure::server_unavailable;
  } catch (const mongo_client::DeadlineError&) {
    // The caller's deadline passed: the preparation is abandoned.
    return MongoFailure::server_unavailable;
  } catch (...) {
    return MongoFailure::setup_failed;
  }
}

// Here the refusal is the wanted answer: prove uses this to recognise code 13 on its read of
// admin. An authentication error with code 18 does not count, since it says nothing about the
// role's privileges.
bool unauthorised(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const mongo_client::ServerError& error) {
    return error.code() == kUnauthorized;
  } catch (...) {
    return false;
  }
}

bool abandoned(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const mongo_client::DeadlineError&) {
    return true;
  } catch (...) {
    return false;
  }
}

// One command's reply, or the failure it ended with.
struct Outcome {
  // After send exactly one of the two members is set. Callers test failure first and only then
  // dereference reply.
  std::optional<Document> reply;
  std::exception_ptr failure;
};

boost::asio::awaitable<Outcome> send(const Client& client, std::string_view db, Document command,
                                     Deadline deadline) {
  Outcome outcome;
  try {
    // Every exception becomes data here, so the caller decides what it means; the admin read in
    // prove even expects one. The database name is copied because the caller passes only a view.
    outcome.reply = co_await client.command(std::string(db), std::move(command), deadline);
  } catch (...) {
    outcome.failure = std::current_exception();
  }
  co_return outcome;
}

// The reply comes after a majority of members has the write in its journal, so an acknowledged
// marker or user outlasts a server crash. The wtimeout of 2000 ms keeps the server from waiting
// for that without end.
Document majority_write_concern() {
  return Document().append("w", "majority").append("j", true).append("wtimeout", kCommandTimeMs);
}

Document connection_status_command() {
  return Document()
      .append("connectionStatus", std::int32_t{1})
      .append("showPrivileges", false)
      .append("maxTimeMS", kCommandTimeMs);
}

// A find of at most one document in a single batch.
Document find_one_command(std::string_view collection, Document filter) {
  return Document()
      .append("find", collection)
      .append("filter", std::move(filter))
      .append("limit", std::int32_t{1})
      .append("singleBatch", true)
      .append("maxTimeMS", kCommandTimeMs);
}

// Leaves out the owner grant, which the proof does not know: it receives only the options and the
// user name. The name is derived from the grant, so the filter still picks out this owner's
// marker.
Document marker_filter(std::string_view user) {
  return Document()
      .append("_id", build::kMongoStorageLabel)
      .append("schema", std::int32_t{1})
      .append("node_id", build::kDesignatedStorageNode)
      .append("username", user);
}

Document probe_filter(std::string_view user, std::string_view nonce) {
  return Document().append("_id", user).append("nonce", nonce);
}

Document probe_upsert_command(std::string_view user, std::string_view nonce) {
  Array updates;
  // The query matches on the user alone, without the nonce. A probe left by an interrupted run is
  // thus overwritten with the new nonce, and at most one probe document per user exists.
  updates.emplace_back(
      Document()
          .append("q", Document().append("_id", user))
          .append("u", Document().append("$set", Document().append("nonce", nonce)))
          .append("upsert", true)
          .append("multi", false));
  return Document()
      .append("update", kProbeCollection)
      .append("updates", std::move(updates))
      .append("maxTimeMS", kCommandTimeMs)
      .append("writeConcern", majority_write_concern());
}

Document probe_delete_command(std::string_view user, std::string_view nonce) {
  Array deletes;
  // The nonce restricts the delete to this run's probe. If another run has overwritten the
  // document meanwhile, nothing matches, n is 0 and prove reports verification_failed.
  deletes.emplace_back(
      Document().append("q", probe_filter(user, nonce)).append("limit", std::int32_t{1}));
  return Document()
      .append("delete", kProbeCollection)
      .append("deletes", std::move(deletes))
      .append("maxTimeMS", kCommandTimeMs)
      .append("writeConcern", majority_write_concern());
}

// The authenticated user is exactly `user` of the metrics database, holding only readWrite there.
bool expected_identity(const Document& reply, std::string_view user) {
  const Document* info = field<Document>(reply, "authInfo");
  if (info == nullptr) return false;
  const Array* users = field<Array>(*info, "authenticatedUsers");
  const Array* roles = field<Array>(*info, "authenticatedUserRoles");
  if (users == nullptr || roles == nullptr || users->size() != 1) return false;
  const Document* entry = users->front().get_if<Document>();
  if (entry == nullptr) return false;
  return user_matches(*entry, user) && only_role(*roles);
}

// A random version-4 UUID text, or none when the system's random source fails.
std::optional<std::string> fresh_uuid() {
  try {
    return codec::new_uuid_v4();
  } catch (const errors::Error&) {
    return std::nullopt;
  }
}

// The proof, step by step after the client is built; the first failing step decides.
boost::asio::awaitable<std::optional<MongoFailure>> prove(const Client& client, std::string user,
                                                          Deadline deadline) {
  // Who the connection is, and what it holds.
  Outcome status = co_await send(client, database(), connection_status_command(), deadline);
  if (status.failure) co_return classify(status.failure);
  // Checked before anything else because the later steps mean little for the wrong identity: a
  // user with more rights could pass the marker and write steps as well.
  if (!expected_identity(*status.reply, user)) co_return MongoFailure::verification_failed;

  // Least privilege: a read of admin must be refused as unauthorised, and only so.
  std::optional<std::string> probe_id = fresh_uuid();
  if (!probe_id) co_return MongoFailure::verification_failed;
  Document admin_find =
      find_one_command(kPermissionProbeCollection, Document().append("_id", *probe_id));
  Outcome admin = co_await send(client, "admin", std::move(admin_find), deadline);
  // A read that succeeds disproves the role even if it finds no document, since the user could
  // read a database it has no right to.
  if (!admin.failure) co_return MongoFailure::verification_failed;
  if (!unauthorised(admin.failure)) {
    // A passed deadline abandons the run here as anywhere; any other answer disproves.
    co_return abandoned(admin.failure) ? MongoFailure::server_unavailable
                                       : MongoFailure::verification_failed;
  }

  // This node's ownership marker for this user.
  Document marker_find = find_one_command(kMetadataCollection, marker_filter(user));
  Outcome marker = co_await send(client, database(), std::move(marker_find), deadline);
  if (marker.failure) co_return classify(marker.failure);
  // Ownership comes before the index commands, so a database that does not carry this node's
  // marker is left unchanged.
  if (!single_result(*marker.reply)) co_return MongoFailure::ownership_mismatch;

  // The indexes of the metric samples and the event history.
  Outcome metric_indexes =
      co_await send(client, database(), metrics::node_metrics_index_command(), deadline);
  if (metric_indexes.failure) co_return classify(metric_indexes.failure);
  Outcome event_indexes =
      co_await send(client, database(), metrics::worker_events_index_command(), deadline);
  if (event_indexes.failure) co_return classify(event_indexes.failure);

  // A journaled majority write, read back and deleted.
  std::optional<std::string> nonce = fresh_uuid();
  if (!nonce) co_return MongoFailure::verification_failed;
  Outcome write = co_await send(client, database(), probe_upsert_command(user, *nonce), deadline);
  if (write.failure) co_return classify(write.failure);
  if (!valid_receipt(*write.reply)) co_return MongoFailure::verification_failed;

  Document read_command = find_one_command(kProbeCollection, probe_filter(user, *nonce));
  Outcome read = co_await send(client, database(), std::move(read_command), deadline);
  if (read.failure) co_return classify(read.failure);
  // The filter contains the fresh nonce, so a match can only come from the write just made and not
  // from an older probe.
  if (!single_result(*read.reply)) co_return MongoFailure::verification_failed;

  Outcome removal = co_await send(client, database(), probe_delete_command(user, *nonce), deadline);
  if (removal.failure) co_return classify(removal.failure);
  if (!valid_receipt(*removal.reply)) co_return MongoFailure::verification_failed;
  co_return std::nullopt;
}

}  // namespace

boost::asio::awaitable<std::optional<MongoFailure>> prepare_storage(mongo_client::Options options,
                                                                    std::string username,
                                                                    Deadline deadline) {
  std::shared_ptr<const Client> client;
  try {
    client = Client::create(options);
  } catch (...) {
    co_return MongoFailure::verification_failed;
  }
  // The client goes when this returns; a command abandoned at the deadline keeps its pool until
  // the socket time-out ends it.
  co_return co_await prove(*client, std::move(username), deadline);
}

boost::asio::awaitable<std::optional<MongoFailure>> prepare_within_deadline(
    mongo_client::Options options, std::uint16_t expected_port,
    std::chrono::steady_clock::duration limit) {
  if (!local_application(options, expected_port)) co_return MongoFailure::verification_failed;
  // The name is copied out before the options are moved into the next call. The proof compares the
  // server's answer with this same name.
  std::optional<std::string> user = options.username();
  if (!user || user->empty()) co_return MongoFailure::verification_failed;
  // One absolute deadline is shared by all steps of the proof, so a slow early command leaves less
  // time for the later ones instead of each getting the full limit.
  const Deadline deadline = std::chrono::steady_clock::now() + limit;
  co_return co_await prepare_storage(std::move(options), std::move(*user), deadline);
}

// ---- Activation ---------------------------------------------------------------------------------

namespace {

// Rethrows `failure` when it is the cancellation of the calling task: a worker that stops must not
// see it as a failed step.
void keep_cancellation(const std::exception_ptr& failure) {
  if (runtime::is_cancellation(failure)) std::rethrow_exception(failure);
}

// The metrics layer's migration of legacy event documents into the sealed form.
boost::asio::awaitable<bool> event_migration(metrics::MongoConfig config) {
  co_return co_await metrics_events::migrate_encryption(std::move(config));
}

// Owns what it runs: a migration cut off at its deadline goes on unobserved.
boost::asio::awaitable<bool> run_migration(Migration migrate, metrics::MongoConfig config) {
  co_return co_await migrate(std::move(config));
}

}  // namespace

boost::asio::awaitable<std::optional<MongoFailure>> verify_storage(mongo_client::Options options,
                                                                   std::uint16_t expected_port,
                                                                   const RoleHost& host) {
  co_return co_await prepare_within_deadline(std::move(options), expected_port, host.setup_limit);
}

// Run for a role that is already provisioned: it opens the stored configuration, repeats the whole
// proof and then migrates old event documents. The migration comes last so that it touches only a
// database whose ownership has just been shown.
boost::asio::awaitable<std::optional<MongoFailure>> activate(metrics::MongoConfig config,
                                                             const RoleHost& host) {
  std::optional<mongo_client::Options> options;
  try {
    options = co_await metrics::MongoConnection::connect<worker_crypto::Cipher>(config);
  } catch (...) {
    keep_cancellation(std::current_exception());
    co_return MongoFailure::local_state_unavailable;
  }
  const std::optional<MongoFailure> verified =
      co_await verify_storage(std::move(*options), kStoragePort, host);
  // Despite its name, verified holds a value when the proof failed, and that value is the reason.
  if (verified) co_return verified;

  // The migration shares the metrics connection with the storage jobs; one cut off here leaves
  // its conditional updates for the next activation to finish.
  Migration migrate = host.migrate ? host.migrate : Migration(&event_migration);
  boost::asio::awaitable<bool> migration = run_migration(std::move(migrate), config);
  std::optional<runtime::Outcome<bool>> migrated =
      co_await runtime::within(host.migration_limit, std::move(migration));
  // Three outcomes count as failure: no result within the limit, an exception inside the
  // migration, and a result of false. The order of the tests matters, as the value is read only
  // once a result without an error is known to exist.
  if (!migrated || migrated->error || !*migrated->value) {
    co_return MongoFailure::local_state_unavailable;
  }
  co_return std::nullopt;
}

// ---- Provisioning -------------------------------------------------------------------------------

namespace {

// A multiple of three, so base64 needs no padding: 48 bytes are 384 bits, or 64 groups of 6.
// Another size could put "=" into the password, which password_character refuses.
constexpr std::size_t kPasswordEntropyBytes = 48;

// 64 characters of the URL-safe base64 alphabet over 48 random bytes (no padding is needed).
std::string new_password() {
  std::vector<std::uint8_t> bytes = crypto::random_bytes(kPasswordEntropyBytes);
  std::string text = codec::base64_encode(bytes);
  std::fill(bytes.begin(), bytes.end(), std::uint8_t{0});
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return text;
}

Document users_info_command(const Record& record) {
  return Document()
      .append("usersInfo", Document().append("user", record.username).append("db", database()))
      .append("showCredentials", false)
      .append("maxTimeMS", kCommandTimeMs);
}

// The caller only needs to know whether anything exists, so names in a batch of one suffice.
Document list_collections_command() {
  return Document()
      .append("listCollections", std::int32_t{1})
      .append("nameOnly", true)
      .append("cursor", Document().append("batchSize", std::int32_t{1}))
      .append("maxTimeMS", kCommandTimeMs);
}

// The marker has a fixed _id, and MongoDB keeps _id unique within a collection. If two runs both
// see an empty database, only one insert succeeds; the other does not get a valid receipt.
Document insert_marker_command(const Record& record) {
  Array documents;
  documents.emplace_back(owned_marker(record));
  return Document()
      .append("insert", kMetadataCollection)
      .append("documents", std::move(documents))
      .append("ordered", true)
      .append("maxTimeMS", kCommandTimeMs)
      .append("writeConcern", majority_write_concern());
}

// Role, customData and name have to stay in step with owned_user, which judges this user on the
// next run. A change to only one side would make an existing user look foreign and end in
// ownership_mismatch.
Document create_user_command(const Record& record) {
  Array roles;
  roles.emplace_back(Document().append("role", "readWrite").append("db", database()));
  Array mechanisms;
  mechanisms.emplace_back(Value(std::string(kMechanism)));
  return Document()
      .append("createUser", record.username)
      .append("pwd", record.password)
      .append("roles", std::move(roles))
      .append("customData", owned_marker(record))
      .append("mechanisms", std::move(mechanisms))
      .append("maxTimeMS", kCommandTimeMs)
      .append("writeConcern", majority_write_concern());
}

// The first batch of a cursor reply, or null when the reply has none of the right types.
const Array* first_batch(const Document& reply) {
  const Document* cursor = field<Document>(reply, "cursor");
  return cursor == nullptr ? nullptr : field<Array>(*cursor, "firstBatch");
}

// One provisioning run against the server, steps 6 to 14 of its road; the caller records the
// outcome. `record` has been written already.
class ProvisioningRun {
 public:
  // Grant, record and host are kept as references, so they must outlive the run. provision holds
  // the record in its own frame and awaits run() there.
  ProvisioningRun(const MongoGrant& grant, const Record& record, const RoleHost& host)
      : grant_(grant), record_(record), host_(host) {}

  boost::asio::awaitable<std::optional<MongoFailure>> run() {
    if (std::optional<MongoFailure> failure = recheck()) co_return failure;
    std::shared_ptr<const Client> admin;
    try {
      admin =
          Client::create(options(grant_.admin_user, grant_.admin_password, "admin", kStoragePort));
    } catch (...) {
      co_return MongoFailure::setup_failed;
    }
    // The grant's remaining life in whole seconds, at least 1 and at most the product's limit.
    const std::int64_t remaining = std::clamp<std::int64_t>(
        grant_.expires_at - host_.clock->now_unix(), 1, kProvisioningLimit.count());
    // The shorter limit wins: with 120 seconds left on the grant and a host limit of 60 seconds,
    // the run gets 60. The lower bound of 1 above keeps the limit positive if the clock reaches
    // the expiry just after the recheck.
    const std::chrono::steady_clock::duration limit = std::min<std::chrono::steady_clock::duration>(
        std::chrono::seconds(remaining), host_.provisioning_limit);
    deadline_ = std::chrono::steady_clock::now() + limit;
    // The administrator client goes with this frame, whatever the outcome.
    std::optional<MongoFailure> failure = co_await claim_and_verify(*admin);
    // Once the time is up, the specific failure is replaced by the reason the time ran out, so
    // even an ownership mismatch found too late is reported this way.
    if (failure && std::chrono::steady_clock::now() >= deadline_) failure = past_deadline();
    co_return failure;
  }

 private:
  // The grant must still hold before each write.
  std::optional<MongoFailure> recheck() const {
    return check_grant(grant_, record_.node_id, host_.clock->now_unix());
  }

  MongoFailure past_deadline() const {
    // Tells the two ways of running late apart: if the grant still holds, the server was too slow;
    // otherwise the command itself has expired.
    return host_.clock->now_unix() < grant_.expires_at ? MongoFailure::server_unavailable
                                                       : MongoFailure::command_expired;
  }

  // The failure of a command that threw.
  MongoFailure failed(const std::exception_ptr& failure) const {
    // The order matters. classify has no case for a cancellation and would return an ordinary
    // failure for it, and it maps each passed deadline to server_unavailable, which would hide an
    // expired grant.
    keep_cancellation(failure);
    if (abandoned(failure)) return past_deadline();
    return classify(failure);
  }

  // Both ownership questions are answered before the first write. The marker is inserted before
  // the user is created, so a run that stops in between can be repeated: the next one finds its
  // own marker, skips the claim and creates the missing user.
  boost::asio::awaitable<std::optional<MongoFailure>> claim_and_verify(const Client& admin) {
    // Is the role's user there, and is it this record's?
    Outcome users = co_await send(admin, database(), users_info_command(record_), deadline_);
    if (users.failure) co_return failed(users.failure);
    const Array* found = field<Array>(*users.reply, "users");
    if (found == nullptr) co_return MongoFailure::setup_failed;
    bool present = false;
    if (!found->empty()) {
      // More than one entry, or an entry that is not a document, gives null and counts as a
      // foreign user. A user with the right name but another marker or an additional role is
      // refused too, and is not altered.
      const Document* user = found->size() == 1 ? found->front().get_if<Document>() : nullptr;
      if (user == nullptr || !owned_user(*user, record_))
        co_return MongoFailure::ownership_mismatch;
      present = true;
    }

    // Is the database this node's already?
    Outcome marker = co_await send(
        admin, database(),
        find_one_command(kMetadataCollection, Document().append("_id", build::kMongoStorageLabel)),
        deadline_);
    if (marker.failure) co_return failed(marker.failure);
    const Array* batch = first_batch(*marker.reply);
    if (batch == nullptr) co_return MongoFailure::setup_failed;
    const Document* existing = batch->empty() ? nullptr : batch->front().get_if<Document>();
    if (existing != nullptr) {
      if (!marker_matches(*existing, record_)) co_return MongoFailure::ownership_mismatch;
    } else {
      // Only an empty database is claimed.
      Outcome listed = co_await send(admin, database(), list_collections_command(), deadline_);
      if (listed.failure) co_return failed(listed.failure);
      const Array* collections = first_batch(*listed.reply);
      // Without a marker, a single collection of any name is enough to refuse, so data that
      // someone else put there is not taken over.
      if (collections == nullptr || !collections->empty()) {
        co_return MongoFailure::ownership_mismatch;
      }
      // The three reads above took time, so the grant is tested again directly before the write.
      if (std::optional<MongoFailure> failure = recheck()) co_return failure;
      Outcome inserted =
          co_await send(admin, database(), insert_marker_command(record_), deadline_);
      if (inserted.failure) co_return failed(inserted.failure);
      if (!valid_receipt(*inserted.reply)) co_return MongoFailure::setup_failed;
    }

    if (std::optional<MongoFailure> failure = recheck()) co_return failure;
    if (!present) {
      if (std::optional<MongoFailure> failure = recheck()) co_return failure;
      // A user that exists keeps its password: only a missing one is made.
      Outcome created = co_await send(admin, database(), create_user_command(record_), deadline_);
      if (created.failure) co_return failed(created.failure);
    }

    // From here on only the role's own credential is used.
    std::optional<mongo_client::Options> role;
    try {
      // For a user that already exists this is also the test of the stored password: the login
      // succeeds only if the record still holds the one set at creation.
      role = options(record_.username, record_.password, database(), kStoragePort);
    } catch (...) {
      co_return MongoFailure::setup_failed;
    }
    RoleHost bounded = host_;
    // The proof gets its usual limit or what is left of the run, whichever is shorter: with a
    // setup limit of 10 seconds and 4 seconds left it gets 4. The lower bound turns a deadline
    // already passed into zero instead of a negative duration.
    bounded.setup_limit =
        std::min(host_.setup_limit, std::max(std::chrono::steady_clock::duration::zero(),
                                             deadline_ - std::chrono::steady_clock::now()));
    const std::optional<MongoFailure> verified =
        co_await verify_storage(std::move(*role), kStoragePort, bounded);
    if (verified) co_return verified;
    // A grant that ran out during the proof still ends the run as a failure, although the user and
    // the marker now exist. A later run with a new grant finds both and carries on from them.
    co_return recheck();
  }

  const MongoGrant& grant_;
  const Record& record_;
  const RoleHost& host_;
  // Set by run() before claim_and_verify starts; its initial value is the clock's epoch and does
  // not serve as a deadline.
  Deadline deadline_{};
};

// Steps 1 to 5: the record this run works for, written, or the failure that ends the run with
// nothing recorded.
struct RunState {
  std::filesystem::path directory;
  Record record;
};

}  // namespace

// Works in three stages: load or create the record and save it, run the server steps, then store
// the outcome. Exactly one member of the result is set, either the configuration or the failure.
// Failures in the first stage leave no completion for this grant on disk.
boost::asio::awaitable<Provisioned> provision(std::string node_id, std::filesystem::path database,
                                              const MongoGrant& grant, const RoleHost& host) {
  if (std::optional<MongoFailure> failure = check_grant(grant, node_id, host.clock->now_unix())) {
    co_return Provisioned{std::nullopt, failure};
  }
  std::optional<RunState> prepared;
  try {
    prepared = co_await runtime::blocking([&node_id, &database, &grant]() -> RunState {
      RunState out;
      out.directory = state_directory(database, /*create=*/true);
      // An existing record keeps its owner grant, user name and password; only the old completion
      // is cleared. If grant A created the record and grant B repeats the run, the owner stays A
      // and the new completion names B. Taking B as owner would change the derived user name and
      // break the match with the marker.
      if (load(out.directory, node_id, out.record)) {
        out.record.completion.reset();
      } else {
        out.record = Record{
            1,           node_id, grant.grant_id, username(node_id, grant.grant_id), new_password(),
            std::nullopt};
      }
      try {
        // The password must be on disk before the server learns it. If the process stopped after
        // creating the user but before saving, the user would exist with a password nobody holds,
        // and later runs would not replace it.
        save(out.directory, out.record);
      } catch (...) {
        wiping::scrub(out.record);
        throw;
      }
      return out;
    });
  } catch (...) {
    keep_cancellation(std::current_exception());
    co_return Provisioned{std::nullopt, MongoFailure::local_state_unavailable};
  }
  // Refers into prepared, which the later lambda also changes, so both work on the same record and
  // one wipe guard covers it.
  Record& record = prepared->record;
  const wiping::Wipes wiped(record);

  ProvisioningRun run(grant, record, host);
  std::optional<MongoFailure> failure = co_await run.run();

  std::optional<metrics::MongoConfig> config;
  record.completion = completion(grant, failure);
  try {
    config = co_await runtime::blocking(
        [&prepared, &failure, &grant]() -> std::optional<metrics::MongoConfig> {
          std::optional<metrics::MongoConfig> written;
          // The URI is written before the record, so a record saved as ready implies that the URI
          // file was written. After a failed run no URI is written, and one from an earlier run
          // stays as it is.
          if (!failure) {
            try {
              written = save_uri(prepared->directory, prepared->record);
            } catch (...) {
              // failure is captured by reference, so this assignment also decides the result
              // returned below. The completion is built again because the one set before the call
              // still says ready.
              failure = MongoFailure::local_state_unavailable;
              prepared->record.completion = completion(grant, failure);
            }
          }
          // The record is saved for failed runs too, which keeps the outcome for this grant. If
          // this save throws, the caller gets local_state_unavailable, even when the server steps
          // succeeded.
          save(prepared->directory, prepared->record);
          return written;
        });
  } catch (...) {
    keep_cancellation(std::current_exception());
    co_return Provisioned{std::nullopt, MongoFailure::local_state_unavailable};
  }
  if (failure) co_return Provisioned{std::nullopt, failure};
  co_return Provisioned{std::move(config), std::nullopt};
}

// ---- Announcement -------------------------------------------------------------------------------

void record_change(const operational_events::Recorder& recorder, bool active, bool last_announced) {
  // Emits an event only when the state changes, so repeated checks with the same result stay
  // silent. The function keeps no memory of its own: the caller has to update last_announced
  // afterwards.
  if (active == last_announced) return;
  using operational_events::Code;
  operational_events::Event event =
      operational_events::Event::make(active ? Code::mongo_ready : Code::mongo_failed);
  if (!active) event.reason = operational_events::EventReason::unavailable;
  recorder.emit(std::move(event));
}

}  // namespace mongo_runtime
