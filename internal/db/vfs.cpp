#include "internal/db/vfs.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

namespace kestramar::db {
namespace {

constexpr char kName[] = "kestramar";
constexpr std::size_t kFrameHeader = 24;
// SQLite's own file layer takes writes of less than 128 KiB only.
constexpr std::size_t kMaxRun = 64 * 1024;
// The shared-index lock that a connection holds while it writes the log.
constexpr int kWriteLock = 0;

// SQLite's default file layer, set once before ours is registered.
sqlite3_vfs* g_base = nullptr;
sqlite3_vfs* Base() { return g_base; }

struct LogFile;

// Where a database file keeps its connection's log file: a pointer behind
// SQLite's own file object, in the same allocation.
std::size_t g_slot_offset = 0;
LogFile*& LogOf(sqlite3_file* database) {
  return *reinterpret_cast<LogFile**>(reinterpret_cast<char*>(database) + g_slot_offset);
}

// A log file: SQLite's own file object, and the run of appends not yet
// written to it.
struct LogFile {
  sqlite3_file base;    // our methods
  sqlite3_file* inner;  // SQLite's own file, in the same allocation
  sqlite3_file* database = nullptr;  // the connection's database file, which points back here
  bool gathers = false;  // false: every write goes straight through
  std::string run;
  sqlite3_int64 run_start = 0;
  sqlite3_int64 end = -1;  // where the last write ended; -1: no write yet
  bool commit_header = false;  // the last write was the header of a commit frame
};

LogFile* Log(sqlite3_file* f) { return reinterpret_cast<LogFile*>(f); }
const sqlite3_io_methods* Inner(LogFile* f) { return f->inner->pMethods; }

int Flush(LogFile* f) {
  if (f->run.empty()) return SQLITE_OK;
  int rc = Inner(f)->xWrite(f->inner, f->run.data(), static_cast<int>(f->run.size()), f->run_start);
  f->run.clear();
  return rc;
}

int Close(sqlite3_file* file) {
  LogFile* f = Log(file);
  int rc = Flush(f);
  if (f->database) LogOf(f->database) = nullptr;
  int crc = Inner(f)->xClose(f->inner);
  f->~LogFile();
  return rc != SQLITE_OK ? rc : crc;
}

int Read(sqlite3_file* file, void* buf, int n, sqlite3_int64 offset) {
  LogFile* f = Log(file);
  if (int rc = Flush(f); rc != SQLITE_OK) return rc;
  return Inner(f)->xRead(f->inner, buf, n, offset);
}

// A frame header carries the database size after the commit in bytes 4 to
// 7; it is zero for every frame but the last of a commit.
bool IsCommitHeader(const void* buf, std::size_t n) {
  if (n != kFrameHeader) return false;
  const auto* h = static_cast<const unsigned char*>(buf);
  return (h[4] | h[5] | h[6] | h[7]) != 0;
}

// SQLite writes a frame as its header and then, at once, its page. The
// page that follows a commit frame's header, wherever that header went,
// ends the commit: the run is written out with it, so the commit is in the
// file before SQLite publishes it and a failure is the commit's own.
int Write(sqlite3_file* file, const void* buf, int n, sqlite3_int64 offset) {
  LogFile* f = Log(file);
  if (!f->gathers) return Inner(f)->xWrite(f->inner, buf, n, offset);
  const auto size = static_cast<std::size_t>(n);
  const bool appends = offset == f->end;
  const bool ends_commit = f->commit_header && size != kFrameHeader;
  f->commit_header = IsCommitHeader(buf, size);
  f->end = offset + n;
  if (!appends || f->run.size() + size > kMaxRun) {
    if (int rc = Flush(f); rc != SQLITE_OK) return rc;
  }
  if (!appends || size > kMaxRun) {
    // Not a continuation: after the run, this write on its own.
    return Inner(f)->xWrite(f->inner, buf, n, offset);
  }
  if (f->run.empty()) f->run_start = offset;
  f->run.append(static_cast<const char*>(buf), size);
  return ends_commit ? Flush(f) : SQLITE_OK;
}

int Truncate(sqlite3_file* file, sqlite3_int64 size) {
  LogFile* f = Log(file);
  if (int rc = Flush(f); rc != SQLITE_OK) return rc;
  f->end = -1;
  return Inner(f)->xTruncate(f->inner, size);
}

int Sync(sqlite3_file* file, int flags) {
  LogFile* f = Log(file);
  if (int rc = Flush(f); rc != SQLITE_OK) return rc;
  return Inner(f)->xSync(f->inner, flags);
}

int FileSize(sqlite3_file* file, sqlite3_int64* size) {
  LogFile* f = Log(file);
  if (int rc = Flush(f); rc != SQLITE_OK) return rc;
  return Inner(f)->xFileSize(f->inner, size);
}

int Lock(sqlite3_file* file, int level) { return Inner(Log(file))->xLock(Log(file)->inner, level); }
int Unlock(sqlite3_file* file, int level) { return Inner(Log(file))->xUnlock(Log(file)->inner, level); }
int CheckReservedLock(sqlite3_file* file, int* out) {
  return Inner(Log(file))->xCheckReservedLock(Log(file)->inner, out);
}

int FileControl(sqlite3_file* file, int op, void* arg) {
  LogFile* f = Log(file);
  if (int rc = Flush(f); rc != SQLITE_OK) return rc;
  return Inner(f)->xFileControl(f->inner, op, arg);
}

int SectorSize(sqlite3_file* file) { return Inner(Log(file))->xSectorSize(Log(file)->inner); }
int DeviceCharacteristics(sqlite3_file* file) {
  return Inner(Log(file))->xDeviceCharacteristics(Log(file)->inner);
}

// The log file never uses shared memory or memory mapping (both belong to
// the database file), but the methods are passed on all the same.
int ShmMap(sqlite3_file* file, int page, int size, int extend, void volatile** out) {
  LogFile* f = Log(file);
  if (Inner(f)->iVersion < 2 || !Inner(f)->xShmMap) return SQLITE_IOERR_SHMMAP;
  return Inner(f)->xShmMap(f->inner, page, size, extend, out);
}
int ShmLock(sqlite3_file* file, int offset, int n, int flags) {
  LogFile* f = Log(file);
  if (Inner(f)->iVersion < 2 || !Inner(f)->xShmLock) return SQLITE_IOERR_SHMLOCK;
  return Inner(f)->xShmLock(f->inner, offset, n, flags);
}
void ShmBarrier(sqlite3_file* file) {
  LogFile* f = Log(file);
  if (Inner(f)->iVersion >= 2 && Inner(f)->xShmBarrier) Inner(f)->xShmBarrier(f->inner);
}
int ShmUnmap(sqlite3_file* file, int remove) {
  LogFile* f = Log(file);
  if (Inner(f)->iVersion < 2 || !Inner(f)->xShmUnmap) return SQLITE_OK;
  return Inner(f)->xShmUnmap(f->inner, remove);
}
int Fetch(sqlite3_file* file, sqlite3_int64 offset, int n, void** out) {
  LogFile* f = Log(file);
  *out = nullptr;
  if (int rc = Flush(f); rc != SQLITE_OK) return rc;
  if (Inner(f)->iVersion < 3 || !Inner(f)->xFetch) return SQLITE_OK;
  return Inner(f)->xFetch(f->inner, offset, n, out);
}
int Unfetch(sqlite3_file* file, sqlite3_int64 offset, void* p) {
  LogFile* f = Log(file);
  if (Inner(f)->iVersion < 3 || !Inner(f)->xUnfetch) return SQLITE_OK;
  return Inner(f)->xUnfetch(f->inner, offset, p);
}

const sqlite3_io_methods kLogMethods = {
    3,          Close,     Read,       Write,  Truncate,   Sync,    FileSize, Lock,  Unlock, CheckReservedLock,
    FileControl, SectorSize, DeviceCharacteristics, ShmMap, ShmLock, ShmBarrier, ShmUnmap, Fetch, Unfetch,
};

constexpr std::size_t InnerOffset() { return (sizeof(LogFile) + 15) & ~std::size_t{15}; }

// The memory barrier between the reads and writes of the log's shared
// index. SQLite's own takes a full fence and then, "for redundancy", its
// process-wide file-layer mutex as well; every read transaction passes it
// at least twice, so with the mutex the readers of every connection queue
// on one lock (and its cache line) for nothing the fence does not already
// give.
void FenceOnly(sqlite3_file*) { std::atomic_thread_fence(std::memory_order_seq_cst); }

// SQLite's own methods for database files, with FenceOnly as the barrier
// and ReleaseLog before the write lock is let go; made from the methods the
// first database file opened with. Files opened with other methods keep
// those unchanged.
struct DatabaseMethods {
  std::once_flag made;
  const sqlite3_io_methods* inner = nullptr;
  sqlite3_io_methods ours{};

