// A scripted HTTP server on 127.0.0.1 for client tests, over plain TCP or TLS.
//
// The server runs on a thread of its own and serves one connection at a time: it reads the
// request head and, unless told to answer first, the body announced by Content-Length; records
// them; then sends what the test's reply function scripted and closes the connection, the close
// travelling with the answer's last bytes (so a client sees it as soon as it has read the answer,
// as if the answer had said "Connection: close"). What the client sends after that close is read
// and dropped beside the next connections until the client closes too or has been silent for 2 s,
// so a client that keeps a connection for reuse holds up no other. A silent reply holds the
// connection open without a word until the server is destroyed. With keep_alive the server goes on
// reading requests on the same connection after each answer until the client closes it, a reply
// asks to close, or it has been idle for idle_close; meanwhile the next connection waits.
//
// requests() may be called from any thread; everything else belongs to the test's thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace support {

struct ReceivedRequest {
  std::string head;  // request line and headers, up to the empty line
  std::string body;
};

struct ScriptedReply {
  std::vector<std::string> pieces{};  // raw bytes, sent in order
  std::chrono::milliseconds pause{};  // before each piece after the first
  bool silent = false;                // send nothing and keep the connection open
  bool hold_after = false;            // keep the connection open (not reading) after the pieces
  bool close = false;                 // keep_alive: close the connection after this reply
};

struct ServerOptions {
  // PEM certificate chain and key: the server speaks TLS.
  std::optional<std::filesystem::path> certificate;
  std::optional<std::filesystem::path> key;
  // Reply after the head, before reading any body.
  bool answer_before_body = false;
  // The port to listen on (0: any free one), for a server that takes over another's port.
  std::uint16_t port = 0;
  // Serve further requests on a connection after an answer (HTTP keep-alive).
  bool keep_alive = false;
  // keep_alive: close a connection that has sent nothing this long after an answer.
  std::optional<std::chrono::milliseconds> idle_close;
};

class LoopbackServer {
 public:
  using Reply = std::function<ScriptedReply(const ReceivedRequest&)>;

  explicit LoopbackServer(Reply reply, ServerOptions options = {});
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;
  ~LoopbackServer();

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>" or "https://..." followed by `path`.
  std::string url(std::string_view path) const;
  // What the server has received so far.
  std::vector<ReceivedRequest> requests() const;
  // Connections accepted so far.
  std::size_t connections() const;
  // Connections the server closed after idle_close.
  std::size_t closed_idle() const;

  // A complete answer with a Content-Length body.
  static ScriptedReply answer(int status, std::string_view body,
                              std::vector<std::string> extra_headers = {});

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A throwaway PKI made with the openssl command: a CA, a server certificate it signs for
// localhost and 127.0.0.1, one it signs for another host only, and a certificate for localhost
// signed by a second CA that no client trusts.
struct TestPki {
  explicit TestPki(const std::filesystem::path& directory);

  std::filesystem::path ca_certificate;
  std::filesystem::path server_certificate;      // localhost, 127.0.0.1
  std::filesystem::path other_host_certificate;  // other.example only
  std::filesystem::path unknown_ca_certificate;  // localhost, 127.0.0.1, unknown issuer
  std::filesystem::path server_key;              // the key of all three
};

}  // namespace support
