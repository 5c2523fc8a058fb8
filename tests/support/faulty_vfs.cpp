/*
 * Registers an SQLite VFS that forwards to the built-in unix one and makes chosen file operations
 * report an I/O error. While a FaultyVfs lives, the shim is the default VFS, so a connection
 * opened without naming one goes through shim_open, which wraps the real file in a ShimFile that
 * remembers its kind. Reads, writes, truncations, syncs and deletes ask fails() first; the other
 * calls never do. The armed fault and its counters are process-wide, so a test arms a fault, runs
 * its database work and then reads the counters.
 */
#include "support/faulty_vfs.hpp"

#include <sqlite3.h>

#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace support {
namespace {

// What is armed, and what it has seen; shared by every connection that opened through the shim.
struct Armed {
  std::mutex mutex;
  std::optional<Fault> fault;  // guarded by mutex
  // Counts the operations that fit the armed fault, let through or not, while `failed` counts only
  // those refused.
  int matched = 0;             // guarded by mutex
  int failed = 0;              // guarded by mutex
  // The default VFS before the shim was installed.
  sqlite3_vfs* previous = nullptr;  // guarded by mutex
};

Armed& armed() {
  static Armed state;
  return state;
}

// True when this operation must fail instead of reaching the file.
bool fails(FileOperation operation, FileKind file) {
  Armed& state = armed();
  std::lock_guard lock(state.mutex);
  if (!state.fault || state.fault->operation != operation || state.fault->file != file) {
    return false;
  }
  // `seen` is the zero-based place of this operation among the matching ones. With pass = 2,
  // places 0 and 1 go through and place 2 fails; place 3 and later fail only when the fault is
  // lasting.
  const int seen = state.matched++;
  if (seen < state.fault->pass) return false;
  if (seen > state.fault->pass && !state.fault->lasting) return false;
  ++state.failed;
  return true;
}

// Temporary databases and their journals, among others, end up as kOther, so a fault armed for the
// main files does not strike them.
FileKind kind_of_open(int flags) {
  if ((flags & SQLITE_OPEN_MAIN_DB) != 0) return FileKind::kMainDatabase;
  if ((flags & SQLITE_OPEN_MAIN_JOURNAL) != 0) return FileKind::kJournal;
  if ((flags & SQLITE_OPEN_WAL) != 0) return FileKind::kWal;
  return FileKind::kOther;
}

// A delete names its file only by path; SQLite derives both logs' names from the database's.
FileKind kind_of_name(std::string_view name) {
  if (name.ends_with("-journal")) return FileKind::kJournal;
  if (name.ends_with("-wal")) return FileKind::kWal;
  return FileKind::kOther;
}

sqlite3_vfs* base() {
  static sqlite3_vfs* const unix_vfs = [] {
    // Looked up by name because the default VFS is the shim itself once installed, and forwarding
    // to that would never end.
    sqlite3_vfs* found = sqlite3_vfs_find("unix");
    if (found == nullptr) throw std::runtime_error("SQLite has no unix VFS");
    return found;
  }();
  return unix_vfs;
}

// The shim's file: the real file of the unix VFS lives right behind it, in the same allocation.
struct ShimFile {
  // Has to stay the first member: SQLite holds only a pointer to the sqlite3_file, and shim()
  // casts it back to the whole ShimFile.
  sqlite3_file file;
  FileKind kind;
  sqlite3_file* real;
};

ShimFile& shim(sqlite3_file* file) { return *reinterpret_cast<ShimFile*>(file); }
sqlite3_file* real(sqlite3_file* file) { return shim(file).real; }

// Nothing is freed here, since SQLite owns the one allocation that holds both files.
int shim_close(sqlite3_file* file) { return real(file)->pMethods->xClose(real(file)); }

int shim_read(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
  if (fails(FileOperation::kRead, shim(file).kind)) return SQLITE_IOERR_READ;
  return real(file)->pMethods->xRead(real(file), buffer, amount, offset);
}

int shim_write(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
  // The refusal comes before the real call, so no part of the data reaches the file.
  if (fails(FileOperation::kWrite, shim(file).kind)) return SQLITE_IOERR_WRITE;
  return real(file)->pMethods->xWrite(real(file), buffer, amount, offset);
}

int shim_truncate(sqlite3_file* file, sqlite3_int64 size) {
  if (fails(FileOperation::kTruncate, shim(file).kind)) return SQLITE_IOERR_TRUNCATE;
  return real(file)->pMethods->xTruncate(real(file), size);
}

int shim_sync(sqlite3_file* file, int flags) {
  // Only the flush is withheld; what earlier writes put in the file stays there.
  if (fails(FileOperation::kSync, shim(file).kind)) return SQLITE_IOERR_FSYNC;
  return real(file)->pMethods->xSync(real(file), flags);
}

// From here to shim_shm_unmap the calls are forwarded unconditionally, so size, locks and shared
// memory stay real while a fault is armed.
int shim_file_size(sqlite3_file* file, sqlite3_int64* size) {
  return real(file)->pMethods->xFileSize(real(file), size);
}

int shim_lock(sqlite3_file* file, int level) {
  return real(file)->pMethods->xLock(real(file), level);
}

int shim_unlock(sqlite3_file* file, int level) {
  return real(file)->pMethods->xUnlock(real(file), level);
}

int shim_check_reserved_lock(sqlite3_file* file, int* reserved) {
  return real(file)->pMethods->xCheckReservedLock(real(file), reserved);
}

int shim_file_control(sqlite3_file* file, int operation, void* argument) {
  return real(file)->pMethods->xFileControl(real(file), operation, argument);
}

int shim_sector_size(sqlite3_file* file) { return real(file)->pMethods->xSectorSize(real(file)); }

int shim_device_characteristics(sqlite3_file* file) {
  return real(file)->pMethods->xDeviceCharacteristics(real(file));
}

int shim_shm_map(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
  return real(file)->pMethods->xShmMap(real(file), region, size, extend, out);
}

int shim_shm_lock(sqlite3_file* file, int offset, int count, int flags) {
  return real(file)->pMethods->xShmLock(real(file), offset, count, flags);
}

void shim_shm_barrier(sqlite3_file* file) { real(file)->pMethods->xShmBarrier(real(file)); }

int shim_shm_unmap(sqlite3_file* file, int delete_flag) {
  return real(file)->pMethods->xShmUnmap(real(file), delete_flag);
}

// No mapping is ever handed out, so every read passes through shim_read.
int shim_fetch(sqlite3_file*, sqlite3_int64, int, void** out) {
  *out = nullptr;
  // Success with a null page tells SQLite that no mapping is available, and it falls back to
  // xRead.
  return SQLITE_OK;
}

int shim_unfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
  return real(file)->pMethods->xUnfetch(real(file), offset, page);
}

