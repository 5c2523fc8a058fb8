// The upkeep clock against the full pass it stands for. Two coordinators, each on its own database
// file, live through the same seeded history second by second: nodes come and go, jobs are
// submitted, claimed, renewed and finished, media failures, artifacts, grants, restart commands,
// reports, samples and events arrive, written straight into the tables as the routes would leave
// them. At every second one coordinator reaps as a request does, gated by its clock; the other
// runs the whole upkeep. Both must then hold the same rows: skipping a pass changed nothing.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "coordinator/metrics_control.hpp"
#include "coordinator/upkeep.hpp"
#include "coordinator/upkeep_clock.hpp"
#include "core/codec.hpp"
#include "core/crypto.hpp"
#include "core/sqlite.hpp"
#include "history_fixture.hpp"
#include "job_fixture.hpp"
#include "protocol/job_kinds.hpp"

namespace upkeep_clock_history {

using job_fixture::Fixture;
using job_fixture::kNow;

const std::string kStore(build::kDesignatedStorageNode);
// Short (the least a lease of the shortest length allows) so that finished jobs and reports pass
// it often inside the walk.
constexpr std::uint64_t kLease = 30;
constexpr std::uint64_t kRetention = kLease;
// The walk covers the longest rule (a storage job's hour) after history as old as the walk.
constexpr std::int64_t kWalkSeconds = 3700;

// One change of the history, applied alike to both databases.
using Write = std::function<void(sqlite::Database&)>;

// The seeded history: writes stamped at a given second, chosen by a fixed random sequence.
class History {
 public:
  explicit History(std::uint64_t seed) : random_(seed) {}

  // The writes of the history before the walk: `count` of them, at various ages up to
  // kWalkSeconds, oldest first, after the storage state of a coordinator that has run before.
  std::vector<Write> past(int count) {
    std::vector<std::int64_t> stamps;
    for (int i = 0; i < count; ++i) stamps.push_back(kNow - between(1, kWalkSeconds));
    std::sort(stamps.begin(), stamps.end());
    std::vector<Write> writes;
    const std::int64_t last_queued = kNow - between(0, 90);
    writes.push_back([last_queued](sqlite::Database& db) {
      db.execute("UPDATE metrics_storage_state SET node_id=?1,last_queued=?2", kStore, last_queued);
    });
    for (std::int64_t at : stamps) writes.push_back(chance(0.4) ? job(at) : any(at));
    return writes;
  }

  // The writes at second `t` of the walk. The enrolled nodes heartbeat every 8 s while they are
  // up, and the storage node takes and reports on its jobs while it is there; besides, none to a
  // few other changes in busy minutes, and in quiet ones one now and then, so that the moment a
  // single change sets is the one the clock goes by.
  std::vector<Write> at(std::int64_t t) {
    std::vector<Write> writes;
    const std::int64_t walked = t - kNow;
    if (walked % 900 < 600 && walked % 8 == 0) writes.push_back(beat("node-a", t));
    if ((walked + 450) % 1100 < 800 && walked % 8 == 3) writes.push_back(beat("node-b", t));
    if (storage_present(t)) {
      if (walked % 8 == 5) writes.push_back(beat(kStore, t));
      if (chance(1.0 / 6)) writes.push_back(store(t));
      if (chance(1.0 / 6)) writes.push_back(receipt(t));
    }
    const bool busy = walked % 300 < 120;
    for (std::int64_t n = busy ? between(0, 3) : (chance(1.0 / 20) ? 1 : 0); n > 0; --n) {
      writes.push_back(any(t));
    }
    return writes;
  }

 private:
  static constexpr std::string_view kMediaKinds =
      "('media.image-preview.v1','media.video-transcode.v1','media.video-poster.v1')";

