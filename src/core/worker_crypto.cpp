#include "core/worker_crypto.hpp"

#include <errno.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <vector>

#include "core/codec.hpp"
#include "core/crypto.hpp"
#include "core/security.hpp"
#include "core/sqlite.hpp"

namespace worker_crypto {

namespace fs = std::filesystem;

struct Cipher::Key {
  std::array<std::uint8_t, crypto::kAesGcmKeySize> bytes{};

  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

namespace {

// Migrated values may be one byte longer than any envelope, so that an oversized envelope is
// reported by the opener ("encrypted content exceeds bound") rather than as a migration failure.
constexpr std::size_t kMaxMigratedBytes = kMaxEnvelopeChars + 1;

// Wipes a buffer that held key or plaintext bytes when it goes out of scope.
std::span<const std::uint8_t> bytes_of(std::string_view text) { return codec::as_bytes(text); }

// True when something exists at `path` (a link counts as itself); false when nothing does; any
// other failure to look is thrown.
bool exists_here(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) return true;
  if (errno == ENOENT) return false;
  throw errors::last_os_error();
}

// The key directory may be readable by others (a home directory often is) but nobody else may
// add, remove or rename files in it.
void check_key_directory(const fs::path& directory) {
  const struct stat info = security::link_status(directory);
  if (!S_ISDIR(info.st_mode) || (info.st_mode & 022) != 0 || info.st_uid != ::geteuid()) {
    throw errors::Error("content key directory must be private");
  }
}

// Puts a new private file holding `content` at `target` without ever replacing one. When another
// opener put its file there first, that file stands and this one is dropped.
void place_new_file(const fs::path& directory, const fs::path& target, std::string_view content,
                    std::string_view prefix) {
  try {
    security::write_private_file(directory, target, content, prefix, /*overwrite=*/false);
  } catch (...) {
    if (!exists_here(target)) throw;
    security::sync_directory(directory);
  }
}

void create_key(const fs::path& directory, const fs::path& key_file) {
  std::array<std::uint8_t, crypto::kAesGcmKeySize> bytes{};
  const wiping::Wipes wiped(bytes);
  try {
    crypto::random_fill(bytes);
  } catch (...) {
    throw errors::Error("key generation failed", std::current_exception());
  }
  place_new_file(directory, key_file,
                 std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                 ".content-key-");
}

void load_key(const fs::path& key_file, std::array<std::uint8_t, crypto::kAesGcmKeySize>& out) {
  security::File file = security::private_file(key_file);
  if (file.size() != out.size()) throw errors::Error("invalid content key size");
  std::string bytes = security::read_at_most(file, out.size() + 1);
  const wiping::Wipes wiped(bytes);
  if (bytes.size() != out.size()) throw errors::Error("invalid content key");
  std::copy(bytes.begin(), bytes.end(), out.begin());
}

void check_receipt(const fs::path& directory, const fs::path& receipt) {
  if (exists_here(receipt)) {
    security::File file = security::private_file(receipt);
    if (security::read_at_most(file, 64) != kReceiptText) {
      throw errors::Error("invalid content key receipt");
    }
    return;
  }
  place_new_file(directory, receipt, kReceiptText, ".content-receipt-");
}

// The accepted migration names, so that only fixed text ever reaches the SQL of a migration.
constexpr std::array<std::string_view, 3> kTables = {"claims", "events", "postgres_cache_outbox"};
constexpr std::array<std::string_view, 3> kKeyColumns = {"id", "job_id", "claim_id"};
constexpr std::array<std::string_view, 4> kValueColumns = {"result", "claim_json", "completion",
                                                           "event_json"};

template <std::size_t N>
std::optional<std::string_view> accepted(const std::array<std::string_view, N>& names,
                                         std::string_view name) {
  for (std::string_view known : names) {
    if (known == name) return known;
  }
  return std::nullopt;
}

}  // namespace

fs::path key_path(const fs::path& store) {
  fs::path path = store;
  return path.replace_extension("content.key");
}

fs::path receipt_path(const fs::path& store) {
  fs::path path = store;
  return path.replace_extension("content.initialized");
}

std::string associated_data(std::string_view label, std::string_view id) {
  std::string out;
  out.reserve(label.size() + 1 + id.size());
  out.append(label).append("/").append(id);
  return out;
}

Cipher Cipher::open(const fs::path& store) {
  const fs::path key_file = key_path(store);
  const fs::path receipt = receipt_path(store);
  const fs::path directory = key_file.parent_path();
  if (directory.empty()) throw errors::Error("content key parent required");
  check_key_directory(directory);

  if (!exists_here(key_file)) {
    // A receipt without its key means the key was lost: sealed rows can only be read again with
    // the original key, so never start over with a new one.
    if (exists_here(receipt)) {
      throw errors::Error(
          "worker content key is missing; restore the original key before restarting");
    }
    create_key(directory, key_file);
  }
  auto key = std::make_shared<Key>();
  load_key(key_file, key->bytes);
  check_receipt(directory, receipt);
  return Cipher(std::move(key));
}

std::string Cipher::seal_text(std::string_view associated_data, std::string_view plaintext) const {
  if (plaintext.size() > kMaxPlaintextBytes) {
    throw errors::Error("content exceeds encryption bound");
  }
  const std::size_t size = plaintext.size();
  std::vector<std::uint8_t> sealed(crypto::kAesGcmNonceSize + size + crypto::kAesGcmTagSize);
  const auto nonce = std::span(sealed).first<crypto::kAesGcmNonceSize>();
  const auto body = std::span(sealed).subspan(crypto::kAesGcmNonceSize, size);
  try {
    crypto::random_fill(nonce);
  } catch (...) {
    throw errors::Error("nonce generation failed", std::current_exception());
  }
  try {
    std::copy(plaintext.begin(), plaintext.end(), body.begin());
    const crypto::AesGcmTag tag =
        crypto::aes256_gcm_seal(key_->bytes, nonce, bytes_of(associated_data), body, body);
    std::copy(tag.begin(), tag.end(), sealed.end() - crypto::kAesGcmTagSize);
  } catch (...) {
    OPENSSL_cleanse(body.data(), body.size());
    throw errors::Error("content encryption failed", std::current_exception());
  }
  std::string envelope(kEnvelopeTag);
  envelope += codec::base64_encode(sealed);
  return envelope;
}

std::string Cipher::open_text(std::string_view associated_data, std::string_view envelope) const {
  if (envelope.size() > kMaxEnvelopeChars) throw errors::Error("encrypted content exceeds bound");
  // Plain values are never taken as a fallback: a sealed column holds sealed values only.
  if (!envelope.starts_with(kEnvelopeTag)) {
    throw errors::Error("unencrypted worker content rejected");
  }
  std::vector<std::uint8_t> sealed;
  try {
    sealed = codec::base64_decode(envelope.substr(kEnvelopeTag.size()));
  } catch (...) {
    throw errors::invalid_encrypted_content_encoding(std::current_exception());
  }
  if (sealed.size() < kMinSealedBytes) throw errors::Error("truncated encrypted content");

  const std::span<const std::uint8_t> all(sealed);
  const auto nonce = all.first<crypto::kAesGcmNonceSize>();
  const auto tag = all.last<crypto::kAesGcmTagSize>();
  const auto ciphertext = all.subspan(
      crypto::kAesGcmNonceSize, all.size() - crypto::kAesGcmNonceSize - crypto::kAesGcmTagSize);
  std::string plaintext(ciphertext.size(), '\0');
  const std::span<std::uint8_t> out(reinterpret_cast<std::uint8_t*>(plaintext.data()),
                                    plaintext.size());
  bool authentic = false;
  try {
    // On a mismatch the output is wiped before it is handed back.
    authentic = crypto::aes256_gcm_open(key_->bytes, nonce, bytes_of(associated_data), ciphertext,
                                        tag, out);
  } catch (...) {
    throw errors::Error("content authentication failed", std::current_exception());
  }
  if (!authentic) throw errors::Error("content authentication failed");
  return plaintext;
}

std::string Cipher::seal_uri(std::string_view uri) const {
  return seal_json(kMongoUriLabel, std::string(uri));
}

std::string Cipher::unseal_uri(std::string_view envelope) const {
  // A connection URI never fits inside its string object: handing it back moves its buffer and
  // leaves no copy of its password.
  std::string uri;
  unseal_json_into(kMongoUriLabel, envelope, uri);
  return uri;
}

bool migrate_column(sqlite::Database& db, const Cipher& cipher, std::string_view table,
                    std::string_view key_column, std::string_view value_column,
                    std::string_view label) {
  const auto t = accepted(kTables, table);
  const auto k = accepted(kKeyColumns, key_column);
  const auto v = accepted(kValueColumns, value_column);
  if (!t || !k || !v) throw errors::Error("unknown content migration");

  sqlite::Transaction transaction(db);
  // One row per step, so that a whole column is never held in memory, and a value above the bound
  // is never handed over at all.
  sqlite::Statement next = db.prepare(fmt::format(
      "SELECT rowid,{1},CASE WHEN length(CAST({2} AS BLOB))<={3} THEN {2} ELSE NULL END FROM {0} "
      "WHERE rowid>?1 AND {2} IS NOT NULL ORDER BY rowid LIMIT 1",
      *t, *k, *v, kMaxMigratedBytes));
  sqlite::Statement write = db.prepare(fmt::format("UPDATE {0} SET {1}=?1 WHERE rowid=?2", *t, *v));

  bool changed = false;
  std::int64_t last = 0;
  while (next.query(last)) {
    const auto rowid = next.column<std::int64_t>(0);
    const auto id = next.column<std::string>(1);
    const auto value = next.column<std::optional<std::string>>(2);
    next.reset();
    last = rowid;
    if (!value) throw errors::Error("persisted worker content exceeds migration bound");
    const std::string aad = associated_data(label, id);

    if (value->starts_with(kEnvelopeTag)) {
      // Proves the sealed value belongs to this row; nothing is written.
      const std::string plaintext = cipher.open_text(aad, *value);
      try {
        (void)json::parse(plaintext);
      } catch (...) {
        throw errors::invalid_decrypted_content();
      }
      continue;
    }

    if (value->size() > kMaxPlaintextBytes) {
      throw errors::Error("legacy worker content exceeds bound");
    }
    std::string compact;
    try {
      compact = json::compact(json::parse(*value));
    } catch (...) {
      throw errors::Error("legacy worker content is invalid");
    }
    write.run(cipher.seal_text(aad, compact), rowid);
    changed = true;
  }
  transaction.commit();
  return changed;
}

void compact_migration(sqlite::Database& db, bool compact) {
  if (!compact) return;
  db.exec("PRAGMA wal_checkpoint(TRUNCATE);VACUUM;PRAGMA wal_checkpoint(TRUNCATE);");
}

}  // namespace worker_crypto
