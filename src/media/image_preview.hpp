// The image-preview child protocol: one preview request on standard input, one JPEG preview on
// standard output. The mode limits its own CPU time, file size and descriptors.
//
// Runs before any async runtime exists. Not part of this build yet: run_stdio fails with a fixed
// error, which the entry turns into "Preview computation failed.".
#pragma once

namespace image_preview {

// Reads one request from standard input and writes its preview to standard output.
void run_stdio();

}  // namespace image_preview