  std::int64_t between(std::int64_t low, std::int64_t high) {
    return std::uniform_int_distribution<std::int64_t>(low, high)(random_);
  }
  bool chance(double p) { return std::bernoulli_distribution(p)(random_); }
  template <class T>
  T pick(std::initializer_list<T> items) {
    return *std::next(items.begin(), between(0, static_cast<std::int64_t>(items.size()) - 1));
  }
  // An enrolled node, the storage node or one no longer enrolled.
  std::string node() { return pick<std::string>({"node-a", "node-b", kStore, "node-gone"}); }
  std::string uuid(int space) {
    return fmt::format("{:08x}-0000-4000-8000-{:012x}", space, ++made_);
  }

  // Any one change, at `t`.
  Write any(std::int64_t t) {
    using Maker = Write (History::*)(std::int64_t);
    static constexpr std::pair<Maker, int> kWeighted[] = {
        {&History::heartbeat, 3}, {&History::vanish, 1},   {&History::submit, 4},
        {&History::claim, 4},     {&History::renew, 2},    {&History::finish, 4},
        {&History::failure, 2},   {&History::artifact, 2}, {&History::grant, 1},
        {&History::restart, 1},   {&History::report, 3},   {&History::control, 1},
        {&History::sample, 2},    {&History::event, 1}};
    int total = 0;
    for (const auto& [maker, weight] : kWeighted) total += weight;
    std::int64_t draw = between(0, total - 1);
    for (const auto& [maker, weight] : kWeighted) {
      if (draw < weight) return (this->*maker)(t);
      draw -= weight;
    }
    return heartbeat(t);
  }

  // A node's regular heartbeat: its time, and its sample of the minute, to be shipped.
  static Write beat(const std::string& id, std::int64_t t) {
    return [id, t](sqlite::Database& db) {
      db.execute(
          "INSERT INTO nodes VALUES(?1,'',?2,'[]','',4,0,0) ON CONFLICT(id) DO UPDATE SET "
          "last_seen=excluded.last_seen",
          id, t);
      db.execute(
          "INSERT INTO metric_samples(node_id,minute,observed,active_jobs)VALUES(?1,?2,?3,0) ON "
          "CONFLICT(node_id,minute) DO UPDATE SET observed=excluded.observed,dirty=1",
          id, coordinator::metrics_control::minute_of(t), t);
    };
  }

  // An odd heartbeat: late, so that the node's time goes back, or from any node.
  Write heartbeat(std::int64_t t) {
    const std::string id = node();
    const std::int64_t seen = chance(0.5) ? t : t - between(1, 45);
    return [id, seen](sqlite::Database& db) {
      db.execute(
          "INSERT INTO nodes VALUES(?1,'',?2,'[]','',4,0,0) ON CONFLICT(id) DO UPDATE SET "
          "last_seen=excluded.last_seen",
          id, seen);
    };
  }

  Write vanish(std::int64_t) {
    const std::string id = node();
    return [id](sqlite::Database& db) { db.execute("DELETE FROM nodes WHERE id=?1", id); };
  }

  Write submit(std::int64_t t) {
    const std::string id = uuid(1);
    const std::string kind(
        pick({job_kinds::kSha256, job_kinds::kTextStats, job_kinds::kImagePreview,
              job_kinds::kVideoPoster, job_kinds::kVideoTranscode}));
    return [id, kind, t](sqlite::Database& db) {
      db.execute(
          "INSERT INTO jobs(id,kind,payload,payload_hash,created,updated)VALUES(?1,?2,'{}','',"
          "?3,?3)",
          id, kind, t);
    };
  }

