// The telemetry jobs of the designated storage node: storing metric samples and operational
// events in the node's MongoDB, and reading a worker's history back.
//
// The dispatch has checked the storage role and the `mongodb` table before a job gets here. Each
// job reads and checks its payload, then does its MongoDB work (the shared connection, the
// collection's indexes once per connection, the write, the receipt; for a history query the
// connection, the storage cipher and the query) under one deadline: 12 s for metrics, 8 s for
// events and history. Work still running at the deadline is abandoned, not waited for. The
// detailed causes of failures stay here: the jobs end with fixed messages only.
//
// A StorageJobs keeps no state between jobs (the connection and its index flags live in the
// configuration's connection slot); any number of jobs may run at once on one instance.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <chrono>

#include "core/clock.hpp"
#include "worker/handlers.hpp"

namespace handlers {

// How long the MongoDB part of each storage job may take.
struct StorageDeadlines {
  std::chrono::milliseconds metrics{12000};
  std::chrono::milliseconds events{8000};
  std::chrono::milliseconds history{8000};
};

class StorageJobs final : public TelemetryJobs {
 public:
  // `clock` gives the current unix time the payloads are checked against; it must outlive the
  // instance.
  explicit StorageJobs(const timekeeping::Clock& clock = timekeeping::system_clock(),
                       StorageDeadlines deadlines = {})
      : clock_(clock), deadlines_(deadlines) {}

  // Fails with "invalid metrics batch" (the payload is not a batch), the batch's own validation
  // message, or "MongoDB storage unavailable" (connection, indexes, write, receipt, deadline).
  boost::asio::awaitable<boost::json::value> store_metrics(
      const metrics::MongoConfig& mongodb, const boost::json::value& payload) override;
  // Fails with "event storage unavailable" (the storage cipher, the connection, the indexes, the
  // write), "invalid structured event batch", "event storage timed out" or "event write receipt
  // incomplete".
  boost::asio::awaitable<boost::json::value> store_events(
      const metrics::MongoConfig& mongodb, const boost::json::value& payload) override;
  // Answers a history query (the stats view or one page of the logs view). Fails with "invalid
  // fixed history request" (the payload does not pass the request check at the clock's time),
  // "event history timed out" (the deadline passed), or "event history unavailable" (the
  // connection, the storage cipher, the query).
  boost::asio::awaitable<boost::json::value> query_events(
      const metrics::MongoConfig& mongodb, const boost::json::value& payload) override;

 private:
  const timekeeping::Clock& clock_;
  StorageDeadlines deadlines_;
};

}  // namespace handlers
