// The heap watch on blocks that hold a secret short enough to live inside its string object: held
// whole, and left behind by a move, which keeps all of it but its first byte.
#include "support/heap_watch.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "support/escaped_secret.hpp"

namespace {

TEST(HeapWatch, SeesAShortSecretHeldWholeOrLeftBehindByAMove) {
  const support::EscapedSecret secret = support::escaped_secrets().back();
  const std::string needle = secret.needle();
  ASSERT_LE(secret.decoded().size(), 15u);
  struct Case {
    const char* name;
    bool moved;
  };
  for (const Case& test : {Case{"held whole", false}, Case{"moved from", true}}) {
    SCOPED_TRACE(test.name);
    // On the heap, so that the object's own bytes go back through operator delete.
    auto* held = new std::string(secret.decoded());
    std::string taken;
    std::size_t sightings = 0;
    {
      const support::HeapWatch watch(needle);
      if (test.moved) {
        taken = std::move(*held);
        // The moved-from object is then seen as it stands, so the compiler keeps the store of
        // '\0' over its first byte at every optimisation level, as it does without optimising.
        asm volatile("" : : "r"(held) : "memory");
        EXPECT_EQ(*reinterpret_cast<const char*>(held->data()), '\0');
      }
      delete held;
      sightings = watch.sightings();
    }
    EXPECT_EQ(sightings, 1u);
    EXPECT_EQ(taken.empty(), !test.moved);
  }
}

// The most held is what blocks held at once, above what the heap held when the watch began: a
// block freed before two smaller ones are asked for counts alone.
TEST(HeapWatch, CountsTheMostBytesHeldAtOnce) {
  constexpr std::size_t kMiB = 1024 * 1024;
  const auto touched = [](std::vector<char>& block) {
    asm volatile("" : : "r"(block.data()) : "memory");  // asked for, whatever the optimiser sees
  };
  const support::HeapWatch watch;
  {
    std::vector<char> first(3 * kMiB / 2);
    touched(first);
  }
  std::vector<char> second(kMiB / 2);
  std::vector<char> third(kMiB / 2);
  touched(second);
  touched(third);
  EXPECT_GE(watch.most_held_bytes(), 3 * kMiB / 2);
  EXPECT_LT(watch.most_held_bytes(), 3 * kMiB / 2 + 64 * 1024);
  EXPECT_GE(watch.allocated_bytes(), 5 * kMiB / 2);
}

}  // namespace