  // A job of any kind and status made at `t`, for the history before the walk; storage jobs
  // among them as the metrics upkeep leaves them.
  Write job(std::int64_t t) {
    const std::string id = uuid(2);
    const std::string kind(
        pick({job_kinds::kSha256, job_kinds::kImagePreview, job_kinds::kVideoPoster,
              job_kinds::kVideoTranscode, job_kinds::kMetricsStore, job_kinds::kMetricsStore}));
    const std::string status = pick<std::string>({"queued", "running", "completed", "failed"});
    const std::string payload = kind == job_kinds::kMetricsStore ? R"({"samples":[]})" : "{}";
    const std::int64_t created = t - between(0, 120);
    const bool running = status == "running";
    const std::optional<std::string> node_id =
        status == "queued" ? std::nullopt : std::optional(node());
    const std::optional<std::int64_t> lease =
        running ? std::optional(t + between(1, 240)) : std::nullopt;
    return [=](sqlite::Database& db) {
      db.execute(
          "INSERT INTO jobs(id,kind,payload,payload_hash,status,node_id,claim_id,lease_until,"
          "attempts,created,updated)VALUES(?1,?2,?3,'',?4,?5,?6,?7,1,?8,?9)",
          id, kind, payload, status, node_id, running ? std::optional(id) : std::nullopt, lease,
          created, t);
    };
  }

  // One of the oldest queued ordinary jobs leased to any node, also one without a heartbeat.
  Write claim(std::int64_t t) {
    const std::string id = node();
    const std::string claim_id = uuid(3);
    const std::int64_t lease = t + between(1, 240);
    const std::int64_t offset = between(0, 3);
    return [=](sqlite::Database& db) {
      db.execute(
          "UPDATE jobs SET status='running',node_id=?1,claim_id=?2,lease_until=?3,"
          "attempts=attempts+1,updated=?4 WHERE seq=(SELECT seq FROM jobs WHERE status='queued' "
          "AND kind NOT IN ('metrics.store.v1','events.store.v1') ORDER BY seq LIMIT 1 OFFSET ?5)",
          id, claim_id, lease, t, offset);
    };
  }

  // A lease renewed, or shortened behind the routes' back.
  Write renew(std::int64_t t) {
    const std::int64_t lease = t + between(-5, 240);
    const std::int64_t offset = between(0, 3);
    return [=](sqlite::Database& db) {
      db.execute(
          "UPDATE jobs SET lease_until=?1,updated=?2 WHERE seq=(SELECT seq FROM jobs WHERE "
          "status='running' ORDER BY seq LIMIT 1 OFFSET ?3)",
          lease, t, offset);
    };
  }

  // One of the oldest running ordinary jobs completed or failed.
  Write finish(std::int64_t t) {
    const bool failed = chance(0.4);
    const std::int64_t offset = between(0, 3);
    return [=](sqlite::Database& db) {
      db.execute(
          "UPDATE jobs SET status=?1,result=?2,error=?3,updated=?4 WHERE seq=(SELECT seq FROM "
          "jobs WHERE status='running' AND kind NOT IN ('metrics.store.v1','events.store.v1') "
          "ORDER BY seq LIMIT 1 OFFSET ?5)",
          failed ? "failed" : "completed",
          failed ? std::nullopt : std::optional<std::string>(R"({"ok":1})"),
          failed ? std::optional<std::string>("broken") : std::nullopt, t, offset);
    };
  }

  // The storage node is away for the first 20 minutes of every 40: storage jobs then wait in
  // the queue, some of them until their hour is up.
  static bool storage_present(std::int64_t t) { return (t - kNow) % 2400 >= 1200; }

  // The storage node takes the oldest queued storage or event job.
  Write store(std::int64_t t) {
    if (!storage_present(t)) return [](sqlite::Database&) {};
    const std::string claim_id = uuid(7);
    const std::int64_t lease = t + between(1, 240);
    return [=](sqlite::Database& db) {
      db.execute(
          "UPDATE jobs SET status='running',node_id=?1,claim_id=?2,lease_until=?3,"
          "attempts=attempts+1,updated=?4 WHERE seq=(SELECT seq FROM jobs WHERE status='queued' "
          "AND kind IN ('metrics.store.v1','events.store.v1') ORDER BY seq LIMIT 1)",
          kStore, claim_id, lease, t);
    };
  }

