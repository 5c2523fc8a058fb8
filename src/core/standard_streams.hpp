// The process's standard input, output and error as the one-shot modes use them: a bounded read of
// the whole input, a complete flushed write of an answer, a best-effort diagnostic line. They use
// the process-wide streams, so callers keep to one thread (the modes run on their main thread).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace standard_streams {

// Reads standard input to its end, but never more than `most` bytes; throws errors::OsError.
std::string read_input(std::size_t most);

// Writes `text` to standard output and flushes it; throws errors::Error ("write standard output")
// over the errors::OsError when it cannot be written completely.
void write_output(std::string_view text);

// Writes `text` and a line break to standard error and flushes it; a failure is dropped (there is
// nowhere left to report it).
void write_error_line(std::string_view text) noexcept;

}  // namespace standard_streams
