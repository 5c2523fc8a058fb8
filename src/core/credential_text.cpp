#include "core/credential_text.hpp"

#include <errno.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include "core/errors.hpp"

namespace credential_text {

Text::Text(std::string&& text) {
  // A std::string cannot hand over its buffer, so its bytes move into a buffer of our own and the
  // string's are wiped here.
  data_.assign(text.begin(), text.end());
  size_ = text.size();
  OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

Text::~Text() {
  if (!data_.empty()) OPENSSL_cleanse(data_.data(), data_.size());
}

Text Text::read(const security::File& file, std::size_t limit) {
  Text out;
  out.data_.resize(limit);
  while (out.size_ < limit) {
    const ssize_t got = ::read(file.fd(), out.data_.data() + out.size_, limit - out.size_);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw errors::last_os_error();
    }
    if (got == 0) break;
    out.size_ += static_cast<std::size_t>(got);
  }
  return out;
}

}  // namespace credential_text
