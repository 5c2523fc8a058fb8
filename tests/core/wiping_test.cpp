#include "core/wiping.hpp"

#include <gtest/gtest.h>

#include <boost/describe/class.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "support/wiped_blocks.hpp"

namespace {

using support::WipedBlocks;

// Grows a String one byte at a time up to each size: every buffer it outgrew and its last one are
// freed through the allocator, all of them zeroed, the last one at least as large as the text.
TEST(Wiping, EveryBlockFreedByAGrowingStringIsZero) {
  const std::vector<std::size_t> sizes = {1, 15, 16, 31, 100, 4096, 65537, 1 << 20};
  for (std::size_t size : sizes) {
    SCOPED_TRACE(size);
    WipedBlocks watch;
    std::size_t buffers = 0;
    {
      wiping::String text;
      std::size_t capacity = text.capacity();
      for (std::size_t i = 0; i < size; ++i) {
        text.push_back(static_cast<char>('a' + i % 26));
        if (text.capacity() != capacity) {
          capacity = text.capacity();
          ++buffers;
        }
      }
    }
    EXPECT_EQ(watch.dirty(), 0u);
    EXPECT_EQ(watch.blocks().size(), buffers);
    EXPECT_EQ(watch.count(size + 1, SIZE_MAX), buffers == 0 ? 0u : 1u);
  }
}

TEST(Wiping, OtherContainersAndCopiesWipeToo) {
  WipedBlocks watch;
  {
    std::vector<int, wiping::Allocator<int>> numbers;
    for (int i = 1; i <= 1000; ++i) numbers.push_back(i);
    wiping::String original(300, 's');
    wiping::String copied = original;
    wiping::String moved = std::move(original);
  }
  EXPECT_EQ(watch.dirty(), 0u);
  EXPECT_EQ(watch.count(1000 * sizeof(int), SIZE_MAX), 1u);
  EXPECT_EQ(watch.count(301), 2u);
}

// A plain allocator frees without wiping, and a wiping string that takes over a plain one's
// buffer frees its own first, wiped.
TEST(Wiping, PlainAllocatorLeavesItsBlocksAlone) {
  WipedBlocks watch;
  {
    wiping::String plain(wiping::Allocator<char>::plain());
    plain.assign(500, 'p');
    wiping::String secret(700, 'k');
    secret = std::move(plain);
    EXPECT_FALSE(secret.get_allocator().wipes());
  }
  ASSERT_EQ(watch.blocks().size(), 1u);
  EXPECT_EQ(watch.blocks()[0].size, 701u);
  EXPECT_EQ(watch.dirty(), 0u);
}

TEST(Wiping, ParseTreeStorageIsWiped) {
  const std::string password(200, 'q');
  const std::string text = R"({"grant":{"admin_user":"root","admin_password":")" + password +
                           R"(","list":[1,2,3,"four"]}})";
  WipedBlocks watch;
  {
    boost::json::value tree = boost::json::parse(text, wiping::resource());
    ASSERT_EQ(tree.at("grant").at("admin_password").as_string(), password);
  }
  EXPECT_EQ(watch.dirty(), 0u);
  EXPECT_GE(watch.count(password.size(), password.size() + 64), 1u);
}

TEST(Wiping, AdoptedTextIsCopiedAndItsSourceWiped) {
  std::string written;
  written.reserve(64);
  written = "{\"password\":\"hunter2hunter2\"}";
  const char* old = written.data();
  WipedBlocks watch;
  wiping::String taken = wiping::adopt(std::move(written));
  EXPECT_EQ(taken, "{\"password\":\"hunter2hunter2\"}");
  EXPECT_TRUE(written.empty());
  EXPECT_NE(static_cast<const void*>(taken.data()), static_cast<const void*>(old));
  EXPECT_TRUE(taken.get_allocator().wipes());
}

}  // namespace

namespace {

struct Login {
  std::string user;
  std::string password;
  std::optional<std::string> note;
  std::uint16_t port = 0;
  std::vector<std::string> hosts;
};
BOOST_DESCRIBE_STRUCT(Login, (), (user, password, note, port, hosts))

// The bound holds for the worst text a record can have: every byte escaped.
TEST(Wiping, RecordTextFitsItsBoundAndReadsAsTheCodecWritesIt) {
  const std::vector<Login> logins = {
      {"", "", std::nullopt, 0, {}},
      {"admin", "plain-password", "a note", 5432, {"127.0.0.1", "::1"}},
      {std::string(40, '\x01'),
       std::string(300, '\x1f'),
       std::string(10, '"'),
       65535,
       {std::string(20, '\\')}},
  };
  for (const Login& login : logins) {
    const std::string expected = json::to_text(login);
    EXPECT_GE(wiping::text_bound(login), expected.size());
    const wiping::String text = wiping::json_text(login, "{\"login\":", "}");
    EXPECT_EQ(std::string_view(text), "{\"login\":" + expected + "}");
    EXPECT_TRUE(text.get_allocator().wipes());
  }
}

TEST(Wiping, JsonValueReadsAsTheCodecReadsAndLivesInWipedMemory) {
  const std::vector<std::string> texts = {
      R"({"grant":{"admin_password":"p\u00e9\n","n":[1,-2,3.5,true,null]},"grant":2})",
      "[]",
      "{\"a\":1} x",
      "{\"a\":",
      "",
      "\"\\ud800\"",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    std::string expected;
    try {
      expected = boost::json::serialize(json::from_text<boost::json::value>(text));
    } catch (const json::DecodeError& error) {
      expected = "error: " + error.message();
    }
    std::string got;
    try {
      const boost::json::value value = wiping::json_value(text);
      EXPECT_EQ(value.storage().get(), wiping::resource().get());
      got = boost::json::serialize(value);
    } catch (const json::DecodeError& error) {
      got = "error: " + error.message();
    }
    EXPECT_EQ(got, expected);
  }
}

}  // namespace
