// Libraries opened on first use: what a missing library or function reports, one load shared by
// every caller, and a test's stand-in for a library that does not exist.
#include "core/shared_library.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "support/errors.hpp"

namespace {

constexpr const char* kAbsent = "libvelnor-absent.so.0";

// A one-function table from the C library, which every process has.
struct ProcessIds {
  explicit ProcessIds(const shared_library::Library& library) {
    VELNOR_SHARED_LIBRARY_RESOLVE(getpid);
  }
  VELNOR_SHARED_LIBRARY_MEMBER(getpid);
};

TEST(SharedLibrary, FailuresNameTheLibraryAndKeepTheLoadersReason) {
  struct Case {
    std::string library;
    std::string symbol;  // "" to open the library only
    std::string message;
    std::string reason;  // part of the cause
  };
  const std::vector<Case> cases = {
      {kAbsent, "", "libvelnor-absent.so.0 cannot be loaded", "cannot open shared object file"},
      {"libc.so.6", "velnor_absent_function", "libc.so.6 cannot be loaded",
       "undefined symbol: velnor_absent_function"},
  };
  for (const Case& c : cases) {
    auto load = [&] {
      const shared_library::Library library = shared_library::Library::open(c.library);
      if (!c.symbol.empty()) library.function_named<void (*)()>(c.symbol.c_str());
    };
    EXPECT_EQ(support::error_of(load), c.message) << c.library;
    EXPECT_NE(support::failure_chain(load).find(c.reason), std::string::npos) << c.library;
    EXPECT_THROW(load(), shared_library::LoadError) << c.library;
  }
}

TEST(SharedLibrary, TableIsLoadedOnceForEveryThread) {
  shared_library::Functions<ProcessIds> functions("libc.so.6");
  std::vector<const ProcessIds*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] { seen[i] = &functions.get(); });
  }
  for (std::thread& thread : threads) thread.join();
  for (const ProcessIds* table : seen) EXPECT_EQ(table, seen.front());
  EXPECT_EQ(seen.front()->getpid(), ::getpid());
}

TEST(SharedLibrary, StandInReplacesTheLibraryWhileItLives) {
  shared_library::Functions<ProcessIds> functions("libc.so.6");
  const ProcessIds* usual = &functions.get();
  {
    const shared_library::Substitution absent("libc.so.6", kAbsent);
    EXPECT_EQ(support::error_of([&] { functions.get(); }),
              "libvelnor-absent.so.0 cannot be loaded");
    // Another library's tables are not affected.
    shared_library::Functions<ProcessIds> other("libc.so.6.unrelated");
    EXPECT_EQ(support::error_of([&] { other.get(); }), "libc.so.6.unrelated cannot be loaded");
  }
  EXPECT_EQ(&functions.get(), usual);
}

}  // namespace
