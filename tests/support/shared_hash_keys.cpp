#include "support/shared_hash_keys.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace support {
namespace {

constexpr std::uint64_t kMul = 0xc6a4a7935bd1e995ULL;
constexpr std::uint64_t kSeed = 0xc70f6907ULL;
constexpr std::size_t kKeyLength = 31;
constexpr std::size_t kQuoted = kKeyLength + 2;  // four blocks and the closing quote

constexpr std::uint64_t inverse(std::uint64_t odd) {
  std::uint64_t inverse = odd;  // right in 3 bits; each step doubles them
  for (int i = 0; i < 5; ++i) inverse *= 2 - odd * inverse;
  return inverse;
}
constexpr std::uint64_t kMulInverse = inverse(kMul);
static_assert(kMul * kMulInverse == 1);

std::uint64_t shift_mix(std::uint64_t v) { return v ^ (v >> 47); }  // its own inverse

std::uint64_t block(const char* bytes) {
  std::uint64_t value = 0;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

// The state after one more block.
std::uint64_t step(std::uint64_t state, std::uint64_t data) {
  return (state ^ (shift_mix(data * kMul) * kMul)) * kMul;
}

// The block that takes `state` to `target`.
std::uint64_t solve(std::uint64_t state, std::uint64_t target) {
  const std::uint64_t mixed = (target * kMulInverse) ^ state;
  return shift_mix(mixed * kMulInverse) * kMulInverse;
}

// The state before the closing quote of a quoted key (its tail) that gives the hash `hash`.
std::uint64_t before_tail(std::uint64_t hash) {
  const std::uint64_t mixed = shift_mix(shift_mix(hash) * kMulInverse);
  return (mixed * kMulInverse) ^ static_cast<unsigned char>('"');
}

std::uint64_t murmur(std::string_view text) {
  std::uint64_t state = kSeed ^ (text.size() * kMul);
  const std::size_t aligned = text.size() & ~std::size_t{7};
  for (std::size_t i = 0; i < aligned; i += 8) state = step(state, block(text.data() + i));
  if (text.size() != aligned) {
    std::uint64_t data = 0;
    for (std::size_t i = text.size(); i-- > aligned;) {
      data = (data << 8) + static_cast<unsigned char>(text[i]);
    }
    state = (state ^ data) * kMul;
  }
  state = shift_mix(state) * kMul;
  return shift_mix(state);
}

bool stands_as_is(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; }

// Whether each byte of a block stands as it is in a JSON string (in registers: the search for
// keys tries a few thousand blocks a key).
bool plain_block(std::uint64_t bits) {
  for (int shift = 0; shift != 64; shift += 8) {
    if (!stands_as_is(static_cast<unsigned char>(bits >> shift))) return false;
  }
  return true;
}

std::string plain_alphabet() {
  std::string alphabet;
  for (int c = 0x20; c < 0x7f; ++c) {
    if (stands_as_is(static_cast<unsigned char>(c))) alphabet += static_cast<char>(c);
  }
  return alphabet;
}

void check_the_hash() {
  for (std::string_view probe : {"", "\"a\"", "\"0123456789abcdefghijklmnopqrstu\""}) {
    if (murmur(probe) != std::hash<std::string_view>{}(probe)) {
      throw std::runtime_error("std::hash is not the hash these keys are made for");
    }
  }
}

// `count` pairs of blocks that each take `from` to `to`; the first block of each starts with
// `head` (which may be empty) and counts through the allowed characters after it.
std::vector<std::string> block_pairs(std::size_t count, std::uint64_t from, std::uint64_t to,
                                     std::string_view head) {
  const std::string alphabet = plain_alphabet();
  std::vector<std::string> pairs;
  std::string pair(head);
  pair.resize(16, ' ');
  std::size_t digits[8] = {};
  const std::size_t free = 8 - head.size();
  while (pairs.size() < count) {
    for (std::size_t i = 0; i < free; ++i) pair[head.size() + i] = alphabet[digits[i]];
    for (std::size_t i = 0; i < free && ++digits[i] == alphabet.size(); ++i) digits[i] = 0;
    const std::uint64_t solved = solve(step(from, block(pair.data())), to);
    if (!plain_block(solved)) continue;
    std::memcpy(&pair[8], &solved, sizeof solved);
    pairs.push_back(pair);
  }
  return pairs;
}

}  // namespace

std::vector<std::string> keys_sharing_one_hash(std::size_t count, std::string_view prefix) {
  check_the_hash();
  if (!prefix.empty() && (prefix.size() + 1) % 8 != 0) {
    throw std::invalid_argument("a prefix of keys sharing a hash fills whole blocks");
  }
  // A quoted key is four blocks and its closing quote: any first two blocks that reach one state,
  // followed by any last two that take it to another, make keys whose hashes are all alike. A
  // prefix, with the opening quote, comes before them in blocks of its own.
  const std::size_t quoted = prefix.empty() ? kQuoted : 1 + prefix.size() + 32 + 1;
  std::uint64_t start = kSeed ^ (quoted * kMul);
  std::string head = "\"";
  if (!prefix.empty()) {
    head += prefix;
    for (std::size_t i = 0; i < head.size(); i += 8) start = step(start, block(head.data() + i));
    head.clear();
  }
  std::size_t side = 1;
  while (side * side < count) ++side;
  const std::vector<std::string> firsts = block_pairs(side, start, 1, head);
  const std::vector<std::string> lasts = block_pairs(side, 1, 2, "");
  std::vector<std::string> keys;
  keys.reserve(count);
  for (std::size_t i = 0; keys.size() < count; ++i) {
    keys.push_back(std::string(prefix) + firsts[i % side].substr(head.size()) + lasts[i / side]);
  }
  const auto hash = [](const std::string& key) {
    std::string quoted(1, '"');
    quoted.append(key).push_back('"');
    return std::hash<std::string_view>{}(quoted);
  };
  if (!keys.empty() && hash(keys.front()) != hash(keys.back())) {
    throw std::runtime_error("keys made to share a hash do not");
  }
  return keys;
}

const std::vector<std::pair<std::string, std::string>>& short_keys_folding_alike() {
  static const std::vector<std::pair<std::string, std::string>> pairs = [] {
    const std::string alphabet = plain_alphabet();
    // Key number n of a length counts through the alphabet, its first character fastest.
    const auto key = [&](std::size_t length, std::size_t n) {
      std::string text(length, ' ');
      for (char& c : text) {
        c = alphabet[n % alphabet.size()];
        n /= alphabet.size();
      }
      return text;
    };
    std::vector<std::uint64_t> folded;  // folded hash, length, number
    char quoted[5] = {'"'};
    for (std::size_t length = 1, count = alphabet.size(); length <= 3;
         ++length, count *= alphabet.size()) {
      for (std::size_t n = 0; n < count; ++n) {
        for (std::size_t i = 0, left = n; i < length; ++i, left /= alphabet.size()) {
          quoted[1 + i] = alphabet[left % alphabet.size()];
        }
        quoted[1 + length] = '"';
        const std::size_t hash =
            std::hash<std::string_view>{}(std::string_view(quoted, length + 2));
        folded.push_back(std::uint64_t{static_cast<std::uint32_t>(hash ^ (hash >> 32))} << 32 |
                         length << 24 | n);
      }
    }
    std::sort(folded.begin(), folded.end());
    const auto key_of = [&](std::uint64_t entry) {
      return key(entry >> 24 & 0xff, entry & 0xffffff);
    };
    std::vector<std::pair<std::string, std::string>> found;
    for (std::size_t i = 0; i < folded.size(); ++i) {
      for (std::size_t j = i + 1; j < folded.size() && folded[j] >> 32 == folded[i] >> 32; ++j) {
        found.emplace_back(key_of(folded[i]), key_of(folded[j]));
        if (found.back().second < found.back().first) {
          std::swap(found.back().first, found.back().second);
        }
      }
    }
    std::sort(found.begin(), found.end());
    if (found.empty()) throw std::runtime_error("no short keys fold alike");
    return found;
  }();
  return pairs;
}

std::vector<std::string> keys_folding_alike(std::size_t groups, std::size_t size,
                                            std::size_t length) {
  check_the_hash();
  if (length < 15 || (length + 1) % 8 != 0) {
    throw std::invalid_argument("keys folding alike fill whole blocks, two at least");
  }
  const std::string alphabet = plain_alphabet();
  const std::uint64_t start = kSeed ^ ((length + 2) * kMul);
  std::vector<std::string> keys;
  keys.reserve(groups * size);
  std::string quoted(length + 1, ' ');  // the opening quote and the key
  quoted[0] = '"';
  std::uint64_t number = 0;  // counts through the keys' first characters: each key its own
  std::uint64_t high = 0;    // counts through the hashes tried: each key its own
  for (std::size_t group = 0; group < groups; ++group) {
    // Odd multiples of distinct numbers are distinct folds.
    const auto fold = static_cast<std::uint32_t>(0x9e3779b97f4a7c15ULL * (group + 1));
    for (std::size_t i = 0; i < size; ++i, ++number) {
      std::uint64_t left = number;
      for (std::size_t at = 1; at < length - 7; ++at, left /= alphabet.size()) {
        quoted[at] = alphabet[left % alphabet.size()];
      }
      std::uint64_t state = start;
      for (std::size_t at = 0; at + 8 < quoted.size(); at += 8) {
        state = step(state, block(quoted.data() + at));
      }
      std::uint64_t solved = 0;
      do {
        ++high;
        solved = solve(state, before_tail(high << 32 | ((high ^ fold) & 0xffffffff)));
      } while (!plain_block(solved));
      std::memcpy(&quoted[length - 7], &solved, sizeof solved);
      keys.push_back(quoted.substr(1));
    }
  }
  return keys;
}

}  // namespace support