// The entries are positional and must keep the order of sqlite3_io_methods. Version 3 announces
// both the shared-memory methods, which WAL mode normally needs, and the fetch pair.
const sqlite3_io_methods kShimMethods = {
    3,
    shim_close,
    shim_read,
    shim_write,
    shim_truncate,
    shim_sync,
    shim_file_size,
    shim_lock,
    shim_unlock,
    shim_check_reserved_lock,
    shim_file_control,
    shim_sector_size,
    shim_device_characteristics,
    shim_shm_map,
    shim_shm_lock,
    shim_shm_barrier,
    shim_shm_unmap,
    shim_fetch,
    shim_unfetch,
};

int shim_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  ShimFile& opened = shim(file);
  opened.kind = kind_of_open(flags);
  // One ShimFile further on is the first byte past the shim's own part, where szOsFile has
  // reserved room for the unix file.
  opened.real = reinterpret_cast<sqlite3_file*>(&opened + 1);
  // Cleared so that pMethods reads as null below if xOpen fails before setting it.
  std::memset(opened.real, 0, static_cast<std::size_t>(base()->szOsFile));
  const int rc = base()->xOpen(base(), name, opened.real, flags, out_flags);
  // SQLite closes a file only when it has methods: a real file that failed to open has none.
  opened.file.pMethods = opened.real->pMethods != nullptr ? &kShimMethods : nullptr;
  return rc;
}

int shim_delete(sqlite3_vfs*, const char* name, int sync_directory) {
  // No open file carries a kind here, so it comes from the name. In SQLite's DELETE journal mode,
  // removing the journal is what commits, so a fault on it strikes the commit itself.
  if (fails(FileOperation::kDelete, kind_of_name(name))) return SQLITE_IOERR_DELETE;
  return base()->xDelete(base(), name, sync_directory);
}

// Here and in the forwarders below, base() replaces the shim's own pointer, because the unix
// functions expect their own VFS object.
int shim_access(sqlite3_vfs*, const char* name, int flags, int* result) {
  return base()->xAccess(base(), name, flags, result);
}

