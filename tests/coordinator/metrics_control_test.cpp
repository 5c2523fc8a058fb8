#include "coordinator/metrics_control.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "job_fixture.hpp"

namespace {

namespace metrics_control = coordinator::metrics_control;
using job_fixture::Fixture;
using job_fixture::kNow;

// kNow + 25 lies in the minute that starts at 1699999980.
constexpr std::int64_t kMinute = 1699999980;

class MetricsControlTest : public ::testing::Test {
 protected:
  Fixture fixture{{{"node-a", {"sha256"}}}};

  std::string sample(const std::string& node_id) const {
    return fixture
        .value<std::string>(
            "SELECT minute||'|'||observed||'|'||completed_jobs||'|'||failed_jobs||'|'||dirty "
            "FROM metric_samples WHERE node_id=?1",
            node_id)
        .value_or("none");
  }

  std::string storage() const {
    return *fixture.value<std::string>(
        "SELECT COALESCE(last_ack,'-')||'|'||stored_samples||'|'||COALESCE(last_error,'-') FROM "
        "metrics_storage_state");
  }
};

TEST(MetricsMinute, RoundsDownTowardsMinusInfinity) {
  const std::pair<std::int64_t, std::int64_t> cases[] = {
      {0, 0}, {59, 0}, {60, 60}, {61, 60}, {kNow + 25, kMinute}, {-1, -60}, {-60, -60}, {-61, -120},
  };
  for (const auto& [now, minute] : cases) {
    EXPECT_EQ(metrics_control::minute_of(now), minute) << now;
  }
}

TEST_F(MetricsControlTest, CompletionsAddUpInTheMinutesSample) {
  // A shipped sample of the same minute is marked for shipping again; only a new row takes the
  // observation time.
  fixture.execute(
      "INSERT INTO metric_samples(node_id,minute,observed,completed_jobs,failed_jobs,dirty)"
      "VALUES('node-a',?1,0,4,1,0)",
      kMinute);
  fixture.db([&](sqlite::Database& db) {
    metrics_control::record_completion(db, "node-a", false, kNow + 25);
    metrics_control::record_completion(db, "node-a", true, kNow + 30);
    metrics_control::record_completion(db, "node-b", true, kNow + 35);
  });
  EXPECT_EQ(sample("node-a"), "1699999980|0|5|2|1");
  EXPECT_EQ(sample("node-b"), "1699999980|1700000035|0|1|1");
}

TEST_F(MetricsControlTest, CompletionsKeepOnlyTheLastHour) {
  fixture.execute(
      "INSERT INTO metric_samples(node_id,minute,observed)VALUES('kept',?1,0),('gone',?2,0)",
      kMinute - 3540, kMinute - 3600);
  fixture.db([&](sqlite::Database& db) {
    metrics_control::record_completion(db, "node-a", false, kNow + 25);
  });
  EXPECT_NE(sample("kept"), "none");
  EXPECT_EQ(sample("gone"), "none");
}

TEST(MetricsReceipt, StoredSamplesAreANonNegativeInteger) {
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {R"({"stored_samples":3})", 3},
      {R"({"stored_samples":0})", 0},
      {R"({"stored_samples":18446744073709551615})", std::numeric_limits<std::uint64_t>::max()},
      {R"({"stored_samples":-1})", std::nullopt},
      {R"({"stored_samples":3.0})", std::nullopt},
      {R"({"stored_samples":"3"})", std::nullopt},
      {R"({"stored_samples":null})", std::nullopt},
      {R"({})", std::nullopt},
      {R"([3])", std::nullopt},
      {R"(3)", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(metrics_control::stored_samples(boost::json::parse(text)), expected) << text;
  }
}

TEST_F(MetricsControlTest, FinishRecordsTheStoragesAnswer) {
  auto finish = [&](std::optional<boost::json::value> result, bool failed, std::int64_t now) {
    fixture.db([&](sqlite::Database& db) { metrics_control::finish(db, result, failed, now); });
  };
  finish(boost::json::parse(R"({"stored_samples":3})"), false, kNow);
  EXPECT_EQ(storage(), "1700000000|3|-");

  // A failure marks the storage unavailable and keeps the last acknowledgement.
  finish(std::nullopt, true, kNow + 1);
  EXPECT_EQ(storage(), "1700000000|3|storage_unavailable");

  // A batch holds at most 256 samples: a larger count is acknowledged without adding any.
  finish(boost::json::parse(R"({"stored_samples":257})"), false, kNow + 2);
  EXPECT_EQ(storage(), "1700000002|3|-");
  finish(boost::json::parse(R"({"stored_samples":256})"), false, kNow + 3);
  EXPECT_EQ(storage(), "1700000003|259|-");
}

}  // namespace
