// Keys made to share one hash: distinct object keys whose written texts (quotes included) have the
// same std::hash<std::string_view>, as a client that knows the standard library's fixed seed can
// make them offline. The hash is MurmurHash64A over 8-byte blocks, and a block can be chosen to
// take any state to any other: each quoted key is two pairs of blocks, the first block of each
// pair counting through printable characters and the second solved to reach a fixed state (kept
// when all its bytes are characters a JSON string holds as they stand, about one try in 3,300), so
// that n pairs on each side make n * n keys.
//
// Deterministic: the same count gives the same keys. Thread-compatible (no shared state).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace support {

// `count` distinct keys of 31 printable ASCII characters (no quote or backslash) whose quoted
// texts hash alike under this library's std::hash; with a `prefix`, each is that prefix and 32
// such characters, the prefix printable too and 7 bytes longer than a multiple of 8, so that with
// the opening quote it fills whole blocks. Throws std::runtime_error when std::hash is not the
// function the keys are made for, and std::invalid_argument for a prefix of another length.
std::vector<std::string> keys_sharing_one_hash(std::size_t count, std::string_view prefix = {});

// Every pair of distinct keys of one to three printable ASCII characters (no quote or backslash)
// whose quoted texts have std::hash values that fold alike to 32 bits (the hash xor its high half),
// as a hash table that keeps 32 bits of a key's hash sees them: found by trying every such key, no
// knowledge of the hash needed. Each pair in the order of its keys; the pairs in the order of their
// first keys. Computed once.
const std::vector<std::pair<std::string, std::string>>& short_keys_folding_alike();

// `groups` groups of `size` distinct keys each, of `length` printable ASCII characters (no quote
// or backslash; 15, 23, 31...: seven more than a multiple of 8, so that with the opening quote the
// key fills whole blocks and the closing quote is its tail), a group's keys one after the other.
// The quoted texts of one group's keys have std::hash values that fold alike to 32 bits (the hash
// xor its high half), each group's to a fold of its own, and no two keys share a whole hash: made
// by solving each key's last block for a hash of its group's fold, about 3,300 tries a key (10 us).
// Throws as keys_sharing_one_hash does, and std::invalid_argument for a length it cannot make.
std::vector<std::string> keys_folding_alike(std::size_t groups, std::size_t size,
                                            std::size_t length);

}  // namespace support
