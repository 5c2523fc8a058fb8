// The MongoDB storage role of the designated storage node: its private state, the checks made on
// grants, replies and user documents, and the preparation that proves the local metrics database
// fit before the role is turned on.
//
// State lives in a private directory beside the worker database ("worker.sqlite3" gives
// "worker.mongo"): the sealed role record "credentials.json", the sealed connection text
// "mongodb.uri" that the metrics connection opens, and the storage content key that seals both.
// Files are replaced whole (temporary file, flush, rename, directory flush), so a reader sees the
// old file or the new one. The record's associated data (a fixed label, "/", the node id) and the
// storage label mixed into the user name are build constants that never change while records
// exist.
//
// This module includes core (with the MongoDB client), protocol and telemetry (the operational
// event recorder and the event encryption migration). The worker's configuration watch
// lives above this layer: announce takes it as a template parameter.
//
// Concurrency: the functions keep no state and take no locks. The file functions block on the
// file system; async callers run them with runtime::blocking. The role task runs one of them at a
// time; the metrics side may read "mongodb.uri" meanwhile. prepare_storage is one asynchronous
// operation whose commands are sent one after another.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/mongo_bson.hpp"
#include "core/mongo_client.hpp"
#include "core/mongo_config.hpp"
#include "protocol/mongo_protocol.hpp"
#include "telemetry/operational_events.hpp"

namespace mongo_runtime {

// The one port of the local MongoDB server.
inline constexpr std::uint16_t kStoragePort = 27017;
// The files of the state directory.
inline constexpr std::string_view kRecordFile = "credentials.json";
inline constexpr std::string_view kUriFile = "mongodb.uri";
// Largest role record file accepted when reading.
inline constexpr std::size_t kMaxRecordBytes = 16384;
// How long a preparation may take before its caller abandons it.
inline constexpr std::chrono::seconds kPreparationDeadline{12};
// How long an activation waits for the event encryption migration.
inline constexpr std::chrono::seconds kMigrationDeadline{20};
// The longest a provisioning run may talk to the server, however long its grant still lives.
inline constexpr std::chrono::seconds kProvisioningLimit{25};

// The role record kept in "credentials.json". The reader is strict (unknown, missing and repeated
// keys refused) and also reads the array of the six values.
struct Record {
  std::uint32_t schema = 1;
  std::string node_id;
  std::string owner_grant;
  std::string username;
  std::string password;
  // The outcome still to be reported to the coordinator; none once it has been acknowledged.
  std::optional<MongoCompletion> completion;

