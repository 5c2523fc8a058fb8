// Credentials for tests that look for copies of a decoded credential in freed memory: each is
// sent with one JSON escape ("\u00e9"), so that no request or reply text holds its decoded bytes,
// which a test builds only for the watch that looks for them (support::HeapWatch).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace support {

struct EscapedSecret {
  std::string head;
  std::string tail;

  // The JSON text of the credential between its quotes.
  std::string sent() const { return head + "\\u00e9" + tail; }
  // The credential as a decoder holds it.
  std::string decoded() const { return head + "\xc3\xa9" + tail; }
  // What a heap watch looks for (and what follows its first byte, see HeapWatch): the decoded
  // credential, or its first 256 bytes when it is longer (the escape comes early, so they are
  // never in a request either).
  std::string needle() const { return decoded().substr(0, 256); }
};

// One long enough for a buffer of its own (and for every growing buffer of a writer to have held
// it whole), one short enough to live inside its string object (15 bytes or less).
inline std::vector<EscapedSecret> escaped_secrets() {
  return {{"Escaped-Credential-", std::string(680, 'r') + "-long"}, {"sh", "rt7"}};
}

// `text` with each "$" replaced by `secret`.
inline std::string with_secret(std::string_view text, std::string_view secret) {
  std::string out;
  for (char c : text) {
    if (c == '$') {
      out += secret;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace support