  // The storage node reports on its oldest running job: stored, or failed (a failed storage
  // job keeps its payload for the retry).
  Write receipt(std::int64_t t) {
    if (!storage_present(t)) return [](sqlite::Database&) {};
    const bool failed = chance(0.3);
    return [=](sqlite::Database& db) {
      db.execute(
          "UPDATE jobs SET status=?1,result=?2,error=?3,updated=?4 WHERE seq=(SELECT seq FROM "
          "jobs WHERE status='running' AND kind IN ('metrics.store.v1','events.store.v1') ORDER "
          "BY seq LIMIT 1)",
          failed ? "failed" : "completed",
          failed ? std::nullopt : std::optional<std::string>(R"({"stored_samples":0})"),
          failed ? std::optional<std::string>("storage_unavailable") : std::nullopt, t);
    };
  }

  // A media job marked as failed on a node, lately or a while ago.
  Write failure(std::int64_t t) {
    const std::string id = node();
    const std::int64_t at = t - between(0, 20);
    const std::int64_t offset = between(0, 5);
    return [=](sqlite::Database& db) {
      db.execute(fmt::format("INSERT INTO media_failed_nodes SELECT id,?1,?2 FROM jobs WHERE kind "
                             "IN {} ORDER BY seq DESC LIMIT 1 OFFSET ?3 ON CONFLICT(job_id,"
                             "node_id) DO UPDATE SET failed_at=excluded.failed_at",
                             kMediaKinds),
                 id, at, offset);
    };
  }

  // An input or output of one of the newest jobs, under the job's claim when it has one.
  Write artifact(std::int64_t t) {
    const std::string direction = pick<std::string>({"input", "output"});
    const std::string id = uuid(4);
    const std::string state = pick<std::string>({"ready", "committed"});
    const std::int64_t expires = t + between(-3, 400);
    const std::int64_t offset = between(0, 5);
    return [=](sqlite::Database& db) {
      db.execute(
          "INSERT INTO artifact_files SELECT ?1,?2,id,COALESCE(claim_id,''),COALESCE(node_id,''),"
          "1,'00','video/mp4',?3,'',?4 FROM jobs WHERE kind NOT IN ('metrics.store.v1',"
          "'events.store.v1','events.query.v1') ORDER BY seq DESC LIMIT 1 OFFSET ?5",
          direction, id, state, expires, offset);
    };
  }

  Write grant(std::int64_t t) {
    const std::string id = uuid(5);
    const std::string node_id = node();
    const std::string status = pick<std::string>({"queued", "claimed"});
    const std::int64_t expires = t + between(1, 300);
    return [=](sqlite::Database& db) {
      db.execute("INSERT INTO mongo_grants VALUES(?1,?2,x'00',NULL,NULL,?3,?4,?5,?5,NULL)", id,
                 node_id, status, expires, t);
    };
  }

  Write restart(std::int64_t t) {
    const std::string id = uuid(6);
    const std::string node_id = node();
    const std::string status = pick<std::string>({"queued", "claimed", "armed", "executing"});
    const std::int64_t expires = t + between(1, 300);
    return [=](sqlite::Database& db) {
      db.execute(
          "INSERT INTO node_restart_commands(id,node_id,claim_id,action,prepare,boot_id,status,"
          "fingerprint,expires,created,updated)VALUES(?1,?2,'c','restart',0,'b',?3,x'00',?4,?5,"
          "?5)",
          id, node_id, status, expires, t);
    };
  }

  // A health or capacity report, also of a node no longer enrolled.
  Write report(std::int64_t t) {
    const std::string table = pick<std::string>({"node_health", "node_capacity"});
    const std::string id = node();
    const std::int64_t received = t - between(0, 30);
    return [=](sqlite::Database& db) {
      db.execute(fmt::format("INSERT INTO {0} VALUES(?1,'{{}}',?2) ON CONFLICT(node_id) DO UPDATE "
                             "SET received_at=excluded.received_at",
                             table),
                 id, received);
    };
  }

  Write control(std::int64_t t) {
    const std::string id = node();
    const std::int64_t observed = t - between(0, 30);
    return [=](sqlite::Database& db) {
      db.execute(
          "INSERT INTO node_control_reports VALUES(?1,'b','{}',?2) ON CONFLICT(node_id) DO "
          "UPDATE SET observed=excluded.observed",
          id, observed);
    };
  }

