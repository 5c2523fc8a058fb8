/*
 * Checks a telemetry job's JSON payload, runs the matching database coroutine under a time limit,
 * and turns what comes back into a result or a fixed failure message. The public methods check the
 * payload first, so a bad one starts no database work, then pass the checked data by value to a
 * coroutine in the unnamed namespace. One duration serves twice: as the limit of runtime::within
 * and as the absolute deadline given to the commands. A failure comes back inside the outcome, and
 * the order in which a method tests it decides the message.
 */
#include "worker/storage_jobs.hpp"

#include <boost/json/object.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "protocol/wire_enums.hpp"
#include "core/worker_crypto.hpp"
#include "telemetry/event_history.hpp"
#include "telemetry/event_store.hpp"
#include "telemetry/metric_batch.hpp"
#include "telemetry/metric_store.hpp"
#include "core/mongo_connection.hpp"

namespace handlers {
namespace {

namespace asio = boost::asio;
using mongo_bson::Document;
using Deadline = mongo_client::Deadline;

// Called from catch blocks, where the new exception takes the place of the caught one, so the
// detailed text does not reach the caller.
[[noreturn]] void fail(std::string_view message) { throw errors::fixed_message(message); }

// Why the MongoDB part of an event job did not confirm the write.
class ReceiptIncomplete : public errors::Error {
 public:
  ReceiptIncomplete() : errors::Error("event write receipt incomplete") {}
};

// Runs `command` on the metrics database; a server's refusal is thrown by the client.
asio::awaitable<Document> run(const metrics::MongoConnection& connection, Document command,
                              Deadline deadline) {
  co_return co_await connection.client().command(std::string(metrics::kMetricsDatabase),
                                                 std::move(command), deadline);
}

// Holds the connection by shared pointer because run() only borrows it: the coroutine's own copy
// keeps it alive while the command is suspended.
asio::awaitable<void> create_indexes(std::shared_ptr<const metrics::MongoConnection> connection,
                                     Document command, Deadline deadline) {
  co_await run(*connection, std::move(command), deadline);
}

// The MongoDB part of a metrics job; owns everything it touches, since it may be abandoned.
asio::awaitable<void> write_metrics(metrics::MongoConfig mongodb, metrics::Batch batch,
                                    Deadline deadline) {
  const auto connection = co_await metrics::MongoConnection::shared<worker_crypto::Cipher>(mongodb);
  // The awaitable is lazy: building it sends nothing, and the index command goes out only if the
  // guard's run() awaits it.
  co_await connection->node_metrics_indexes().run(
      create_indexes(connection, metrics::node_metrics_index_command(), deadline));
  const Document reply = co_await run(*connection, metrics::write_command(batch), deadline);
  // An answered command is not enough: the receipt must match the batch, so with 3 samples it is
  // checked against 3. The batch is therefore not moved into write_command.
  if (!metrics::valid_receipt(reply, batch.samples.size())) {
    throw errors::Error("metrics write receipt incomplete");
  }
}

// The MongoDB part of an event job; owns everything it touches, since it may be abandoned.
asio::awaitable<void> write_events(metrics::MongoConfig mongodb, Document command,
                                   std::uint64_t expected, Deadline deadline) {
  const auto connection = co_await metrics::MongoConnection::shared<worker_crypto::Cipher>(mongodb);
  co_await connection->worker_events_indexes().run(
      create_indexes(connection, metrics::worker_events_index_command(), deadline));
  const Document reply = co_await run(*connection, std::move(command), deadline);
  // Has its own type so that store_events can tell this failure from a connection or command
  // error.
  if (!metrics_events::receipt(reply, expected)) throw ReceiptIncomplete();
}

// The MongoDB part of a history job; owns everything it touches, since it may be abandoned.
asio::awaitable<boost::json::value> read_history(metrics::MongoConfig mongodb,
                                                 metrics_events::ValidatedQuery query,
                                                 Deadline deadline) {
  std::shared_ptr<const metrics::MongoConnection> connection =
      co_await metrics::MongoConnection::shared<worker_crypto::Cipher>(mongodb);
  metrics_events::Database database{std::move(connection), deadline};
  // The stats view returns before the cipher is built, so it works without one and cannot fail on
  // it.
  if (query.request.view == wire::HistoryView::stats) {
    co_return co_await metrics_events::query_stats(std::move(database), std::move(query.request));
  }
  worker_crypto::Cipher cipher = co_await runtime::blocking(
      [&mongodb] { return mongodb.template cipher<worker_crypto::Cipher>(); });
  co_return co_await metrics_events::query_logs(std::move(database), std::move(query.request),
                                                std::move(cipher), std::move(query.cursor));
}

// Rethrowing is how the type held by an exception_ptr is found. A null pointer means no error and
// must be answered first, since rethrowing null is undefined behaviour.
bool passed_deadline(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const mongo_client::DeadlineError&) {
    return true;
  } catch (...) {
    return false;
  }
}

bool incomplete_receipt(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const ReceiptIncomplete&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

// Runs in three steps: convert, validate, write. Only the conversion has its message replaced;
// validate() stands outside the try block, so its own message reaches the caller.
asio::awaitable<boost::json::value> StorageJobs::store_metrics(const metrics::MongoConfig& mongodb,
                                                               const boost::json::value& payload) {
  std::optional<metrics::Batch> batch;
  try {
    batch = json::from_value<metrics::Batch>(payload);
  } catch (const std::exception&) {
    fail("invalid metrics batch");
  }
  batch->validate(clock_.now_unix());
  // Counted before the batch is moved into write_metrics; afterwards its size could no longer be
  // relied on.
  const std::uint64_t samples = batch->samples.size();

  // With the default 12 s, a write starting at second 100 gets the deadline 112, while
  // runtime::within stops waiting after the same 12 s.
  const Deadline deadline = std::chrono::steady_clock::now() + deadlines_.metrics;
  const std::optional<runtime::Outcome<void>> outcome = co_await runtime::within(
      deadlines_.metrics, write_metrics(mongodb, std::move(*batch), deadline));
  // An empty outcome means the time ran out, so it is tested before the error is read through it.
  // Both cases give the same message.
  if (!outcome || outcome->error) fail("MongoDB storage unavailable");

  boost::json::object result;
  result.emplace("stored_samples", samples);
  co_return result;
}

asio::awaitable<boost::json::value> StorageJobs::store_events(const metrics::MongoConfig& mongodb,
                                                              const boost::json::value& payload) {
  // Read before the cipher is built, so the time that takes does not shift the moment the events
  // are checked against.
  const std::int64_t now = clock_.now_unix();
  std::optional<worker_crypto::Cipher> cipher;
  try {
    // The cipher comes first because store_command needs it. If both the cipher and the payload
    // are bad, the job therefore reports unavailable storage, and the 8 s limit has not started
    // yet.
    cipher = co_await runtime::blocking(
        [&mongodb] { return mongodb.template cipher<worker_crypto::Cipher>(); });
  } catch (const std::exception&) {
    fail("event storage unavailable");
  }
  std::optional<metrics_events::StoreCommand> write;
  try {
    write = metrics_events::store_command(payload, now, *cipher);
  } catch (const std::exception&) {
    fail("invalid structured event batch");
  }

  const Deadline deadline = std::chrono::steady_clock::now() + deadlines_.events;
  const std::optional<runtime::Outcome<void>> outcome = co_await runtime::within(
      deadlines_.events,
      write_events(mongodb, std::move(write->command), write->event_count, deadline));
  // A timeout shows in two ways: runtime::within gives up and returns nothing, or the client
  // notices the deadline first and throws DeadlineError. Both specific tests must precede the
  // general one below, which would match these errors too.
  if (!outcome || passed_deadline(outcome->error)) fail("event storage timed out");
  if (incomplete_receipt(outcome->error)) fail("event write receipt incomplete");
  if (outcome->error) fail("event storage unavailable");

  boost::json::object result;
  // Only the command was moved out of the write, so its batch id and event count are still valid
  // here.
  result.emplace("batch_id", write->batch_id);
  result.emplace("stored_events", write->event_count);
  co_return result;
}

asio::awaitable<boost::json::value> StorageJobs::query_events(const metrics::MongoConfig& mongodb,
                                                              const boost::json::value& payload) {
  std::optional<metrics_events::ValidatedQuery> query;
  try {
    // Validation yields the request and its cursor together, and read_history takes both from this
    // one object.
    query = metrics_events::validate_query(payload, clock_.now_unix());
  } catch (const std::exception&) {
    fail("invalid fixed history request");
  }

  const Deadline deadline = std::chrono::steady_clock::now() + deadlines_.history;
  std::optional<runtime::Outcome<boost::json::value>> outcome = co_await runtime::within(
      deadlines_.history, read_history(mongodb, std::move(*query), deadline));
  if (!outcome || passed_deadline(outcome->error)) fail("event history timed out");
  // The value is tested as well as the error, because the return below dereferences it.
  if (outcome->error || !outcome->value) fail("event history unavailable");
  co_return std::move(*outcome->value);
}

}  // namespace handlers