  const sqlite3_io_methods* For(const sqlite3_io_methods* methods);
};

DatabaseMethods& Databases();

// A connection writes the log only while it holds the write lock, and a
// commit is in the file before SQLite publishes it. What is still gathered
// when the lock is let go belongs to a transaction that ended without a
// commit (frames it spilled to the log before it rolled back): it goes to
// the file now, while no other connection can write there, never later
// over frames another writer committed at the same offsets. SQLite reads
// such frames never, so a failure here loses nothing.
int ReleaseLog(sqlite3_file* file, int offset, int n, int flags) {
  constexpr int kRelease = SQLITE_SHM_UNLOCK | SQLITE_SHM_EXCLUSIVE;
  if ((flags & kRelease) == kRelease && offset <= kWriteLock && kWriteLock < offset + n) {
    if (LogFile* log = LogOf(file); log && Flush(log) != SQLITE_OK) log->end = -1;
  }
  return Databases().inner->xShmLock(file, offset, n, flags);
}

const sqlite3_io_methods* DatabaseMethods::For(const sqlite3_io_methods* methods) {
  std::call_once(made, [&] {
    if (!methods || methods->iVersion < 2 || !methods->xShmBarrier || !methods->xShmLock) return;
    inner = methods;
    ours = *methods;
    ours.xShmBarrier = FenceOnly;
    ours.xShmLock = ReleaseLog;
  });
  return methods == inner ? &ours : methods;
}

DatabaseMethods& Databases() {
  // Never freed: open files point at it for the life of the process.
  static DatabaseMethods* methods = new DatabaseMethods;
  return *methods;
}

int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  sqlite3_vfs* base = Base();
  // The database file is SQLite's own file object with its own methods but
  // the barrier (see FenceOnly); everything else but the log is SQLite's
  // own, as it would be without this layer.
  if (flags & SQLITE_OPEN_MAIN_DB) {
    LogOf(file) = nullptr;
    int rc = base->xOpen(base, name, file, flags, out_flags);
    if (rc == SQLITE_OK && file->pMethods) file->pMethods = Databases().For(file->pMethods);
    return rc;
  }
  if (!(flags & SQLITE_OPEN_WAL)) return base->xOpen(base, name, file, flags, out_flags);
  LogFile* f = new (file) LogFile{};
  f->inner = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + InnerOffset());
  std::memset(f->inner, 0, static_cast<std::size_t>(base->szOsFile));
  int rc = base->xOpen(base, name, f->inner, flags, out_flags);
  if (rc != SQLITE_OK) {
    // SQLite closes nothing after a failed open.
    if (f->inner->pMethods) f->inner->pMethods->xClose(f->inner);
    f->~LogFile();
    file->pMethods = nullptr;
    return rc;
  }
  // Appends are gathered only for a database file of ours, which lets the
  // gathered frames go before its write lock, and only where SQLite writes
  // each frame whole (a device that overwrites without harm to neighbouring
  // bytes: SQLite then never pads a commit nor splits a frame around a sync).
  sqlite3_file* database = sqlite3_database_file_object(name);
  if (database && database->pMethods == &Databases().ours && !LogOf(database) &&
      (database->pMethods->xDeviceCharacteristics(database) & SQLITE_IOCAP_POWERSAFE_OVERWRITE)) {
    f->database = database;
    f->gathers = true;
    LogOf(database) = f;
    f->run.reserve(kMaxRun);
  }
  f->base.pMethods = &kLogMethods;
  return SQLITE_OK;
}

