#include "core/security.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/url/url.hpp>
#include <cerrno>
#include <fstream>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "core/wiping.hpp"
#include "support/errors.hpp"
#include "support/files.hpp"
#include "support/heap_watch.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kForeignUid = 65534;

using support::write_file;

using support::read_file;

mode_t mode_of(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0);
  return status.st_mode & 07777;
}

// Runs fn and gives the full chain of what it threw, or "" when it returned.
template <class F>
std::exception_ptr thrown_by(F&& fn) {
  try {
    fn();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

const std::string kTokenMessage = "token must have 32..512 printable non-space characters";

// --- Tokens ---

struct TokenCase {
  const char* name;
  std::string content;
  std::optional<std::string> token;  // expected token, or nullopt for a refusal
  std::string error = kTokenMessage;
};

TEST(SecurityToken, AcceptsOnlyPrintableTokensOfBoundedLength) {
  const std::string t32(32, 'a');
  const std::string t512(512, 'Z');
  const std::string padded_512 = std::string(1792, ' ') + t512 + std::string(1792, '\n');
  ASSERT_EQ(padded_512.size(), 4096u);
  const std::string all_printable = "!~" + t32 + "\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}";
  const TokenCase cases[] = {
      {"32 characters", t32, t32},
      {"31 characters", std::string(31, 'a'), std::nullopt},
      {"512 characters", t512, t512},
      {"513 characters", std::string(513, 'a'), std::nullopt},
      {"4096-byte file with padding", padded_512, t512},
      {"4097-byte file", padded_512 + " ", std::nullopt, "token file too large"},
      {"surrounding new lines", "\n" + t32 + "\r\n", t32},
      {"surrounding tabs and spaces", "\t  " + t32 + " \t", t32},
      {"unicode white space around", "\xE3\x80\x80" + t32 + "\xC2\xA0", t32},
      {"every character from 0x21 to 0x7E", all_printable, all_printable},
      {"space inside", t32.substr(0, 16) + " " + t32.substr(16), std::nullopt},
      {"tab inside", t32.substr(0, 16) + "\t" + t32.substr(16), std::nullopt},
      {"control byte inside", t32.substr(0, 16) + "\x01" + t32.substr(16), std::nullopt},
      {"DEL inside", t32 + "\x7F" + t32, std::nullopt},
      {"non-ASCII letter inside", t32 + "\xC3\xA9" + t32, std::nullopt},
      {"invalid UTF-8", t32 + "\xFF", std::nullopt, "stream did not contain valid UTF-8"},
      {"empty file", "", std::nullopt},
      {"only white space", "\n\n  \n", std::nullopt},
  };
  support::TempDir dir;
  for (const TokenCase& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir.file("token");
    write_file(path, c.content);
    if (c.token) {
      EXPECT_EQ(security::read_token(path), *c.token);
    } else {
      EXPECT_EQ(support::failure_chain([&] { security::read_token(path); }), c.error);
    }
  }
}

TEST(SecurityToken, PrivateFileErrorsPassThrough) {
  support::TempDir dir;
  const fs::path path = dir.file("token");
  write_file(path, std::string(40, 'x'), 0640);
  EXPECT_EQ(support::failure_chain([&] { security::read_token(path); }),
            "private file must belong to service account, have one link and mode 600");
  EXPECT_EQ(support::failure_chain([&] { security::read_token(dir.file("missing")); }),
            "open private file: No such file or directory");
}

// --- Private files ---

TEST(SecurityPrivateFile, AcceptsOwnerOnlyModes) {
  support::TempDir dir;
  for (mode_t mode : {0600, 0400, 0700, 0200}) {
    SCOPED_TRACE(mode);
    const fs::path path = dir.file("secret");
    write_file(path, "content", mode);
    security::File file = security::private_file(path);
    EXPECT_TRUE(file);
    EXPECT_EQ(file.size(), 7u);
    EXPECT_EQ(fcntl(file.fd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    EXPECT_EQ(fcntl(file.fd(), F_GETFL) & O_ACCMODE, O_RDONLY);
    ::unlink(path.c_str());
  }
}

TEST(SecurityPrivateFile, RefusesWhatIsNotPrivate) {
  const std::string kNotPrivate =
      "private file must belong to service account, have one link and mode 600";
  support::TempDir dir;
  const fs::path path = dir.file("secret");

  for (mode_t mode : {0640, 0604, 0660, 0644, 0601}) {
    SCOPED_TRACE(mode);
    write_file(path, "content", mode);
    EXPECT_EQ(support::failure_chain([&] { security::private_file(path); }), kNotPrivate);
  }

  write_file(path, "content");
  ASSERT_EQ(::link(path.c_str(), dir.file("second-link").c_str()), 0);
  EXPECT_EQ(support::failure_chain([&] { security::private_file(path); }), kNotPrivate);
  ::unlink(dir.file("second-link").c_str());
  EXPECT_NO_THROW(security::private_file(path));

  ASSERT_EQ(::symlink(path.c_str(), dir.file("link").c_str()), 0);
  const auto link_error = thrown_by([&] { security::private_file(dir.file("link")); });
  EXPECT_EQ(errors::full_chain(link_error), "open private file: Too many levels of symbolic links");
  EXPECT_TRUE(errors::has_os_code(link_error, ELOOP));

  EXPECT_EQ(support::failure_chain([&] { security::private_file(dir.path()); }),
            "private file must be regular");
  // A FIFO would block an ordinary open until a writer appears.
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  EXPECT_EQ(support::failure_chain([&] { security::private_file(dir.file("fifo")); }),
            "private file must be regular");
}

TEST(SecurityPrivateFile, RefusesAnotherOwner) {
  support::TempDir dir;
  const fs::path path = dir.file("secret");
  write_file(path, "content");
  if (::chown(path.c_str(), kForeignUid, kForeignUid) != 0) {
    GTEST_SKIP() << "changing a file's owner needs root";
  }
  EXPECT_EQ(support::failure_chain([&] { security::private_file(path); }),
            "private file must belong to service account, have one link and mode 600");
}

// --- Database lock ---

TEST(SecurityDatabaseLock, SecondLockInTheSameProcessFails) {
  support::TempDir dir;
  const fs::path database = dir.file("worker.sqlite3");
  std::optional<security::File> first = security::database_lock(database);
  EXPECT_TRUE(fs::exists(dir.file("worker.sqlite3.lock")));
  EXPECT_EQ(mode_of(dir.file("worker.sqlite3.lock")), 0600u);
  EXPECT_FALSE(fs::exists(database));

  const auto second = thrown_by([&] { security::database_lock(database); });
  ASSERT_TRUE(second);
  EXPECT_EQ(errors::full_chain(second), "database is already owned by another runtime");

  first.reset();  // closing the file releases the lock; the file stays
  EXPECT_NO_THROW(security::database_lock(database));
  EXPECT_TRUE(fs::exists(dir.file("worker.sqlite3.lock")));
}

TEST(SecurityDatabaseLock, RefusesUnsafeLockFiles) {
  support::TempDir dir;
  write_file(dir.file("a.sqlite3.lock"), "", 0644);
  EXPECT_EQ(support::failure_chain([&] { security::database_lock(dir.file("a.sqlite3")); }),
            "database lock must be private and owned by runtime account");

  write_file(dir.file("target"), "");
  ASSERT_EQ(::symlink(dir.file("target").c_str(), dir.file("b.sqlite3.lock").c_str()), 0);
  const auto link_error = thrown_by([&] { security::database_lock(dir.file("b.sqlite3")); });
  EXPECT_TRUE(errors::has_os_code(link_error, ELOOP));

  ASSERT_EQ(::mkfifo(dir.file("c.sqlite3.lock").c_str(), 0600), 0);
  EXPECT_EQ(support::failure_chain([&] { security::database_lock(dir.file("c.sqlite3")); }),
            "database lock must be regular file");

  write_file(dir.file("d.sqlite3.lock"), "");
  if (::chown(dir.file("d.sqlite3.lock").c_str(), kForeignUid, kForeignUid) == 0) {
    EXPECT_EQ(support::failure_chain([&] { security::database_lock(dir.file("d.sqlite3")); }),
              "database lock must be private and owned by runtime account");
  }
}

// --- Replacing files ---

security::TemporaryFile temporary_with(const fs::path& dir, std::string_view content) {
  security::TemporaryFile temporary = security::create_temporary(dir, ".tmp-");
  security::write_all(temporary.file, content);
  return temporary;
}

TEST(SecurityPersist, ReplacesTheTargetWhole) {
  support::TempDir dir;
  const fs::path target = dir.file("state.json");
  write_file(target, "old content that is longer than the new one", 0644);

  security::TemporaryFile temporary = temporary_with(dir.path(), "new");
  EXPECT_EQ(temporary.path.parent_path(), dir.path());
  EXPECT_EQ(temporary.path.filename().string().substr(0, 5), ".tmp-");
  EXPECT_EQ(temporary.path.filename().string().size(), 11u);
  EXPECT_EQ(mode_of(temporary.path), 0600u);
  const fs::path temporary_path = temporary.path;

  security::persist_private(std::move(temporary), target, true);
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_FALSE(fs::exists(temporary_path));
  EXPECT_NO_THROW(security::private_file(target));
  EXPECT_NO_THROW(security::sync_directory(dir.path()));
}

TEST(SecurityPersist, WithoutOverwriteKeepsAnExistingTarget) {
  support::TempDir dir;
  const fs::path target = dir.file("content.key");

  security::persist_private(temporary_with(dir.path(), "first"), target, false);
  EXPECT_EQ(read_file(target), "first");

  security::TemporaryFile second = temporary_with(dir.path(), "second");
  const fs::path second_path = second.path;
  const auto error =
      thrown_by([&] { security::persist_private(std::move(second), target, false); });
  EXPECT_TRUE(errors::has_os_code(error, EEXIST));
  EXPECT_EQ(read_file(target), "first");
  EXPECT_FALSE(fs::exists(second_path));
}

TEST(SecurityPersist, FailedRenameRemovesTheTemporaryFile) {
  support::TempDir dir;
  for (bool overwrite : {true, false}) {
    security::TemporaryFile temporary = temporary_with(dir.path(), "x");
    const fs::path path = temporary.path;
    const auto error = thrown_by([&] {
      security::persist_private(std::move(temporary), dir.file("missing/target"), overwrite);
    });
    EXPECT_TRUE(errors::has_os_code(error, ENOENT));
    EXPECT_FALSE(fs::exists(path));
  }
}

TEST(SecurityPersist, WritePrivateFileLeavesOnlyTheTarget) {
  support::TempDir dir;
  const fs::path target = dir.file("record.json");
  write_file(target, "old", 0644);
  security::write_private_file(dir.path(), target, "new", ".record-", /*overwrite=*/true);
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(mode_of(target), 0600u);

  const auto error = thrown_by([&] {
    security::write_private_file(dir.path(), target, "newer", ".record-", /*overwrite=*/false);
  });
  EXPECT_TRUE(errors::has_os_code(error, EEXIST));
  EXPECT_EQ(read_file(target), "new");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"record.json"});
}

TEST(SecuritySyncDirectory, ReportsAMissingDirectory) {
  support::TempDir dir;
  EXPECT_TRUE(errors::has_os_code(thrown_by([&] { security::sync_directory(dir.file("missing")); }),
                                  ENOENT));
}

// --- Private directories ---

TEST(SecurityPrivateDirectory, CreatesAndChecks) {
  support::TempDir dir;
  const security::DirectoryRefusals refusals{"store must be a real directory",
                                             "store must be private"};
  const fs::path store = dir.file("store");
  security::make_private_directory(store, refusals);
  EXPECT_EQ(mode_of(store), 0700u);
  EXPECT_NO_THROW(security::make_private_directory(store, refusals));  // existing one is kept

  ASSERT_EQ(::chmod(store.c_str(), 0750), 0);
  EXPECT_EQ(support::failure_chain([&] { security::make_private_directory(store, refusals); }),
            "store must be private");

  ASSERT_EQ(::mkdir(dir.file("real").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(dir.file("real").c_str(), dir.file("link").c_str()), 0);
  EXPECT_EQ(
      support::failure_chain([&] { security::make_private_directory(dir.file("link"), refusals); }),
      "store must be a real directory");
  write_file(dir.file("file"), "");
  EXPECT_EQ(support::failure_chain(
                [&] { security::check_private_directory(dir.file("file"), refusals); }),
            "store must be a real directory");

  EXPECT_TRUE(errors::has_os_code(
      thrown_by([&] { security::make_private_directory(dir.file("no/parent")); }), ENOENT));

  const fs::path foreign = dir.file("foreign");
  security::make_private_directory(foreign);
  if (::chown(foreign.c_str(), kForeignUid, kForeignUid) == 0) {
    EXPECT_EQ(support::failure_chain([&] { security::check_private_directory(foreign, refusals); }),
              "store must be private");
  }
}

// --- Bounded reads ---

TEST(SecurityRead, ReadsAtMostTheLimit) {
  support::TempDir dir;
  write_file(dir.file("data"), std::string(100000, 'q'));
  security::File file = security::private_file(dir.file("data"));
  EXPECT_EQ(security::read_at_most(file, 70000).size(), 70000u);
  EXPECT_EQ(security::read_at_most(file, 70000).size(), 30000u);
  EXPECT_EQ(security::read_at_most(file, 70000).size(), 0u);
}

// Runs `fn` on a thread of its own whose stack is `stack`, and waits for it to end.
void run_on_stack(std::span<char> stack, const std::function<void()>& fn) {
  pthread_attr_t attributes;
  ASSERT_EQ(::pthread_attr_init(&attributes), 0);
  ASSERT_EQ(::pthread_attr_setstack(&attributes, stack.data(), stack.size()), 0);
  pthread_t thread;
  const auto body = [](void* argument) -> void* {
    (*static_cast<const std::function<void()>*>(argument))();
    return nullptr;
  };
  ASSERT_EQ(::pthread_create(&thread, &attributes, body, const_cast<std::function<void()>*>(&fn)),
            0);
  ASSERT_EQ(::pthread_join(thread, nullptr), 0);
  ::pthread_attr_destroy(&attributes);
}

// A private file's bytes go straight into the text read, which is sized once: no buffer on the
// reading thread's stack and no smaller text freed on the way keeps a copy of them. A file whose
// size is not known up front (a pipe) grows its text, wiping each one it leaves.
TEST(SecurityRead, LeavesNoCopyBesideWhatItReturns) {
  constexpr std::string_view kSecret = "Private-File-Secret-7c41e9d2";
  struct Case {
    std::string name;
    std::size_t size;
    std::size_t limit;
    bool pipe;
  };
  const std::vector<Case> cases = {
      {"a key file", 32, 33, false},     {"a key file cut at the limit", 200, 64, false},
      {"a record", 40000, 70000, false}, {"a record cut at the limit", 100000, 70000, false},
      {"a pipe", 40000, 70000, true},    {"a pipe cut at the limit", 40000, 30000, true},
  };
  // Mapped rather than allocated, so that the heap watch never sees the stack go back.
  constexpr std::size_t kStackBytes = 1 << 20;
  void* mapped =
      ::mmap(nullptr, kStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  const std::span<char> stack(static_cast<char*>(mapped), kStackBytes);
  support::TempDir dir;
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // A file of the case's kind holding `content`, at its start.
    const auto source = [&](const std::string& content) {
      if (!test.pipe) {
        write_file(dir.file("data"), content);
        return security::private_file(dir.file("data"));
      }
      int ends[2];
      if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
      security::File reader(ends[0]);
      const security::File writer(ends[1]);
      security::write_all(writer, content);
      return reader;
    };
    std::string read;
    // The first call of each library function goes through the dynamic linker's resolver, which
    // saves the vector registers on the stack (the programs bind at start-up, this test does not):
    // a read of other bytes on the same stack binds them first.
    security::File other = source(std::string(test.size, 'q'));
    run_on_stack(stack, [&] { read = security::read_at_most(other, test.limit); });
    std::string content(kSecret);
    content.resize(test.size, 'q');
    security::File file = source(content);
    std::fill(stack.begin(), stack.end(), '\0');
    std::size_t sightings = 0;
    {
      const support::HeapWatch watch(kSecret);
      run_on_stack(stack, [&] { read = security::read_at_most(file, test.limit); });
      EXPECT_EQ(read, std::string_view(content).substr(0, test.limit));
      wiping::scrub(read);
      sightings = watch.sightings();
    }
    EXPECT_EQ(sightings, 0u);
    EXPECT_EQ(std::search(stack.begin(), stack.end(), kSecret.begin(), kSecret.end()), stack.end());
  }
  ::munmap(mapped, kStackBytes);
}

// A text refused for not being UTF-8 is wiped before it goes back.
TEST(SecurityRead, RefusedTextLeavesNoCopy) {
  constexpr std::string_view kSecret = "Private-Text-Secret-0b8e5f13";
  support::TempDir dir;
  for (const std::size_t size : {40, 40000}) {
    SCOPED_TRACE(size);
    std::string content(kSecret);
    content += "\xff";
    content.resize(size, 'q');
    write_file(dir.file("text"), content);
    const security::File file = security::private_file(dir.file("text"));
    std::string failure;
    std::size_t sightings = 0;
    {
      const support::HeapWatch watch(kSecret);
      failure = support::failure_chain([&] { (void)security::read_text(file, 70000); });
      sightings = watch.sightings();
    }
    EXPECT_EQ(failure, "stream did not contain valid UTF-8");
    EXPECT_EQ(sightings, 0u);
  }
}

// --- URLs ---

const std::string kCredentials = "URL must not include credentials, query or fragment";
const std::string kHttps =
    "worker requires HTTPS; development HTTP only permits explicit 127.0.0.1";
const std::string kSlash = "coordinator URL path must end with slash";

struct CoordinatorUrlCase {
  std::string text;
  bool allow_loopback_http;
  std::string expected;  // the normalised URL, or the error
};

TEST(SecurityUrl, CoordinatorUrl) {
  const CoordinatorUrlCase cases[] = {
      {"https://coord.example/", false, "https://coord.example/"},
      {"https://coord.example", false, "https://coord.example/"},
      {"HTTPS://Coord.EXAMPLE:443/api/", false, "https://coord.example/api/"},
      {"https://coord.example:8443/api/v1/", false, "https://coord.example:8443/api/v1/"},
      {"https://coord.example/api", false, kSlash},
      {"https://coord.example/api/", false, "https://coord.example/api/"},
      {"https://coord.example/a/../api/", false, "https://coord.example/api/"},
      {"  https://coord.example/\n", false, "https://coord.example/"},
      {"http://127.0.0.1:8100/", true, "http://127.0.0.1:8100/"},
      {"http://127.0.0.1/", true, "http://127.0.0.1/"},
      {"http://127.0.0.1:80/", true, "http://127.0.0.1/"},
      {"http://127.0.0.1:8100/", false, kHttps},
      {"http://127.1:8100/", true, "http://127.0.0.1:8100/"},
      {"http://0x7f.0.0.1/", true, "http://127.0.0.1/"},
      {"http://localhost:8100/", true, kHttps},
      {"http://LOCALHOST/", true, kHttps},
      {"http://127.0.0.2/", true, kHttps},
      {"http://[::1]:8100/", true, kHttps},
      {"http://coord.example/", true, kHttps},
      {"ftp://coord.example/", true, kHttps},
      {"https://user@coord.example/", false, kCredentials},
      {"https://user:secret@coord.example/", false, kCredentials},
      {"https://:secret@coord.example/", false, kCredentials},
      {"https://@coord.example/", false, "https://coord.example/"},
      {"https://coord.example/?", false, kCredentials},
      {"https://coord.example/?a=b", false, kCredentials},
      {"https://coord.example/#", false, kCredentials},
      {"https://coord.example/#top", false, kCredentials},
      {"http://user@127.0.0.1/", false, kCredentials},  // credentials are checked first
      {"https://[::1]:8443/", false, "https://[::1]:8443/"},
      {"https://[0:0:0:0:0:0:0:1]/", false, "https://[::1]/"},
      {"https://coord.example:99999/", false, "invalid port number"},
      {"https://256.256.256.256/", false, "invalid IPv4 address"},
      {"https://coord.example:/", false, "https://coord.example/"},
      {"coord.example/api/", false, "relative URL without a base"},
      {"/api/", false, "relative URL without a base"},
      {"https:///api/", false, "empty host"},
      {"https://exa mple.com/", false, "invalid URL"},
      {"https://ex%C3%A4mple.com/", false, "invalid international domain name"},
      {"https://ex%2Fample.com/", false, "invalid domain character"},
  };
  for (const CoordinatorUrlCase& c : cases) {
    SCOPED_TRACE(c.text + (c.allow_loopback_http ? " (loopback http)" : ""));
    std::string got;
    try {
      got = std::string(security::coordinator_url(c.text, c.allow_loopback_http).buffer());
    } catch (const errors::Error& e) {
      got = errors::full_chain(e);
    }
    EXPECT_EQ(got, c.expected);
  }
}

struct SameOriginCase {
  std::string reference;
  std::string text;
  std::string expected;
};

TEST(SecurityUrl, SameOriginUrl) {
  const std::string kOrigin = "update URL must use the coordinator origin";
  const std::string base = "https://coord.example/api/";
  const SameOriginCase cases[] = {
      {base, "https://coord.example:443/releases/manifest.json?v=2",
       "https://coord.example/releases/manifest.json?v=2"},
      {base, "HTTPS://COORD.example/x", "https://coord.example/x"},
      {base, "https://coord.example", "https://coord.example/"},
      {base, "https://coord.example/x?", "https://coord.example/x?"},
      {base, "http://coord.example/x", kOrigin},
      {base, "https://other.example/x", kOrigin},
      {base, "https://coord.example:8443/x", kOrigin},
      {base, "https://coord.example/x#f", kOrigin},
      {base, "https://coord.example/x#", kOrigin},
      {base, "https://user@coord.example/x", kOrigin},
      {base, "https://:pw@coord.example/x", kOrigin},
      {base, "data:text/plain,x", kOrigin},
      {"https://coord.example:8443/", "https://coord.example:8443/m",
       "https://coord.example:8443/m"},
      {"http://127.0.0.1:8100/", "http://127.1:8100/m", "http://127.0.0.1:8100/m"},
      {"foo://host/", "foo://host/x", kOrigin},  // opaque origins equal nothing
      {base, "/releases/", "relative URL without a base"},
      {"coord.example", "https://coord.example/", "relative URL without a base"},
  };
  for (const SameOriginCase& c : cases) {
    SCOPED_TRACE(c.reference + " / " + c.text);
    std::string got;
    try {
      got = std::string(security::same_origin_url(c.reference, c.text).buffer());
    } catch (const errors::Error& e) {
      got = errors::full_chain(e);
    }
    EXPECT_EQ(got, c.expected);
  }
}

}  // namespace
