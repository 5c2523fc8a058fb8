// The one way a media tool (ffmpeg, ffprobe, nvidia-smi) is run: verified again, started by
// absolute path with a fixed short environment, confined before it executes (file-creation mask,
// CPU time, file size, open files), in a process group of its own, its output capped, the file it
// writes watched, the whole run bounded by a wall-clock limit, and the group killed whenever the
// run fails or its caller abandons it.
//
// Includes core, protocol and desktop (through media_tool). Each run is
// self-contained: any number may run at once from any executor; callers decide how many.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "media/gpu.hpp"
#include "media/media_tool.hpp"

namespace media_video {

// Runs `tool` once with `args` in `cwd` and answers its whole standard output. The child gets at
// most `cpu_seconds` of CPU (the hard limit one more), may write files of at most
// `file_size_bytes`, and may print at most `output_bytes`; the run lasts at most
// `timeout_seconds`. The last argument is watched as the output file when it is an absolute path
// below `cwd`. An NVIDIA-by-UUID `gpu` is made the child's only visible CUDA device.
//
// Throws the error of verify_attested (nothing started); "cannot start fixed media tool" over the
// OS error; "media tool output exceeded limit"; "media output exceeded resource limit" (the watched
// file is larger than allowed or not a regular file); "media tool exited with {status}"; "media
// tool timed out"; or an I/O error. Every failure, and a cancellation, kills the process group.
boost::asio::awaitable<std::string> run_tool(
    MediaTool tool, std::vector<std::string> args, std::filesystem::path cwd,
    std::uint64_t timeout_seconds, std::uint64_t cpu_seconds, std::uint64_t file_size_bytes,
    std::uint64_t output_bytes, std::optional<gpu::Backend> gpu);

// run_tool without a GPU back-end.
boost::asio::awaitable<std::string> run_fixed_tool(MediaTool tool, std::vector<std::string> args,
                                                   std::filesystem::path cwd,
                                                   std::uint64_t timeout_seconds,
                                                   std::uint64_t cpu_seconds,
                                                   std::uint64_t file_size_bytes,
                                                   std::uint64_t output_bytes);

// The child's environment: PATH, LANG, MALLOC_ARENA_MAX, OMP_NUM_THREADS, OPENBLAS_NUM_THREADS,
// VECLIB_MAXIMUM_THREADS, and CUDA_VISIBLE_DEVICES for an NVIDIA-by-UUID back-end only.
std::vector<std::string> tool_environment(const std::optional<gpu::Backend>& gpu);

// The file a run watches: the last argument when it is an absolute path below `cwd`.
std::optional<std::filesystem::path> watched_output(const std::vector<std::string>& args,
                                                    const std::filesystem::path& cwd);

}  // namespace media_video
