#include "core/wiping.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <boost/describe/class.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "support/heap_watch.hpp"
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

namespace {

// Every byte a text owns (its characters up to its capacity and the terminator's place) is zero.
bool zeroed(const std::string& text) {
  const char* data = text.data();
  return std::all_of(data, data + text.capacity() + 1, [](char c) { return c == 0; });
}

bool all_zeroed(const json::Node& tree) {
  if (!zeroed(tree.text)) return false;
  for (const json::Member& member : tree.members) {
    if (!zeroed(member.key) || !all_zeroed(*member.value)) return false;
  }
  return std::all_of(tree.elements.begin(), tree.elements.end(), all_zeroed);
}

// The texts of a tree that live in a buffer of their own (longer than the string object holds).
std::size_t heap_texts(const json::Node& tree) {
  auto own = [](const std::string& text) { return text.capacity() > std::string().capacity(); };
  std::size_t count = own(tree.text) ? 1 : 0;
  for (const json::Member& member : tree.members) {
    count += (own(member.key) ? 1 : 0) + heap_texts(*member.value);
  }
  for (const json::Node& element : tree.elements) count += heap_texts(element);
  return count;
}

// Short texts live inside their string objects, long ones in buffers of their own; keys, values,
// numbers and list elements at any depth are all overwritten, and each buffer of its own is shown
// to the free hook, zeroed.
TEST(Wiping, ScrubZeroesEveryTextOfATreeOverItsWholeCapacity) {
  const std::string long_secret(300, 'L');
  const std::vector<std::string> texts = {
      R"("short-secret")",
      "\"" + long_secret + "\"",
      R"({"password":"hunter2","admin_password":")" + long_secret + R"("})",
      R"({"grant":{"list":["a","bb",")" + long_secret +
          R"(",12345678901234567890,-1.5e3]},)"
          R"("a-key-longer-than-fifteen-bytes":null,"p\u00e9\n":"\"escaped\" \\ text"})",
      "[[[\"" + long_secret + "\"]],{},[]]",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    json::Node tree = json::parse(text);
    const std::size_t buffers = heap_texts(tree);
    WipedBlocks watch;
    wiping::scrub(tree);
    EXPECT_TRUE(all_zeroed(tree));
    EXPECT_EQ(watch.blocks().size(), buffers);
    EXPECT_EQ(watch.dirty(), 0u);
  }
}

// A Tree overwrites its texts when it goes: its long texts' buffers are seen, zeroed, just before
// they are freed.
TEST(Wiping, TreeIsScrubbedWhenDestroyed) {
  const std::string secret(200, 's');
  WipedBlocks watch;
  {
    const wiping::Tree tree(R"({"admin_password":")" + secret + R"("})");
    ASSERT_EQ(tree.node().members.at(0).value->text, secret);
    EXPECT_EQ(watch.blocks().size(), 0u);
  }
  EXPECT_EQ(watch.count(secret.size() + 1), 1u);
  EXPECT_EQ(watch.dirty(), 0u);
}

// from_text and from_value decode exactly as the codec does: the same record or the same message,
// positions included. Read from text, the secret is decoded straight into the record: the reader
// holds no copy of its own that would need a wipe.
TEST(Wiping, RecordsDecodeAsTheCodecDecodesThem) {
  const std::string secret = "Decoded-Password-" + std::string(100, 'd');
  const std::vector<std::string> texts = {
      R"({"user":"admin","password":")" + secret +
          R"(","note":null,"port":5432,"hosts":["h1","h2"]})",
      R"(["admin",")" + secret + R"(",null,1,[]])",
      R"({"user":"admin","password":")" + secret + R"(","port":5432})",
      R"({"user":"admin","password":")" + secret + R"(","port":70000,"hosts":[]})",
      R"({"user":"admin","password":")" + secret + R"(","extra":1})",
      R"({"user":"admin","password":")" + secret + R"(","port":1,"hosts":[2]})",
      R"({"user":"admin","password":")" + secret + R"(",)",
      R"({"user":"admin"} trailing)",
      "",
  };
  auto outcome = [](auto decode) {
    try {
      const Login login = decode();
      return json::to_text(login);
    } catch (const json::DecodeError& error) {
      return "error: " + error.message() + " path " + error.path();
    }
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const std::string expected = outcome([&] { return json::from_text<Login>(text); });
    WipedBlocks watch;
    EXPECT_EQ(outcome([&] { return wiping::from_text<Login>(text); }), expected);
    EXPECT_EQ(watch.dirty(), 0u);
    boost::system::error_code failed;
    const boost::json::value value = boost::json::parse(text, failed);
    if (failed) continue;
    EXPECT_EQ(outcome([&] { return wiping::from_value<Login>(value); }),
              outcome([&] { return json::from_value<Login>(value); }));
  }
  WipedBlocks watch;
  Login login;
  wiping::decode_into(texts[0], login);
  EXPECT_EQ(login.password, secret);
  EXPECT_EQ(watch.count(secret.size() + 1), 0u);
  EXPECT_EQ(watch.dirty(), 0u);
}

