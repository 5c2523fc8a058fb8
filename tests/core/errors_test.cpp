/*
 * Pins the texts that the error helpers give. Causes are joined with ": " from the outermost
 * context inwards, while what() on the caught error holds the outermost message alone. The OS code
 * stays findable through both layers of context, and a ready-made error takes an optional cause.
 */
#include "core/errors.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace {

TEST(Errors, ChainJoinsCausesOutermostFirst) {
  try {
    errors::with_context("read configuration", [] {
      errors::with_context("open private file", [] { throw errors::OsError(ENOENT); });
    });
    FAIL();
  } catch (const errors::Error& e) {
    EXPECT_STREQ(e.what(), "read configuration");
    EXPECT_EQ(errors::full_chain(e), "read configuration: open private file: No such file or directory");
    EXPECT_TRUE(errors::has_os_code(std::current_exception(), ENOENT));
    EXPECT_FALSE(errors::has_os_code(std::current_exception(), EACCES));
  }
}

TEST(Errors, ConstructorsCarryFixedMessages) {
  EXPECT_EQ(errors::full_chain(errors::database_already_owned()),
            "database is already owned by another runtime");
  // On Linux EWOULDBLOCK has the same value as EAGAIN, hence "Resource temporarily unavailable" as
  // its text.
  auto cause = std::make_exception_ptr(errors::OsError(EWOULDBLOCK));
  EXPECT_EQ(errors::full_chain(errors::database_already_owned(cause)),
            "database is already owned by another runtime: Resource temporarily unavailable");
  EXPECT_EQ(errors::full_chain(errors::cpu_media_renderer_unavailable()),
            "CPU media renderer unavailable");
  EXPECT_EQ(errors::full_chain(errors::fixed_message("media tool timed out")), "media tool timed out");
}

}  // namespace
