// The rewrite of plain (legacy) event documents of worker_events into the sealed form the event
// store writes, in place and under their own ids, so that no stored event stays in clear text.
//
// A legacy document is one without `encrypted_event`: `_id`, `node_id`, `received_at`, `event`
// (the whole event as a BSON document) and `expires_at` (discarded). Each pass finds up to 128 of
// them and rewrites them with one unordered update whose statements match only while the document
// is still plain, so a repeated or overlapping pass harms nothing. A legacy document that cannot
// be decoded or whose identity does not bind (its `_id` is not its event's id, a bad node id, an
// event invalid at its receipt) could never be sealed or served: it is deleted in its pass, while
// it is still plain, and the pass goes on.
//
// Called by the storage role when it activates; the caller bounds the run. The function keeps no
// state and shares only the record's MongoDB connection with the storage jobs.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>

#include "core/mongo_bson.hpp"
#include "core/mongo_config.hpp"

namespace metrics_events {

// Most documents one pass reads and rewrites, and most passes of one run.
inline constexpr std::int32_t kMigrationBatch = 128;
inline constexpr int kMigrationPasses = 8;

// The find command of one pass: {find, filter {encrypted_event: {$exists: false}}, limit,
// batchSize, singleBatch, maxTimeMS}.
mongo_bson::Document legacy_find_command();

// Rewrites up to 8 passes of 128 legacy documents of the record's database. Returns true when a
// pass found no legacy document left (the work is complete), false after the eighth pass. Throws
// the storage cipher's and the connection's errors, the client's errors of the find, update and
// delete commands, "legacy event identity missing" (a found document without `_id`), the sealing
// errors, and "log encryption migration incomplete" when the server does not confirm every
// statement of a pass's update. Nothing of a pass is written before all of it is built.
boost::asio::awaitable<bool> migrate_encryption(metrics::MongoConfig config);

}  // namespace metrics_events
