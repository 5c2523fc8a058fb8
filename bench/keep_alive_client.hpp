// One benchmark client's keep-alive connection to a server on the loopback interface, opened again
// when the server closed it. Header-only: every file in bench/ that ends in .cpp is a program.
//
// A KeepAliveClient is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "support/http_client.hpp"

namespace bench {

class KeepAliveClient {
 public:
  explicit KeepAliveClient(std::uint16_t port) : port_(port) {}

  // Sends one request and reads its answer; a connection the server had closed meanwhile is
  // opened again once.
  support::HttpAnswer exchange(std::string_view request) {
    for (int attempt = 0;; ++attempt) {
      try {
        if (!connection_) connection_ = std::make_unique<support::HttpConnection>(port_);
        connection_->send(request);
        support::HttpAnswer answer = connection_->read_answer();
        const std::optional<std::string> close = answer.header("connection");
        if (close && *close == "close") connection_.reset();
        return answer;
      } catch (const std::runtime_error&) {
        connection_.reset();
        if (attempt > 0) throw;
      }
    }
  }

  // POSTs `body` as JSON with the bearer token.
  support::HttpAnswer post(std::string_view target, const std::string& token,
                           const std::string& body) {
    const support::HttpFields fields{support::bearer(token), {"Content-Type", "application/json"}};
    return exchange(support::request_text("POST", target, fields, body));
  }

 private:
  std::uint16_t port_;
  std::unique_ptr<support::HttpConnection> connection_;
};

}  // namespace bench
