/*
 * Exercises the sampler that turns machine load figures into CPU and memory percentages, with a
 * fake load source and a manual clock in place of real ones. A test sets the figures in a
 * LoadFigures it shares with the FakeLoad inside the sampler, moves the clock, calls sample() and
 * checks the reading and the refresh counters. The clock has to move at least 200 ms between two
 * samples for the second to hold a CPU value.
 */
#include "telemetry/metrics_sampler.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>

#include "core/clock.hpp"

namespace {

using namespace std::chrono_literals;

// A machine load whose figures the test sets; it counts the CPU refreshes it is asked for.
struct LoadFigures {
  std::optional<double> cpu;
  // 512 of 2048 is the 25 percent the readings are checked for.
  system_load::Memory memory{512, 2048};
  int cpu_refreshes = 0;
  int memory_refreshes = 0;
  bool fail = false;
};

// The sampler owns this object through a unique_ptr, so the figures sit behind a shared pointer to
// stay within the test's reach.
class FakeLoad final : public system_load::Sampler {
 public:
  explicit FakeLoad(std::shared_ptr<LoadFigures> figures) : figures_(std::move(figures)) {}
  void refresh_cpu() override {
    // Throws before counting, so a failed refresh leaves `cpu_refreshes` as it was.
    if (figures_->fail) throw std::runtime_error("load source failed");
    ++figures_->cpu_refreshes;
  }
  void refresh_memory() override { ++figures_->memory_refreshes; }
  std::optional<double> cpu_usage() const override { return figures_->cpu; }
  system_load::Memory memory() const override { return figures_->memory; }

 private:
  std::shared_ptr<LoadFigures> figures_;
};

class MetricsSamplerTest : public ::testing::Test {
 protected:
  std::shared_ptr<LoadFigures> figures_ = std::make_shared<LoadFigures>();
  timekeeping::ManualClock clock_{1700000000};
  // Must stay below `figures_` and `clock_`: members are initialised in the order of declaration,
  // and this one uses both.
  metrics::Sampler sampler_{std::make_unique<FakeLoad>(figures_), clock_};
};

TEST_F(MetricsSamplerTest, CpuIsRefreshedAtMostOnceIn200Milliseconds) {
  figures_->cpu = 40.0;
  const auto first = sampler_.sample();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->cpu_percent, 40.0);
  EXPECT_EQ(first->memory_percent, 25.0);
  EXPECT_EQ(figures_->cpu_refreshes, 1);

  // 100 ms later: no CPU value and no refresh; memory is still measured.
  clock_.advance(100ms);
  const auto second = sampler_.sample();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->cpu_percent, std::nullopt);
  EXPECT_EQ(second->memory_percent, 25.0);
  EXPECT_EQ(figures_->cpu_refreshes, 1);
  EXPECT_EQ(figures_->memory_refreshes, 2);

  // 150 ms after that, 250 ms after the last refresh: a CPU value again.
  clock_.advance(150ms);
  figures_->cpu = 60.0;
  const auto third = sampler_.sample();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->cpu_percent, 60.0);
  EXPECT_EQ(figures_->cpu_refreshes, 2);

  // Exactly 200 ms is enough.
  clock_.advance(200ms);
  EXPECT_EQ(sampler_.sample()->cpu_percent, 60.0);
  EXPECT_EQ(figures_->cpu_refreshes, 3);
}

TEST_F(MetricsSamplerTest, CopiesShareOneState) {
  figures_->cpu = 10.0;
  // The copy's refresh at 0 ms also starts the original's 200 ms, so 50 ms later the original
  // gives no CPU value and the counter stays at 1.
  const metrics::Sampler copy = sampler_;
  EXPECT_EQ(copy.sample()->cpu_percent, 10.0);
  clock_.advance(50ms);
  EXPECT_EQ(sampler_.sample()->cpu_percent, std::nullopt);
  EXPECT_EQ(figures_->cpu_refreshes, 1);
}

TEST_F(MetricsSamplerTest, CpuIsClampedToPercentRange) {
  struct Case {
    std::optional<double> reported;
    std::optional<double> read;
  };
  const Case cases[] = {{100.4, 100.0}, {-0.1, 0.0},  {100.0, 100.0},
                        {0.0, 0.0},     {37.5, 37.5}, {std::nullopt, {}}};
  for (const Case& c : cases) {
    figures_->cpu = c.reported;
    // Longer than the 200 ms, so each case gets a CPU refresh and not an empty value.
    clock_.advance(1s);
    const auto reading = sampler_.sample();
    ASSERT_TRUE(reading);
    EXPECT_EQ(reading->cpu_percent, c.read) << c.reported.value_or(-1);
  }
}

TEST_F(MetricsSamplerTest, NoFiguresGiveNoReading) {
  // An empty Memory yields no percentage and `cpu` is unset by default, so nothing is left to
  // report.
  figures_->memory = {};
  EXPECT_EQ(sampler_.sample(), std::nullopt);
  // Memory alone is a reading.
  figures_->memory = {1, 4};
  clock_.advance(1s);
  const auto reading = sampler_.sample();
  ASSERT_TRUE(reading);
  EXPECT_EQ(reading->cpu_percent, std::nullopt);
  EXPECT_EQ(reading->memory_percent, 25.0);
}

TEST_F(MetricsSamplerTest, FailedLoadSourcePoisonsTheSampler) {
  figures_->cpu = 10.0;
  figures_->fail = true;
  EXPECT_EQ(sampler_.sample(), std::nullopt);
  figures_->fail = false;
  clock_.advance(1s);
  // The source works again and 1 s has passed, yet there is still no reading: one failure ends
  // this sampler's use.
  EXPECT_EQ(sampler_.sample(), std::nullopt);
}

}  // namespace
