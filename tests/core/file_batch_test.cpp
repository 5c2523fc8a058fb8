/*
 * Feeds bytes into a small write batch and compares the file behind its descriptor with what
 * should have been written so far. receive() copies into room() and reports the count through
 * add(), which writes when the batch is full; flush() writes the rest.
 */
#include "core/file_batch.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "core/runtime.hpp"
#include "core/security.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace asio = boost::asio;

std::string contents(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Receives `text` into the batch in pieces of at most `piece` bytes.
asio::awaitable<void> receive(file_batch::Batch& batch, std::string_view text, std::size_t piece) {
  while (!text.empty()) {
    // Asked for anew on each turn, as add() may have emptied the batch. With a batch of 8 and
    // pieces of 3 the counts go 3, 3, 2.
    const std::span<char> room = batch.room();
    const std::size_t count = std::min({piece, room.size(), text.size()});
    std::memcpy(room.data(), text.data(), count);
    text.remove_prefix(count);
    co_await batch.add(count);
  }
}

TEST(FileBatch, WritesFullBatchesAndTheRestOnFlushInOrder) {
  support::TempDir dir;
  runtime::Runtime rt;
  security::TemporaryFile file = security::create_temporary(dir.path(), ".batch-");
  file_batch::Batch batch(file.file.fd(), 8);
  const std::string text = "abcdefghijklmnopqrstu";  // two full batches and 5 bytes

  rt.block_on(receive(batch, text, 3));
  EXPECT_EQ(contents(file.path), text.substr(0, 16));
  // 21 bytes less two batches of 8 leave 5 gathered, so 3 are free.
  EXPECT_EQ(batch.room().size(), 3u);
  rt.block_on(batch.flush());
  EXPECT_EQ(contents(file.path), text);
  EXPECT_EQ(batch.room().size(), 8u);
  rt.block_on(batch.flush());  // nothing gathered: nothing written
  EXPECT_EQ(contents(file.path), text);
}

TEST(FileBatch, AFailedWriteIsReportedAndDropsTheBatch) {
  support::TempDir dir;
  runtime::Runtime rt;
  const std::filesystem::path path = dir.file("read-only");
  std::ofstream(path) << "kept";
  const security::File file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(file);
  file_batch::Batch batch(file.fd(), 4);

  // Two bytes do not fill the batch of 4, so the write is first tried by flush() inside the try
  // below.
  rt.block_on(receive(batch, "xy", 2));
  try {
    rt.block_on(batch.flush());
    FAIL() << "a write to a read-only descriptor passed";
  } catch (const errors::OsError& error) {
    EXPECT_EQ(error.code(), EBADF);
  }
  EXPECT_EQ(batch.room().size(), 4u);
  // The failed bytes are gone: nothing is left to write, so this does not throw again.
  rt.block_on(batch.flush());
  EXPECT_EQ(contents(path), "kept");
}

}  // namespace
