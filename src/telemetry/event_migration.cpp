/*
 * Turns event documents that lack `encrypted_event` into sealed ones, pass by pass. A pass reads a
 * batch, sorts each document into a replacement or a deletion, then sends the updates and after
 * them the deletes. Both take the document out of what the next find matches, which is how the
 * loop advances without a saved position. The sealing and the check of the update's reply come
 * from the event store, the reading of the batch from the history queries.
 */
#include "telemetry/event_migration.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/codec.hpp"
#include "core/config.hpp"
#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "core/worker_crypto.hpp"
#include "telemetry/event_history.hpp"
#include "telemetry/event_store.hpp"
#include "core/mongo_connection.hpp"

namespace metrics_events {
namespace {

namespace asio = boost::asio;
using mongo_bson::Array;
using mongo_bson::Document;
using mongo_bson::Value;
using worker_observations_protocol::ReceivedEvent;

// How long one run may keep sending commands; the caller may bound it shorter.
constexpr std::chrono::seconds kRunTimeLimit{20};

Document still_plain() { return Document().append("$exists", false); }

// A wait longer than wtimeout comes back as a writeConcernError, which both reply checks treat as
// failure even though the writes may have been applied.
Document write_concern() {
  return Document().append("w", "majority").append("j", true).append("wtimeout", kEventWriteTimeMs);
}

// The event a legacy document holds, when it decodes strictly and its identity binds: `_id` is
// the event's id, a valid node id, an event valid at its receipt.
std::optional<ReceivedEvent> legacy_event(const Document& document, const Value& id) {
  // Both skipped fields belong to the stored document and not to ReceivedEvent: the id is compared
  // below, and the expiry is computed afresh from received_at when the event is sealed.
  Document rest;
  for (const mongo_bson::Field& field : document.fields()) {
    if (field.key == "_id" || field.key == "expires_at") continue;
    rest.append(field.key, field.value);
  }
  std::optional<ReceivedEvent> decoded;
  try {
    decoded = json::from_bson<ReceivedEvent>(codec::as_bytes(mongo_bson::encode(rest)));
  } catch (const errors::Error&) {
    // Only errors::Error marks the document as undecodable and so for deletion; another exception,
    // such as a failed allocation, ends the run and leaves the document in place.
    return std::nullopt;
  }
  const std::string* text = id.get_if<std::string>();
  if (text == nullptr || *text != decoded->event.id ||
      !config::valid_identifier(decoded->node_id) || !decoded->event.valid(decoded->received_at)) {
    return std::nullopt;
  }
  return decoded;
}

// True when the server confirms the deletes without an error; fewer deleted documents than
// statements only means some were gone already.
bool deletes_confirmed(const Document& reply) {
  return reply.find("writeConcernError") == nullptr && reply.find("writeErrors") == nullptr &&
         reply.find("n") != nullptr && reply.find("n")->number().has_value();
}

asio::awaitable<bool> migrate(std::shared_ptr<const metrics::MongoConnection> connection,
                              worker_crypto::Cipher cipher, mongo_client::Deadline deadline) {
  const Database database{std::move(connection), deadline};
  for (int pass = 0; pass < kMigrationPasses; ++pass) {
    const Document reply = co_await database.run(legacy_find_command());
    const std::vector<Document> found = rows(reply, kMigrationBatch);
    if (found.empty()) co_return true;

    Array updates;
    Array deletes;
    for (const Document& document : found) {
      const Value* id = document.find("_id");
      if (id == nullptr) throw errors::fixed_message("legacy event identity missing");
      std::optional<ReceivedEvent> event = legacy_event(document, *id);
      if (!event) {
        // It could never be sealed under its identity nor served; only its removal lets the
        // runs that follow finish.
        deletes.emplace_back(
            Document()
                .append("q", Document().append("_id", *id).append("encrypted_event", still_plain()))
                .append("limit", std::int32_t{1}));
        continue;
      }
      Document query;
      query.append("_id", *id)
          .append("node_id", event->node_id)
          .append("encrypted_event", still_plain());
      // No upsert here, unlike store_command: a document deleted since the find must not be
      // created again.
      updates.emplace_back(Document()
                               .append("q", std::move(query))
                               .append("u", encrypted_document(*event, cipher))
                               .append("multi", false));
    }

    // The server refuses a write command with an empty statement list, so a pass that found only
    // documents to delete sends no update.
    if (!updates.empty()) {
      const std::uint64_t statements = updates.size();
      Document command;
      command.append("update", kWorkerEventsCollection)
          .append("updates", std::move(updates))
          .append("ordered", false)
          .append("maxTimeMS", kEventWriteTimeMs)
          .append("writeConcern", write_concern());
      const Document written = co_await database.run(std::move(command));
      // For an update n counts matched documents, so 128 statements with n 127 and no write errors
      // fail. The pass's deletes are then not sent, while documents already rewritten stay sealed.
      if (!receipt(written, statements))
        throw errors::fixed_message("log encryption migration incomplete");
    }
    if (!deletes.empty()) {
      Document command;
      command.append("delete", kWorkerEventsCollection)
          .append("deletes", std::move(deletes))
          .append("ordered", false)
          .append("maxTimeMS", kEventWriteTimeMs)
          .append("writeConcern", write_concern());
      const Document removed = co_await database.run(std::move(command));
      if (!deletes_confirmed(removed))
        throw errors::fixed_message("log encryption migration incomplete");
    }
  }
  // Reached even if the eighth pass handled the last document, since only an empty find proves
  // completion; 8 passes of 128 cover at most 1024 documents.
  co_return false;
}

}  // namespace

// batchSize repeats the limit because the server's first batch otherwise holds 101 documents by
// default; singleBatch closes the cursor after it.
Document legacy_find_command() {
  Document command;
  command.append("find", kWorkerEventsCollection)
      .append("filter", Document().append("encrypted_event", still_plain()))
      .append("limit", kMigrationBatch)
      .append("batchSize", kMigrationBatch)
      .append("singleBatch", true)
      .append("maxTimeMS", kEventWriteTimeMs);
  return command;
}

asio::awaitable<bool> migrate_encryption(metrics::MongoConfig config) {
  // Taken before the cipher and connection are set up, so their time counts against the 20
  // seconds.
  const mongo_client::Deadline deadline = std::chrono::steady_clock::now() + kRunTimeLimit;
  worker_crypto::Cipher cipher =
      co_await runtime::blocking([&config] { return config.cipher<worker_crypto::Cipher>(); });
  std::shared_ptr<const metrics::MongoConnection> connection =
      co_await metrics::MongoConnection::shared<worker_crypto::Cipher>(config);
  co_return co_await migrate(std::move(connection), std::move(cipher), deadline);
}

}  // namespace metrics_events