int Delete(sqlite3_vfs*, const char* name, int sync_dir) { return Base()->xDelete(Base(), name, sync_dir); }
int Access(sqlite3_vfs*, const char* name, int flags, int* out) { return Base()->xAccess(Base(), name, flags, out); }
int FullPathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return Base()->xFullPathname(Base(), name, n, out);
}
void* DlOpen(sqlite3_vfs*, const char* name) { return Base()->xDlOpen(Base(), name); }
void DlError(sqlite3_vfs*, int n, char* out) { Base()->xDlError(Base(), n, out); }
void (*DlSym(sqlite3_vfs*, void* h, const char* sym))(void) { return Base()->xDlSym(Base(), h, sym); }
void DlClose(sqlite3_vfs*, void* h) { Base()->xDlClose(Base(), h); }
int Randomness(sqlite3_vfs*, int n, char* out) { return Base()->xRandomness(Base(), n, out); }
int Sleep(sqlite3_vfs*, int us) { return Base()->xSleep(Base(), us); }
int CurrentTime(sqlite3_vfs*, double* out) { return Base()->xCurrentTime(Base(), out); }
int GetLastError(sqlite3_vfs*, int n, char* out) { return Base()->xGetLastError(Base(), n, out); }
int CurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) { return Base()->xCurrentTimeInt64(Base(), out); }
int SetSystemCall(sqlite3_vfs*, const char* name, sqlite3_syscall_ptr p) {
  return Base()->xSetSystemCall(Base(), name, p);
}
sqlite3_syscall_ptr GetSystemCall(sqlite3_vfs*, const char* name) { return Base()->xGetSystemCall(Base(), name); }
const char* NextSystemCall(sqlite3_vfs*, const char* name) { return Base()->xNextSystemCall(Base(), name); }