  Write sample(std::int64_t t) {
    const std::string id = node();
    return [=](sqlite::Database& db) {
      db.execute(
          "INSERT INTO metric_samples(node_id,minute,observed,active_jobs)VALUES(?1,?2,?3,1) ON "
          "CONFLICT(node_id,minute) DO UPDATE SET active_jobs=active_jobs+1,"
          "observed=excluded.observed,dirty=1",
          id, coordinator::metrics_control::minute_of(t), t);
    };
  }

  Write event(std::int64_t t) {
    const operational_events::Event made = history_fixture::event(++events_, t);
    std::string payload;
    made.write_json(payload);
    const std::string digest = codec::hex_digest(crypto::sha256(payload));
    const std::string id = node();
    return [=](sqlite::Database& db) {
      db.execute(
          "INSERT INTO operational_events(id,node_id,occurred,received,payload,digest)"
          "VALUES(?1,?2,?3,?3,?4,?5)",
          made.id, id, t, payload, digest);
    };
  }

  std::mt19937_64 random_;
  std::int64_t made_ = 0;
  int events_ = 0;
};

// Every row of every table of a database, as text, one table a line of the dump: the rows of each
// table in order, each row its quoted values. The ids the coordinator draws at random for its own
// storage and event jobs are left out (with the payload's copy of the id and the hash over it),
// and so are samples past their hour, which the clock leaves to the next pass: nothing shows or
// queues them.
class Dump {
 public:
  // Reads the tables and their columns once: the schema does not change during the walk.
  explicit Dump(sqlite::Database& db) {
    constexpr std::string_view kDrawn = "kind IN ('metrics.store.v1','events.store.v1')";
    const std::map<std::pair<std::string, std::string>, std::string> shown = {
        {{"jobs", "id"}, fmt::format("CASE WHEN {} THEN '' ELSE id END", kDrawn)},
        {{"jobs", "payload"},
         fmt::format("CASE WHEN {} THEN replace(payload,id,'') ELSE payload END", kDrawn)},
        {{"jobs", "payload_hash"},
         fmt::format("CASE WHEN {} THEN '' ELSE payload_hash END", kDrawn)},
        {{"operational_deliveries", "id"}, "''"}};
    for (const std::string& table :
         db.prepare("SELECT name FROM main.sqlite_master WHERE type='table' ORDER BY name")
             .rows<std::string>()) {
      // A row is a JSON array of its values; JSON holds no blob, so blobs are written quoted.
      std::string row;
      for (const auto& [column, type] :
           db.prepare("SELECT name,type FROM pragma_table_info(?1) ORDER BY cid")
               .rows<std::string, std::string>(table)) {
        row += row.empty() ? "json_array(" : ",";
        const auto special = shown.find({table, column});
        const std::string value = special != shown.end() ? special->second : column;
        row += type == "BLOB" ? "quote(" + value + ")" : value;
      }
      row += ")";
      // ?1 is the first minute whose samples are kept; other tables ignore it.
      const std::string kept = table == "metric_samples" ? "minute>=?1" : "?1 IS NOT NULL";
      queries_.emplace_back(table, "SELECT COALESCE(group_concat(r,char(10)),'') FROM (SELECT " +
                                       row + " AS r FROM " + table + " WHERE " + kept +
                                       " ORDER BY 1)");
    }
  }

  // The tables at `now`, by name.
  std::map<std::string, std::string> operator()(sqlite::Database& db, std::int64_t now) const {
    std::map<std::string, std::string> tables;
    const std::int64_t first_minute = coordinator::metrics_control::first_kept_minute(now);
    for (const auto& [table, sql] : queries_) {
      tables[table] = *db.query_value<std::string>(sql, first_minute);
    }
    return tables;
  }

