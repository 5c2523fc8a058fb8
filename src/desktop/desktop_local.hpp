// The short modes the desktop application starts, and the pieces of the bundled desktop worker
// that belong to the desktop side: preparing and cleaning the private storage of a bundled worker,
// the local protocol (one sha256 or text_stats request on standard input, one answer line on
// standard output), the admission of the bundled worker's job kinds, and the tie between the
// bundled worker's life and the pipe on its standard input.
//
// The modes run before any async runtime exists, on the process's only thread. validate_job and
// text_stats are pure. parent_lifetime starts one detached thread, the only reader of standard
// input from then on; its ParentLifetime may be awaited by one task at a time.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace desktop_local {

// A local request: an operation and exactly one of its two inputs.
struct LocalRequest {
  std::string operation;
  std::optional<std::string> text;
  std::optional<std::string> base64;
};
BOOST_DESCRIBE_STRUCT(LocalRequest, (), (operation, text, base64))

// The payload of the bundled worker's text jobs.
struct TextPayload {
  std::string text;
};
BOOST_DESCRIBE_STRUCT(TextPayload, (), (text))

// Longest request: the longest base64 input plus 128 bytes.
inline constexpr std::size_t kMaxRequestBytes = 44739372;

// Creates (0700) or checks the bundled worker's private storage directory `directory`, an
// absolute path whose every ancestor is a real directory. An existing directory is never changed.
void prepare_storage(const std::filesystem::path& directory);

// Checks the storage directory as prepare_storage does and, under the worker database's lock,
// removes the worker's token and journal files when every present one is a private file.
void cleanup_storage(const std::filesystem::path& directory);

// Reads one request from standard input and writes its answer line to standard output.
void run_stdio();

// The answer to the request text `input`, or the first refused check.
boost::json::object execute(std::string_view input);

// {"bytes", "characters", "words", "lines"} of `text`.
boost::json::object text_stats(std::string_view text);

// Admits a job of `kind` with `payload` for the bundled worker, or throws why not.
void validate_job(std::string_view kind, const boost::json::value& payload);

// The one-shot notice that the parent of a bundled worker has gone: a read of one byte from
// standard input has returned (the parent closed the pipe, wrote to it, or the read failed).
class ParentLifetime {
 public:
  struct State;
  explicit ParentLifetime(std::shared_ptr<State> state) : state_(std::move(state)) {}

  // Completes once the parent has gone (at once when it already has). Cancellable; a notice that
  // arrives meanwhile is kept for the next call.
  boost::asio::awaitable<void> gone() const;
  // True once the parent has gone.
  bool ended() const;

 private:
  std::shared_ptr<State> state_;
};

// Starts watching standard input, which must be a pipe or a socket ("parent lifetime pipe
// required"); fails with the system's error when the watching thread cannot start.
ParentLifetime parent_lifetime();

}  // namespace desktop_local
