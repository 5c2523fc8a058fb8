// The content envelope: how a worker store keeps jobs, results, events and credentials at rest.
//
// A value is sealed as "vlenc1:" followed by the canonical base64 text of nonce || ciphertext ||
// tag: a fresh 12-byte random nonce, the AES-256-GCM encryption of the value's compact JSON, and
// the 16-byte tag. The associated data, given by the caller on both sides and never stored, binds a
// sealed value to the place it lives in (a fixed label, "/", the record's ids), so a value copied
// to another row or column does not open. Each store has its own 32-byte key file beside it
// ("<store>.content.key") and a receipt ("<store>.content.initialized") that keeps a store that
// lost its key from silently starting over with a new one.
//
// A Cipher is immutable after opening, cheap to copy (copies share the key) and may be used from
// any number of threads at once. migrate_column and compact_migration run on the caller's
// connection under the caller's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/wiping.hpp"

namespace sqlite {
class Database;
}

namespace worker_crypto {

// The text every sealed value begins with.
inline constexpr std::string_view kEnvelopeTag = "vlenc1:";
// Largest plaintext (compact JSON) that may be sealed: 48 MiB.
inline constexpr std::size_t kMaxPlaintextBytes = 50'331'648;
// Largest envelope text that is opened: exactly the sealed form of a 48 MiB plaintext.
inline constexpr std::size_t kMaxEnvelopeChars = 67'108'911;
// Nonce and tag around an empty ciphertext.
inline constexpr std::size_t kMinSealedBytes = 28;

// Associated-data labels of the uses this module serves itself. They are part of every stored
// envelope: changing one makes every value sealed with it unreadable.
inline constexpr std::string_view kMongoUriLabel = "mongo-uri";

// The exact content of a key receipt.
inline constexpr std::string_view kReceiptText = "velnor-content-key-v1\n";

// The key file and the receipt of the store at `store`: its extension replaced by "content.key"
// and "content.initialized".
std::filesystem::path key_path(const std::filesystem::path& store);
std::filesystem::path receipt_path(const std::filesystem::path& store);

// The associated data that binds a value to a record: `label`, "/", `id`.
std::string associated_data(std::string_view label, std::string_view id);

class Cipher {
 public:
  // Opens the key of the store at `store`, creating the key file and its receipt on a store's first
  // open. Refuses a store whose receipt exists without its key.
  static Cipher open(const std::filesystem::path& store);

  // Seals the compact JSON text of `value` with `associated_data`.
  template <class T>
  std::string seal_json(std::string_view associated_data, const T& value) const {
    const wiping::String plaintext = wiping::json_text(value);
    return seal_text(associated_data, plaintext);
  }

  // Opens an envelope sealed with `associated_data` and reads its plaintext into `record`, the
  // caller's own fresh object (a record read strictly, or boost::json::value); anything but
  // whitespace after the JSON is refused. What was opened is wiped, the record too when reading
  // fails; a read record's secrets are the caller's to wipe.
  template <class T>
  void unseal_json_into(std::string_view associated_data, std::string_view envelope,
                        T& record) const {
    std::string plaintext = open_text(associated_data, envelope);
    const wiping::Wipes wiped(plaintext);
    try {
      wiping::decode_into(plaintext, record);
    } catch (...) {
      // The reader's message may quote the decrypted content: it is not kept.
      throw errors::invalid_decrypted_content();
    }
  }

  // unseal_json_into, returning the record: for values that hold no credential, since the
  // returned record may be moved out of the one read.
  template <class T>
  T unseal_json(std::string_view associated_data, std::string_view envelope) const {
    T record{};
    unseal_json_into(associated_data, envelope, record);
    return record;
  }

  // Seals a JSON text that is already compact; the text is sealed as it is.
  std::string seal_text(std::string_view associated_data, std::string_view plaintext) const;

  // Opens an envelope and returns its plaintext bytes, checked in this order: the length bound, the
  // tag, the base64 text, the minimum length, the authentication.
  std::string open_text(std::string_view associated_data, std::string_view envelope) const;

  // A connection URI, sealed as a JSON string under the fixed URI label.
  std::string seal_uri(std::string_view uri) const;
  std::string unseal_uri(std::string_view envelope) const;

 private:
  struct Key;
  explicit Cipher(std::shared_ptr<const Key> key) : key_(std::move(key)) {}

  std::shared_ptr<const Key> key_;
};

// Seals every plain value of `value_column` in `table`, proving on the way that every value already
// sealed opens with its row's associated data (`label`, "/", the `key_column` value). All or
// nothing, in one transaction. Only the store tables and columns that hold sealed values are
// accepted as names. Returns whether any row changed.
bool migrate_column(sqlite::Database& db, const Cipher& cipher, std::string_view table,
                    std::string_view key_column, std::string_view value_column,
                    std::string_view label);

// When `compact` is set, checkpoints the write-ahead log and rewrites the database file, so that
// plain values the migration replaced leave no copy behind in free pages or the log.
void compact_migration(sqlite::Database& db, bool compact);

}  // namespace worker_crypto