sqlite3_vfs* Register() {
  sqlite3_initialize();
  sqlite3_vfs* base = g_base = sqlite3_vfs_find(nullptr);
  // Never freed: SQLite keeps the pointer for the life of the process.
  static sqlite3_vfs vfs{};
  vfs.iVersion = base->iVersion < 3 ? base->iVersion : 3;
  g_slot_offset = (static_cast<std::size_t>(base->szOsFile) + alignof(LogFile*) - 1) & ~(alignof(LogFile*) - 1);
  vfs.szOsFile = static_cast<int>(std::max(InnerOffset() + static_cast<std::size_t>(base->szOsFile),
                                           g_slot_offset + sizeof(LogFile*)));
  vfs.mxPathname = base->mxPathname;
  vfs.zName = kName;
  vfs.pAppData = base;
  vfs.xOpen = Open;
  vfs.xDelete = Delete;
  vfs.xAccess = Access;
  vfs.xFullPathname = FullPathname;
  vfs.xDlOpen = base->xDlOpen ? DlOpen : nullptr;
  vfs.xDlError = base->xDlError ? DlError : nullptr;
  vfs.xDlSym = base->xDlSym ? DlSym : nullptr;
  vfs.xDlClose = base->xDlClose ? DlClose : nullptr;
  vfs.xRandomness = Randomness;
  vfs.xSleep = Sleep;
  vfs.xCurrentTime = CurrentTime;
  vfs.xGetLastError = GetLastError;
  vfs.xCurrentTimeInt64 = base->iVersion >= 2 ? CurrentTimeInt64 : nullptr;
  vfs.xSetSystemCall = base->iVersion >= 3 ? SetSystemCall : nullptr;
  vfs.xGetSystemCall = base->iVersion >= 3 ? GetSystemCall : nullptr;
  vfs.xNextSystemCall = base->iVersion >= 3 ? NextSystemCall : nullptr;
  sqlite3_vfs_register(&vfs, 0);
  return &vfs;
}

}  // namespace

const char* VfsName() {
  static sqlite3_vfs* vfs = Register();
  return vfs->zName;
}

}  // namespace kestramar::db
