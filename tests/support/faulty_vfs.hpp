// A test-only SQLite VFS: a shim over the default "unix" VFS that passes every call through and
// fails one chosen kind of file operation on demand, so that a test can make a chosen COMMIT or
// ROLLBACK of a real store meet an I/O error on a real database file.
//
// A FaultyVfs installs the shim as SQLite's default VFS for its lifetime, so the code under test
// opens its connections through it without knowing; the previous default is restored when it goes.
// A connection opened meanwhile keeps the shim until it closes, also after that: the shim lives as
// long as the process and, with nothing armed, only passes calls through. One FaultyVfs at a time.
//
// A failed operation is not performed: SQLite gets the I/O error it would get from a failing disk.
// Reads go through the shim's read call only (the shim never maps a file into memory), so a read
// fault is not bypassed by memory-mapped I/O.
//
// Thread-safety: arm(), disarm() and the counters may be called from any thread while connections
// on other threads work through the shim.
#pragma once

namespace support {

// The file an operation works on, as SQLite names it when it opens the file.
enum class FileKind {
  kMainDatabase,
  kJournal,  // the rollback journal
  kWal,      // the write-ahead log
  kOther,    // temporary files, statement journals, super-journals
};

enum class FileOperation { kRead, kWrite, kSync, kTruncate, kDelete };

struct Fault {
  FileOperation operation;
  FileKind file;
  // Matching operations that pass before the first one fails.
  int pass = 0;
  // Whether every later matching operation fails as well, not only the first.
  bool lasting = false;
};

class FaultyVfs {
 public:
  // Registers the shim as the default VFS.
  FaultyVfs();
  FaultyVfs(const FaultyVfs&) = delete;
  FaultyVfs& operator=(const FaultyVfs&) = delete;
  // Disarms, restores the previous default VFS and unregisters the shim.
  ~FaultyVfs();

  // From now on, fails matching operations as `fault` says; replaces any armed fault and starts
  // the counters afresh.
  void arm(const Fault& fault);
  // Lets every operation pass again; the counters keep their values.
  void disarm();

  // Operations that matched the armed fault since arm(), failed or passed.
  int matched() const;
  // Operations failed since arm().
  int failed() const;
};

}  // namespace support