  // Reads a record from its JSON text into `record`, the caller's own fresh object, where its
  // password stays; throws the record reader's error, the record scrubbed.
  static void from_json(std::string_view bytes, Record& record);
};
BOOST_DESCRIBE_STRUCT(Record, (), (schema, node_id, owner_grant, username, password, completion))
constexpr json::Options json_options(const Record*) { return {.present = "completion"}; }

// True when `text` is a UUID in its canonical lower-case hyphenated form.
bool uuid(std::string_view text);

// The storage user's name for a node and the grant that created it: "velnor_metrics_" and the
// first 24 hexadecimal digits of SHA-256(storage label ":" node id ":" owner grant).
std::string username(std::string_view node_id, std::string_view owner_grant);

// Throws "invalid private MongoDB state" or "invalid private MongoDB completion" unless `record`
// is a valid record of the running node `node_id`.
void check_record(const Record& record, std::string_view node_id);

// The state directory of the worker database `database` (its extension replaced by "mongo"),
// created with mode 0700 when `create` is set. Throws "invalid private MongoDB state path",
// "invalid state path", "MongoDB state requires an account-owned protected parent", "MongoDB
// state directory must be private", or the operating-system error.
std::filesystem::path state_directory(const std::filesystem::path& database, bool create);

// Reads the role record of `node_id` in `directory` into `record`, the caller's own fresh object;
// false when the node has no role state. A legacy plain record is sealed in place before it is
// taken. Throws "invalid private MongoDB state", "private MongoDB state too large", the
// private-file, cipher, text-decoding and operating-system errors, check_record's errors, and
// save's errors for a legacy file; `record` is then scrubbed.
bool load(const std::filesystem::path& directory, std::string_view node_id, Record& record);

// Checks `record` and writes it sealed as "credentials.json" in `directory`. Throws check_record's
// errors (nothing written), the cipher's errors, write_private's errors.
void save(const std::filesystem::path& directory, const Record& record);

// Puts `bytes` in place as `name` in `directory`: an existing file must be a private file of this
// account; the new one is a temporary file, flushed, renamed over it, and the directory flushed.
// Throws the private-file and operating-system errors, and "private MongoDB state unavailable"
// when the rename fails.
void write_private(const std::filesystem::path& directory, std::string_view name,
                   std::string_view bytes);

// The connection text of the record's user for the local server.
std::string connection_text(const Record& record);

// Writes the record's connection text sealed as "mongodb.uri" in `directory` and returns the
// `mongodb` table naming it, with a new, empty connection slot. Throws the cipher's and
// write_private's errors.
metrics::MongoConfig save_uri(const std::filesystem::path& directory, const Record& record);

// None when the grant may be used by the running node `node_id` at unix time `now`; otherwise the
// failure that ends it (identity, then expiry, then the credential's shape).
std::optional<MongoFailure> check_grant(const MongoGrant& grant, std::string_view node_id,
                                        std::int64_t now);

// The completion to report for `grant`: failed with `failure` when given, otherwise ready.
MongoCompletion completion(const MongoGrant& grant, std::optional<MongoFailure> failure);

// The ownership marker of `record`, field by field with its exact BSON types.
mongo_bson::Document owned_marker(const Record& record);
// True when `document` is the marker of `record`; further fields are ignored, a listed field of
// another type is not.
bool marker_matches(const mongo_bson::Document& document, const Record& record);
// True when `user` describes the record's storage user: its name, the metrics database, only
// readWrite there, and the record's marker as its custom data.
bool owned_user(const std::optional<mongo_bson::Document>& user, const Record& record);
// True when `user` names the user `name` of the metrics database.
bool user_matches(const std::optional<mongo_bson::Document>& user, std::string_view name);
// True when `roles` is exactly one role: readWrite on the metrics database.
bool only_role(const mongo_bson::Array& roles);
// True when a write reply acknowledges exactly one document without a write or write-concern
// error.
bool valid_receipt(const mongo_bson::Document& reply);

// Client options for the local server on `port`: one host "localhost", a SCRAM-SHA-256 credential,
// direct connection, 3 s connect and server-selection time-outs, write concern w "majority" with
// journal and a 3 s time-out, at most 2 pooled connections.
mongo_client::Options options(std::string_view username, std::string_view password,
                              std::string_view auth_database, std::uint16_t port);

// True when `options` address the local metrics database as the storage role requires: one TCP
// host spelled "localhost", an IPv4 literal of 127.0.0.0/8 or ::1, on `expected_port`, with a
// SCRAM-SHA-256 credential of the metrics database with a user name and a password.
bool local_application(const mongo_client::Options& options, std::uint16_t expected_port);

// Proves over the storage user's own connection that the metrics database is fit: the user and
// its one role, its refused read of admin, this node's ownership marker, the four indexes, and a
// majority write read back and deleted. Every command is abandoned at `deadline`
// (server_unavailable). Never throws: the result is none (success) or the failure.
boost::asio::awaitable<std::optional<MongoFailure>> prepare_storage(
    mongo_client::Options options, std::string username, mongo_client::Deadline deadline);

// verification_failed unless local_application holds for `expected_port` and the credential names
// a user; otherwise prepare_storage with that user, abandoned after `limit` (server_unavailable).
boost::asio::awaitable<std::optional<MongoFailure>> prepare_within_deadline(
    mongo_client::Options options, std::uint16_t expected_port,
    std::chrono::steady_clock::duration limit = kPreparationDeadline);

// ---- Activation and provisioning ----------------------------------------------------------------

// Rewrites the legacy plain event documents of the metrics database named by a `mongodb` table;
// true when none is left. Throws the migration's errors.
using Migration = std::function<boost::asio::awaitable<bool>(metrics::MongoConfig)>;

// What activation and provisioning take from their surroundings. The defaults are the product's;
// tests shorten the limits and give their own clock and migration.
struct RoleHost {
  // Unix time, for the grant's expiry. Deadlines are measured on the steady clock.
  const timekeeping::Clock* clock = &timekeeping::system_clock();
  std::chrono::steady_clock::duration setup_limit = kPreparationDeadline;
  std::chrono::steady_clock::duration migration_limit = kMigrationDeadline;
  std::chrono::steady_clock::duration provisioning_limit = kProvisioningLimit;
  // The event encryption migration; empty means the metrics layer's own.
  Migration migrate;
};

// None (ready) when `options` name the local server on `expected_port` with the role's own
// credential and the storage preparation succeeds within the set-up limit; otherwise the failure
// (verification_failed for options that name anything else, server_unavailable at the limit).
boost::asio::awaitable<std::optional<MongoFailure>> verify_storage(mongo_client::Options options,
                                                                   std::uint16_t expected_port,
                                                                   const RoleHost& host = {});

// None (ready) when the credential file of `config` opens to the local server, the storage
// preparation succeeds and the event encryption migration finishes, all in time; otherwise the
// failure. local_state_unavailable for an unusable credential file and for a failed, unfinished
// or late migration. Never throws apart from cancellation.
boost::asio::awaitable<std::optional<MongoFailure>> activate(metrics::MongoConfig config,
                                                             const RoleHost& host = {});

// What a provisioning run ends with: the `mongodb` table of the role's own connection file when
// it is ready, else the failure.
struct Provisioned {
  std::optional<metrics::MongoConfig> config;
  std::optional<MongoFailure> failure;
};

// Runs the grant on the node `node_id` whose worker database is `database`: claims the metrics
// database for the node with the administrator credential, makes the role's user once, verifies
// it and records the outcome in the role record (every outcome after the record was first
// written). Never throws apart from cancellation. The administrator credential is used for this
// run only and written nowhere.
boost::asio::awaitable<Provisioned> provision(std::string node_id, std::filesystem::path database,
                                              const MongoGrant& grant, const RoleHost& host = {});

// Records mongo_ready (on) or mongo_failed with reason unavailable (off) when `active` differs
// from `last_announced`; nothing otherwise.
void record_change(const operational_events::Recorder& recorder, bool active, bool last_announced);

// Publishes `snapshot` (a worker configuration snapshot with its `mongodb` table and storage-role
// flag) on `watch` (the worker's configuration watch channel), replacing the one it holds, then
// records the flag's change.
template <class Watch, class Snapshot>
void announce(Snapshot snapshot, const Watch& watch, const operational_events::Recorder& recorder,
              bool last_announced) {
  const bool active = snapshot.prepared.storage_role_active;
  watch.publish(std::move(snapshot));
  record_change(recorder, active, last_announced);
}

}  // namespace mongo_runtime