int shim_full_pathname(sqlite3_vfs*, const char* name, int size, char* out) {
  return base()->xFullPathname(base(), name, size, out);
}

int shim_randomness(sqlite3_vfs*, int size, char* out) {
  return base()->xRandomness(base(), size, out);
}

int shim_sleep(sqlite3_vfs*, int microseconds) { return base()->xSleep(base(), microseconds); }

int shim_current_time(sqlite3_vfs*, double* now) { return base()->xCurrentTime(base(), now); }

int shim_last_error(sqlite3_vfs*, int size, char* out) {
  return base()->xGetLastError(base(), size, out);
}

int shim_current_time_int64(sqlite3_vfs*, sqlite3_int64* now) {
  return base()->xCurrentTimeInt64(base(), now);
}

sqlite3_vfs& shim_vfs() {
  // Static because SQLite links a registered VFS into its list by address, so the object must
  // outlive the registration.
  static sqlite3_vfs vfs = [] {
    sqlite3_vfs made{};
    // Version 2 is what announces xCurrentTimeInt64, set below.
    made.iVersion = 2;
    // SQLite allocates this many bytes for each open file: the shim's part, then the unix file.
    // With 8-byte pointers the first part is 24 bytes, so the unix file starts at offset 24, a
    // multiple of 8.
    made.szOsFile = static_cast<int>(sizeof(ShimFile)) + base()->szOsFile;
    made.mxPathname = base()->mxPathname;
    made.zName = "velnor-faulty";
    made.xOpen = shim_open;
    made.xDelete = shim_delete;
    made.xAccess = shim_access;
    made.xFullPathname = shim_full_pathname;
    made.xRandomness = shim_randomness;
    made.xSleep = shim_sleep;
    made.xCurrentTime = shim_current_time;
    made.xGetLastError = shim_last_error;
    made.xCurrentTimeInt64 = shim_current_time_int64;
    return made;
  }();
  return vfs;
}

static_assert(sizeof(ShimFile) % alignof(sqlite3_int64) == 0,
              "the real file behind the shim's must be aligned as SQLite aligns its files");

}  // namespace

// The shim's own mutex is never held across a call into SQLite, which takes mutexes of its own.
FaultyVfs::FaultyVfs() {
  sqlite3_vfs* previous = sqlite3_vfs_find(nullptr);
  // Thrown before anything changes, so the FaultyVfs already installed keeps its fault and its
  // saved default.
  if (previous == &shim_vfs()) throw std::logic_error("a FaultyVfs is installed already");
  if (previous == nullptr || sqlite3_vfs_register(&shim_vfs(), 1) != SQLITE_OK) {
    throw std::runtime_error("cannot register the faulty VFS");
  }
  Armed& state = armed();
  std::lock_guard lock(state.mutex);
  state.previous = previous;
}

FaultyVfs::~FaultyVfs() {
  sqlite3_vfs* previous = nullptr;
  {
    Armed& state = armed();
    std::lock_guard lock(state.mutex);
    // Files opened through the shim keep its methods, so clearing the fault lets their later
    // operations through.
    state.fault.reset();
    previous = std::exchange(state.previous, nullptr);
  }
  // The old default goes back first. Unregistering the shim while it is the default would instead
  // promote whichever VFS comes next in SQLite's list.
  sqlite3_vfs_register(previous, 1);
  sqlite3_vfs_unregister(&shim_vfs());
}

void FaultyVfs::arm(const Fault& fault) {
  Armed& state = armed();
  std::lock_guard lock(state.mutex);
  state.fault = fault;
  // Both counters restart, so that `pass` counts from this call and not from operations seen under
  // an earlier fault.
  state.matched = 0;
  state.failed = 0;
}

// Leaves the counters as they are, so a test can still read them once the fault is off.
void FaultyVfs::disarm() {
  Armed& state = armed();
  std::lock_guard lock(state.mutex);
  state.fault.reset();
}

// With pass = 1 and a fault that is not lasting, five fitting operations give 5 here and 1 from
// failed().
int FaultyVfs::matched() const {
  Armed& state = armed();
  std::lock_guard lock(state.mutex);
  return state.matched;
}

int FaultyVfs::failed() const {
  Armed& state = armed();
  std::lock_guard lock(state.mutex);
  return state.failed;
}

}  // namespace support