// Wipes overwrites what it was handed when its scope ends, a short text and the bytes past a
// text's end included.
TEST(Wiping, WipesOverwritesItsBuffersAtScopeEnd) {
  std::string short_secret = "pw-12345";
  std::string long_secret(100, 'x');
  long_secret.resize(10);  // 90 bytes of the earlier content are left past the end
  std::vector<std::uint8_t> bytes(64, 0xAB);
  std::array<std::uint8_t, 32> key{};
  key.fill(0xCD);
  std::string empty;
  {
    wiping::Wipes wipes(key, empty);
    wipes.add(short_secret);
    wipes.add(long_secret);
    wipes.add(bytes);
    EXPECT_EQ(short_secret, "pw-12345");
  }
  EXPECT_TRUE(zeroed(short_secret));
  EXPECT_TRUE(zeroed(long_secret));
  EXPECT_TRUE(empty.empty());
  const auto zero = [](std::uint8_t b) { return b == 0; };
  EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), zero));
  EXPECT_TRUE(std::all_of(key.begin(), key.end(), zero));
}

}  // namespace

namespace {

struct Job {
  std::string kind;
  json::RawValue payload;
};
BOOST_DESCRIBE_STRUCT(Job, (), (kind, payload))

// The decoded secrets: each is sent with one escape, so its decoded bytes occur in no text the test
// sends, only where the reader decoded them. The second lives inside its string object.
constexpr std::string_view kLongSecret = "Long-Secret-Password-\xc3\xa9-0123456789";
constexpr std::string_view kLongEscaped = "Long-Secret-Password-\\u00e9-0123456789";
constexpr std::string_view kShortSecret = "Sh\xc3\xa9rt-pw";
constexpr std::string_view kShortEscaped = "Sh\\u00e9rt-pw";

// A text the reader refuses, with the secret written where `{S}` stands.
struct Refused {
  std::string name;
  std::string text;
};

std::string with_secret(std::string text, std::string_view escaped) {
  const std::size_t at = text.find("{S}");
  return text.replace(at, 3, escaped);
}

// However a read of a text that holds a secret ends (the text cut part way, the record refused by
// the codec after the secret was copied into it, a list that grew while it was read), no block
// freed along the way still holds the secret, and the message is the codec's own.
TEST(Wiping, NoCopyOfASecretOutlivesARefusedRead) {
  const std::vector<Refused> cases = {
      {"cut after the secret", R"({"user":"admin","password":"{S}")"},
      {"cut before the closing quote", R"({"user":"admin","password":"{S})"},
      {"bad escape after the secret", R"({"user":"admin","password":"{S}\x"})"},
      {"unknown key after", R"({"user":"admin","password":"{S}","port":1,"hosts":[],"x":1})"},
      {"repeated key after", R"({"user":"admin","password":"{S}","port":1,"user":"b"})"},
      {"wrong type after", R"({"user":"admin","password":"{S}","port":"1","hosts":[]})"},
      {"missing field", R"({"user":"admin","password":"{S}","hosts":[]})"},
      {"secret in a list that grew",
       R"({"user":"a","password":"p","port":1,"hosts":["h","h","h","h","{S}","h","h","h","h"],)"
       R"("port":2})"},
      {"secret in an array form", R"(["admin","{S}",null,1,[],2])"},
  };
  for (const auto& [secret, escaped] : {std::pair{kLongSecret, kLongEscaped},
                                        std::pair{kShortSecret, kShortEscaped}}) {
    for (const Refused& refused : cases) {
      SCOPED_TRACE(refused.name + ", a secret of " + std::to_string(secret.size()) + " bytes");
      const std::string text = with_secret(refused.text, escaped);
      std::string expected;
      try {
        (void)json::from_text<Login>(text);
      } catch (const json::DecodeError& error) {
        expected = error.message();
      }
      ASSERT_FALSE(expected.empty());
      std::string message;
      {
        support::HeapWatch watch(secret);
        try {
          (void)wiping::from_text<Login>(text);
        } catch (const json::DecodeError& error) {
          message = error.message();
        }
        EXPECT_EQ(watch.sightings(), 0u);
      }
      EXPECT_EQ(message, expected);
    }
  }
}

struct Vault {
  std::map<std::string, std::string> passwords;
  std::vector<std::string> tokens;
};
BOOST_DESCRIBE_STRUCT(Vault, (), (passwords, tokens))
constexpr json::Options json_options(const Vault*) {
  return {.secret = "passwords tokens", .kept_elements = 2};
}

// What a map or a bounded list lets go of is overwritten first, also when a longer text would take
// its place: a repeated key's old value, and the elements past what the list keeps.
TEST(Wiping, NoCopyOfASecretOutlivesAReplacedOrDroppedValue) {
  const std::string longer(200, 'L');
  const std::vector<Refused> cases = {
      {"a repeated key's value",
       R"({"passwords":{"a":"{S}","a":")" + longer + R"("},"tokens":[]})"},
      {"a dropped element", R"({"passwords":{},"tokens":["t","t","{S}",")" + longer + R"("]})"},
      {"a repeated key, then refused",
       R"({"passwords":{"a":"{S}","a":")" + longer + R"(","b":1},"tokens":[]})"},
      {"a dropped element, then refused",
       R"({"passwords":{},"tokens":["t","t","{S}",")" + longer + R"(",2]})"},
  };
  for (const auto& [secret, escaped] :
       {std::pair{kLongSecret, kLongEscaped}, std::pair{kShortSecret, kShortEscaped}}) {
    for (const Refused& read : cases) {
      SCOPED_TRACE(read.name + ", a secret of " + std::to_string(secret.size()) + " bytes");
      const std::string text = with_secret(read.text, escaped);
      support::HeapWatch watch(secret);
      try {
        Vault vault;
        const wiping::Wipes wiped(vault);
        wiping::decode_into(text, vault);
      } catch (const json::DecodeError&) {
      }
      EXPECT_EQ(watch.sightings(), 0u);
    }
  }
}

// A reader of secrets holds room for no more elements than it has read: a list of commas is
// refused at its first element, before it asks for anything.
TEST(Wiping, AListHoldsRoomOnlyForWhatWasRead) {
  std::string text = R"({"user":"a","password":"p","port":1,"hosts":[)";
  text.append(100000, ',');
  text += "]}";
  support::HeapWatch watch;
  EXPECT_THROW((void)wiping::from_text<Login>(text), json::DecodeError);
  EXPECT_LT(watch.allocated_bytes(), 4096u);
}

// The same through a parsed value (read into wiped memory) and through a member kept as text,
// whose strings are decoded and written again on their way into it.
TEST(Wiping, NoCopyOfASecretOutlivesARefusedValueOrCapturedMember) {
  for (const auto& [secret, escaped] : {std::pair{kLongSecret, kLongEscaped},
                                        std::pair{kShortSecret, kShortEscaped}}) {
    SCOPED_TRACE(secret.size());
    const std::string login =
        with_secret(R"({"user":"admin","password":"{S}","port":1,"hosts":[],"x":1})", escaped);
    const std::string job =
        with_secret(R"({"kind":"k","payload":{"list":["{S}",1]},"extra":1})", escaped);
    const std::string cut_job = with_secret(R"({"kind":"k","payload":["{S}")", escaped);
    support::HeapWatch watch(secret);
    {
      const boost::json::value value = wiping::json_value(login);
      EXPECT_THROW((void)wiping::from_value<Login>(value), json::DecodeError);
    }
    EXPECT_THROW((void)wiping::from_text<Job>(job), json::DecodeError);
    EXPECT_THROW((void)wiping::from_text<Job>(cut_job), json::DecodeError);
    EXPECT_EQ(watch.sightings(), 0u);
  }
}

// A record read well and handed to Wipes leaves no copy either: the tree it was read through, the
// record's own texts at any depth, and what the scope held when it ended, whichever way it ended.
TEST(Wiping, ADecodedRecordHandedToWipesLeavesNoCopy) {
  struct Case {
    std::string_view secret;
    std::string text;
  };
  const std::vector<Case> cases = {
      {kLongSecret, with_secret(R"({"user":"a","password":"{S}","port":1,"hosts":["{S}"]})",
                                kLongEscaped)},
      {kShortSecret, with_secret(R"({"user":"a","password":"{S}","note":"{S}","port":1,)"
                                 R"("hosts":["x","y","z","w","{S}"]})",
                                 kShortEscaped)},
  };
  for (const Case& c : cases) {
    support::HeapWatch watch(c.secret);
    try {
      Login login = wiping::from_text<Login>(c.text);
      const wiping::Wipes wiped(login);
      std::string copy;
      copy.reserve(200);
      copy = login.password;
      copy += " and more text, in the buffer reserved for it";
      wiping::Wipes wiped_copy;
      wiped_copy.add(copy);
      throw std::runtime_error("refused by a later check");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(watch.sightings(), 0u) << c.text;
  }
}

}  // namespace
