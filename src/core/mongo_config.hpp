// Namespace `metrics`, the name the metrics and storage code know these types by; the module lives
// in core beside the MongoDB client that both of them use.
//
// The `mongodb` table of worker.toml: where the storage role finds the file holding its MongoDB
// connection string, and the connection slot that keeps one shared client per credential.
//
// The entry is decoded and checked on every node but used only on the designated storage node.
// The credential file itself is checked where it is read, not here.
//
// Besides its one key a record carries a connection slot (see core/mongo_connection.hpp).
// Every record that is built or decoded gets a fresh, empty slot; copies of a record share it, so
// a configuration snapshot handed to many tasks shares one client. The key is a plain value: any
// thread may read a record it owns or shares read-only; the slot has its own lock.
#pragma once

#include <filesystem>
#include <memory>

#include "core/crypto.hpp"
#include "core/json.hpp"

namespace metrics {

struct ConnectionSlot;

// A new, empty connection slot.
std::shared_ptr<ConnectionSlot> new_connection_slot();

// Largest credential file, in bytes.
inline constexpr std::size_t kMaxCredentialBytes = 8192;

struct MongoConfig {
  // The credential file: a private file holding the connection string, plain or sealed.
  std::filesystem::path uri_file;
  // The shared connection of this record and its copies; never read from the file.
  std::shared_ptr<ConnectionSlot> slot = new_connection_slot();

  // Throws "MongoDB credential path must be absolute" unless `uri_file` is non-empty and begins
  // with "/".
  void validate() const;

  // The SHA-256 digest of the credential file's bytes exactly as stored. Blocks on the file.
  // Throws the private-file and read errors as they are, and "invalid MongoDB credential file"
  // for an empty file or one over 8192 bytes.
  crypto::Sha256Digest fingerprint() const;

  // Where the storage cipher keeps its key: `uri_file` with its file name replaced by "storage".
  std::filesystem::path storage_path() const;

  // The storage cipher: Cipher::open(storage_path()), which creates the key beside the credential
  // file on first use. Cipher is the worker store's content envelope; it is a parameter so that
  // this layer needs no worker header.
  template <class Cipher>
  Cipher cipher() const {
    return Cipher::open(storage_path());
  }
};
BOOST_DESCRIBE_STRUCT(MongoConfig, (), (uri_file))

}  // namespace metrics