 private:
  std::vector<std::pair<std::string, std::string>> queries_;
};

// The lines of `a` that `b` lacks, indented.
std::string missing(const std::string& a, const std::string& b) {
  const auto lines = [](const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
      const std::size_t end = std::min(text.find('\n', at), text.size());
      out.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  const std::vector<std::string> mine = lines(a);
  const std::vector<std::string> theirs = lines(b);
  std::vector<std::string> only;
  std::set_difference(mine.begin(), mine.end(), theirs.begin(), theirs.end(),
                      std::back_inserter(only));
  std::string text;
  for (const std::string& row : only) text += "    " + row + "\n";
  return text;
}

Fixture network() {
  return Fixture({{"node-a",
                   {"sha256", "text_stats", "media.image-preview.v1", "media.video-transcode.v1",
                    "media.video-poster.v1"}},
                  {"node-b", {"sha256", "media.video-transcode.v1"}},
                  {kStore, {"metrics.store.v1", "events.store.v1", "events.query.v1"}}},
                 [](config::CoordinatorConfig& config) {
                   config.metrics_storage_node = kStore;
                   config.lease_seconds = kLease;
                   config.retention_seconds = kRetention;
                 });
}

class UpkeepClockHistory : public ::testing::TestWithParam<std::uint64_t> {
 protected:
  UpkeepClockHistory() {
    // Durability plays no part here; without a flush per commit the walk takes seconds.
    for (Fixture* world : {&gated, &full}) {
      world->db([](sqlite::Database& db) { db.pragma("synchronous", "OFF"); });
    }
  }

  // The coordinator gated by its clock, and the one that runs every pass in full.
  Fixture gated = network();
  Fixture full = network();

  void apply(const std::vector<Write>& writes) {
    for (Fixture* world : {&gated, &full}) {
      world->db([&](sqlite::Database& db) {
        sqlite::Transaction transaction(db);
        for (const Write& write : writes) write(db);
        transaction.commit();
      });
    }
  }
};

TEST_P(UpkeepClockHistory, AGatedPassChangesWhatAFullPassChanges) {
  History history(GetParam());
  apply(history.past(400));
  const Dump dump = gated.db([](sqlite::Database& db) { return Dump(db); });

  std::int64_t skipped = 0;
  for (std::int64_t t = kNow; t <= kNow + kWalkSeconds; ++t) {
    gated.set_now(t);
    full.set_now(t);
    apply(history.at(t));
    // The triggers alone must have brought the clock as far forward as the new rows need, also
    // at seconds where a pass would have recomputed it anyway.
    const bool kept_up =
        gated.db([](sqlite::Database& db) { return coordinator::upkeep_clock::keeps_up(db); });
    if (!kept_up) {
      ADD_FAILURE() << "second " << t - kNow << " of the walk: the changes left the clock late";
      return;
    }
    gated.db([&](sqlite::Database& db) {
      if (!coordinator::upkeep_clock::due(db, t)) ++skipped;
      coordinator::reap(gated.state, db);
    });
    full.db([&](sqlite::Database& db) {
      db.execute("UPDATE temp.upkeep_due SET at=?1", std::numeric_limits<std::int64_t>::min());
      coordinator::reap(full.state, db);
    });
    const auto gated_rows = gated.db([&](sqlite::Database& db) { return dump(db, t); });
    const auto full_rows = full.db([&](sqlite::Database& db) { return dump(db, t); });
    if (gated_rows == full_rows) continue;
    for (const auto& [table, rows] : full_rows) {
      const std::string& kept = gated_rows.at(table);
      if (kept == rows) continue;
      ADD_FAILURE() << "second " << t - kNow << " of the walk, table " << table
                    << "\n  only after the gated pass:\n"
                    << missing(kept, rows) << "  only after the full pass:\n"
                    << missing(rows, kept);
    }
    return;
  }
  // The clock did skip passes; otherwise the comparison proves nothing.
  EXPECT_GT(skipped, kWalkSeconds / 4);
  RecordProperty("skipped_passes", static_cast<int>(skipped));
}

INSTANTIATE_TEST_SUITE_P(Seeded, UpkeepClockHistory, ::testing::Values(1, 2));

}  // namespace upkeep_clock_history
