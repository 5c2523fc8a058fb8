/*
 * Checks the credential path, hashes the file behind it so that MongoConnection::shared_with
 * notices a changed credential, and derives the cipher key's path.
 */
#include "core/mongo_config.hpp"

#include "core/config.hpp"
#include "core/security.hpp"
#include "core/credential_text.hpp"

namespace metrics {

void MongoConfig::validate() const {
  if (!config::is_absolute_text(uri_file)) {
    throw errors::fixed_message("MongoDB credential path must be absolute");
  }
}

crypto::Sha256Digest MongoConfig::fingerprint() const {
  security::File file = security::private_file(uri_file);
  // The extra byte lets the size check below tell an oversized file from one of exactly 8192
  // bytes.
  const credential_text::Text bytes = credential_text::Text::read(file, kMaxCredentialBytes + 1);
  file.close();
  const crypto::Sha256Digest digest = crypto::sha256(bytes.view());
  if (bytes.view().empty() || bytes.view().size() > kMaxCredentialBytes) {
    throw errors::fixed_message("invalid MongoDB credential file");
  }
  return digest;
}

std::filesystem::path MongoConfig::storage_path() const {
  // /a/uri gives /a/storage, so credential files in one directory share a key path.
  return std::filesystem::path(uri_file).replace_filename("storage");
}

}  // namespace metrics
