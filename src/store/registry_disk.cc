#include "store/registry_disk.h"

#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <utility>
#include <vector>

#include "wire/mutex.h"

namespace tv {

namespace {

// How long a writer waits for another to leave a file's lock: far
// beyond one save, short enough that a stuck holder cannot hang a request.
constexpr auto kLockWait = std::chrono::seconds(5);
// Names tried before moving a file aside gives up.
constexpr int kAsideTries = 1000;
constexpr int kTempTries = 16;

FileId id_of(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

bool read_all(int fd, std::string& out, size_t size) {
  out.resize(size);
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;  // a file that shrank under us is judged as read
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return true;
}

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool write_and_flush(int fd, std::string_view text) {
  return write_all(fd, text) && ::fsync(fd) == 0;
}

// 64 random bits as 16 hex digits; from the kernel, else from the clock,
// the process and a counter, which still differ between writers that
// would collide only by chance.
std::string random_hex() {
  uint64_t bits = 0;
  if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
    static std::atomic<uint64_t> counter{0};
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    bits = (static_cast<uint64_t>(ts.tv_nsec) << 20) ^ static_cast<uint64_t>(ts.tv_sec) ^
           (static_cast<uint64_t>(::getpid()) << 40) ^ counter.fetch_add(1) * 0x9E3779B97F4A7C15u;
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(bits));
  return hex;
}

std::string temp_name(const std::string& name) { return "." + name + ".tmp-" + random_hex(); }

// Gives the unnamed file fd a fresh random name in dir_fd; "" when the
// system offers no way to (no privilege for AT_EMPTY_PATH and no /proc).
std::string link_unnamed(int fd, int dir_fd, const std::string& name) {
  char proc_path[32];
  std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", fd);
  for (int i = 0; i < kTempTries; ++i) {
    std::string temp = temp_name(name);
    if (::linkat(fd, "", dir_fd, temp.c_str(), AT_EMPTY_PATH) == 0) return temp;
    if (errno == EEXIST) continue;
    if (::linkat(AT_FDCWD, proc_path, dir_fd, temp.c_str(), AT_SYMLINK_FOLLOW) == 0) return temp;
    if (errno != EEXIST) return {};
  }
  return {};
}

// The text in an unnamed file, then linked under a temporary name.
// Returns that name, or "" when this file system or process cannot.
std::string write_unnamed(int dir_fd, const std::string& name, std::string_view text,
                          bool& failed) {
  Fd fd(::openat(dir_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
  if (fd.get() < 0) return {};
  if (!write_and_flush(fd.get(), text)) {
    failed = true;
    return {};
  }
  std::string temp = link_unnamed(fd.get(), dir_fd, name);
  if (!temp.empty() && !fd.close()) {
    ::unlinkat(dir_fd, temp.c_str(), 0);
    failed = true;
    return {};
  }
  return temp;
}

// The text in a file created exclusively under a random temporary name,
// flushed to the disk unless flush is false.
std::string write_named(int dir_fd, const std::string& name, std::string_view text,
                        bool flush = true) {
  for (int i = 0; i < kTempTries; ++i) {
    std::string temp = temp_name(name);
    Fd fd(
        ::openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (fd.get() < 0) {
      if (errno == EEXIST) continue;
      return {};
    }
    const bool ok = flush ? write_and_flush(fd.get(), text) : write_all(fd.get(), text);
    if (fd.close() && ok) return temp;
    ::unlinkat(dir_fd, temp.c_str(), 0);
    return {};
  }
  return {};
}

// Renames from to to unless to exists; falls back to a hard link and an
// unlink where the file system lacks the no-replace rename.
int rename_no_replace(int dir_fd, const char* from, const char* to) {
  if (::renameat2(dir_fd, from, dir_fd, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (::linkat(dir_fd, from, dir_fd, to, 0) != 0) return errno;
  ::unlinkat(dir_fd, from, 0);
  return 0;
}

}  // namespace

ReadOutcome read_regular_file(int dir_fd, const char* name, uint64_t max_bytes, std::string& out,
                              FileId& id) {
  const Fd fd(::openat(dir_fd, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  struct stat st;
  if (fd.get() < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return ReadOutcome::kMissing;
    if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return ReadOutcome::kUnreadable;
    id = id_of(st);
    return S_ISREG(st.st_mode) ? ReadOutcome::kUnreadable : ReadOutcome::kNotAFile;
  }
  if (::fstat(fd.get(), &st) != 0) return ReadOutcome::kUnreadable;
  id = id_of(st);
  if (!S_ISREG(st.st_mode)) return ReadOutcome::kNotAFile;
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > max_bytes)
    return ReadOutcome::kTooLarge;
  return read_all(fd.get(), out, static_cast<size_t>(st.st_size)) ? ReadOutcome::kRead
                                                                  : ReadOutcome::kUnreadable;
}

bool wait_for_lock(int fd, short type, uint64_t start, uint64_t len) {
  struct flock range {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = static_cast<off_t>(start);
  range.l_len = static_cast<off_t>(len);
  const auto deadline = std::chrono::steady_clock::now() + kLockWait;
  auto pause = std::chrono::microseconds(500);
  while (::fcntl(fd, F_OFD_SETLK, &range) != 0) {
    const bool busy = errno == EAGAIN || errno == EACCES || errno == EINTR;
    if (!busy || std::chrono::steady_clock::now() >= deadline) return false;
    const timespec ts{0, static_cast<long>(std::chrono::nanoseconds(pause).count())};
    ::nanosleep(&ts, nullptr);
    pause = std::min(pause * 2, std::chrono::microseconds(50000));
  }
  return true;
}

DirLock::DirLock(const std::string& dir, uint32_t slot) {
  dir_fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd_ < 0) return;
  const int fd =
      ::openat(dir_fd_, ".lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) return;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !wait_for_lock(fd, F_WRLCK, slot, 1)) {
    ::close(fd);
    return;
  }
  lock_fd_ = fd;
}

DirLock::~DirLock() {
  if (lock_fd_ >= 0) ::close(lock_fd_);  // closing lets go of the lock
  if (dir_fd_ >= 0) ::close(dir_fd_);
}

bool move_aside(int dir_fd, const std::string& name, FileId id) {
  struct stat st;
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !(id_of(st) == id))
    return false;
  const std::string base = name + ".bad-" + std::to_string(static_cast<long long>(::time(nullptr)));
  for (int i = 0; i < kAsideTries; ++i) {
    const std::string aside = i == 0 ? base : base + "-" + std::to_string(i);
    const int err = rename_no_replace(dir_fd, name.c_str(), aside.c_str());
    if (err == 0) return true;
    if (err != EEXIST) return false;
  }
  return false;
}

namespace {
constexpr char kTallyName[] = "/.sources";
}  // namespace

uint64_t made_files(const std::string& dir) {
  const std::string path = dir + kTallyName;
  const Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0 && (errno == ENOENT || errno == ENOTDIR)) return 0;
  struct stat st;
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) {
    return UINT64_MAX;  // something else at the name: counted as full
  }
  return static_cast<uint64_t>(st.st_size);
}

bool note_made_file(const std::string& dir) {
  const std::string path = dir + kTallyName;
  Fd fd(::open(path.c_str(),
               O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
               0666));
  struct stat st;
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return write_all(fd.get(), "\n") && fd.close();
}

bool replace_file(int dir_fd, const std::string& name, std::string_view text) {
  bool failed = false;
  std::string temp = write_unnamed(dir_fd, name, text, failed);
  if (failed) return false;
  if (temp.empty()) temp = write_named(dir_fd, name, text);
  if (temp.empty()) return false;
  if (::renameat(dir_fd, temp.c_str(), dir_fd, name.c_str()) != 0) {
    ::unlinkat(dir_fd, temp.c_str(), 0);
    return false;
  }
  return ::fsync(dir_fd) == 0;
}

std::string stage_file(int dir_fd, const std::string& name, std::string_view text) {
  return write_named(dir_fd, name, text, false);
}

bool commit_staged(int dir_fd, const std::string& temp, const std::string& name) {
  if (::renameat(dir_fd, temp.c_str(), dir_fd, name.c_str()) == 0) return true;
  ::unlinkat(dir_fd, temp.c_str(), 0);
  return false;
}

void drop_staged(int dir_fd, const std::string& temp) { ::unlinkat(dir_fd, temp.c_str(), 0); }

bool sync_file_system(int fd) { return ::syncfs(fd) == 0; }

namespace {
constexpr char kJournalName[] = ".journal";
// Times the journal may be replaced under a waiting opener before it gives up.
constexpr int kJournalOpenTries = 8;
}  // namespace

namespace {

// Writers' journal descriptors, kept from one save to the next by the
// thread that opened them: each thread its own, since open file description
// locks exclude descriptions, not the threads that share one; and for the
// process that opened them, since a child after fork shares them too.
struct KeptJournal {
  std::string path;
  int fd = -1;
  FileId id;
  uint64_t forks = 0;  // forks() when it was opened
  bool busy = false;   // held by a JournalFile now
};

struct KeptJournals {
  std::vector<KeptJournal> list;
  ~KeptJournals() {
    for (const KeptJournal& k : list) ::close(k.fd);
  }
};

constexpr size_t kKeptJournals = 4;

std::vector<KeptJournal>& kept_journals() {
  thread_local KeptJournals kept;
  return kept.list;
}

// Children forked so far, as the child counts them: a kept descriptor
// opened under another count belongs to a parent. Counted by an atfork
// handler instead of asking getpid at every save (a system call each time
// since glibc no longer caches it).
std::atomic<uint64_t> g_forks{0};
void note_fork() { g_forks.fetch_add(1, std::memory_order_relaxed); }
uint64_t forks() {
  static const bool counted = ::pthread_atfork(nullptr, nullptr, note_fork) == 0;
  // Without the handler the process's id tells instead.
  return counted ? g_forks.load(std::memory_order_relaxed)
                 : uint64_t{1} << 63 | static_cast<uint64_t>(::getpid());
}

bool unlock(int fd) {
  struct flock range {};
  range.l_type = F_UNLCK;
  range.l_whence = SEEK_SET;
  return ::fcntl(fd, F_OFD_SETLK, &range) == 0;
}

}  // namespace

JournalFile::JournalFile(const std::string& root, bool exclusive)
    : root_(root), path_(root + "/" + kJournalName) {
  if (exclusive && open_kept()) return;
  for (int i = 0; i < kJournalOpenTries; ++i) {
    if (!open_once(exclusive)) continue;
    if (exclusive && state_ == Open::kHeld) keep();
    return;
  }
  state_ = Open::kFailed;
}

// The thread's kept descriptor of the journal, locked, when it is still
// the file at the name; false to open it anew.
bool JournalFile::open_kept() {
  std::vector<KeptJournal>& list = kept_journals();
  auto it = list.begin();
  while (it != list.end() && it->path != path_) ++it;
  if (it == list.end() || it->busy) return false;  // a second holder opens its own
  const auto drop = [&] {
    ::close(it->fd);
    list.erase(it);
  };
  if (it->forks != forks()) {
    drop();
    return false;
  }
  if (!wait_for_lock(it->fd, F_WRLCK, 0, 0)) {
    state_ = Open::kFailed;
    return true;
  }
  struct stat now;
  if (::lstat(path_.c_str(), &now) != 0 || !(id_of(now) == it->id)) {
    // Replaced or removed since: the name decides.
    unlock(it->fd);
    drop();
    return false;
  }
  fd_ = it->fd;
  id_ = it->id;
  size_ = static_cast<uint64_t>(now.st_size);
  state_ = Open::kHeld;
  kept_ = true;
  it->busy = true;
  return true;
}

void JournalFile::keep() {
  std::vector<KeptJournal>& list = kept_journals();
  for (auto it = list.begin(); it != list.end();) {
    if (it->path == path_ && !it->busy) {
      ::close(it->fd);
      it = list.erase(it);
    } else {
      ++it;
    }
  }
  if (list.size() >= kKeptJournals) {
    const auto idle = std::find_if(list.begin(), list.end(), [](const auto& k) { return !k.busy; });
    if (idle == list.end()) return;
    ::close(idle->fd);
    list.erase(idle);
  }
  list.push_back({path_, fd_, id_, forks(), true});
  kept_ = true;
}

// One attempt; false when the file at the name changed while waiting.
bool JournalFile::open_once(bool exclusive) {
  if (fd_ >= 0) ::close(fd_);
  state_ = Open::kFailed;
  // Readers open it read-only: a root that others write may be read by anyone.
  fd_ = ::open(path_.c_str(),
               (exclusive ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd_ < 0) {
    // Nothing, or no regular file (a link, a directory), at the name.
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP || errno == EISDIR)
      state_ = Open::kOff;
    return true;
  }
  struct stat st, now;
  if (::fstat(fd_, &st) != 0) return true;
  if (!S_ISREG(st.st_mode)) {
    state_ = Open::kOff;  // something else at the name journals nothing
    return true;
  }
  if (!wait_for_lock(fd_, exclusive ? F_WRLCK : F_RDLCK, 0, 0)) return true;
  if (::lstat(path_.c_str(), &now) != 0) {
    if (errno == ENOENT) state_ = Open::kOff;  // turned off while waiting
    return errno == ENOENT;
  }
  if (!(id_of(now) == id_of(st))) return false;
  // The name's file is the one locked: its size is the file's, which no
  // writer changes while the lock is held.
  id_ = id_of(now);
  size_ = static_cast<uint64_t>(now.st_size);
  state_ = Open::kHeld;
  return true;
}

JournalFile::~JournalFile() {
  if (!kept_) {
    if (fd_ >= 0) ::close(fd_);
    return;
  }
  std::vector<KeptJournal>& list = kept_journals();
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->fd != fd_) continue;
    // A lock that cannot be let go of is let go of with the descriptor.
    if (unlock(fd_)) {
      it->busy = false;
    } else {
      ::close(fd_);
      list.erase(it);
    }
    return;
  }
}

bool JournalFile::read_at(uint64_t offset, size_t len, std::string& out) const {
  out.resize(len);
  size_t got = 0;
  while (got < len) {
    const ssize_t n = ::pread(fd_, out.data() + got, len - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

namespace {

bool pwrite_all(int fd, const char* p, size_t n, uint64_t offset) {
  while (n > 0) {
    const ssize_t done = ::pwrite(fd, p, n, static_cast<off_t>(offset));
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return false;
    p += done;
    n -= static_cast<size_t>(done);
    offset += static_cast<uint64_t>(done);
  }
  return true;
}

}  // namespace

namespace {

std::atomic<uint32_t> g_sync_every_ms{0};

// When each journal file was last flushed, for interval flushes (a few
// journals per process; forgotten wholesale past a bound).
Mutex g_synced_mu;
std::vector<std::pair<FileId, std::chrono::steady_clock::time_point>> g_synced
    TV_GUARDED_BY(g_synced_mu);
constexpr size_t kSyncedJournals = 64;

// Whether a write to the file must be flushed before it returns: always
// without an interval, else when the last flush is that long ago.
bool flush_due(const FileId& id) {
  const uint32_t every = g_sync_every_ms.load(std::memory_order_relaxed);
  if (every == 0) return true;
  const auto now = std::chrono::steady_clock::now();
  MutexLock lock(g_synced_mu);
  for (auto& [file, at] : g_synced) {
    if (!(file == id)) continue;
    if (now - at < std::chrono::milliseconds(every)) return false;
    at = now;
    return true;
  }
  if (g_synced.size() >= kSyncedJournals) g_synced.clear();
  g_synced.emplace_back(id, now);
  return true;
}

void note_flushed(const FileId& id) {
  MutexLock lock(g_synced_mu);
  for (auto& [file, at] : g_synced) {
    if (file == id) at = std::chrono::steady_clock::now();
  }
}

}  // namespace

void set_journal_sync_every(uint32_t ms) { g_sync_every_ms.store(ms, std::memory_order_relaxed); }
uint32_t journal_sync_every() { return g_sync_every_ms.load(std::memory_order_relaxed); }

bool JournalFile::sync() {
  if (fd_ < 0 || ::fdatasync(fd_) != 0) return false;
  note_flushed(id_);
  return true;
}

bool JournalFile::write_at(uint64_t offset, std::string_view bytes, uint64_t grow_to) {
  if (grow_to == 0 && size_ > offset && ::ftruncate(fd_, static_cast<off_t>(offset)) != 0)
    return false;
  if (grow_to == 0) size_ = offset;
  static const char kZeros[64 << 10] = {};
  bool ok = pwrite_all(fd_, bytes.data(), bytes.size(), offset);
  uint64_t end = offset + bytes.size();
  const bool grows = grow_to != 0 && end > size_;
  while (ok && grows && end < grow_to) {
    const auto n = static_cast<size_t>(std::min<uint64_t>(grow_to - end, sizeof kZeros));
    ok = pwrite_all(fd_, kZeros, n, end);
    end += n;
  }
  if (ok && (!flush_due(id_) || ::fdatasync(fd_) == 0)) {
    size_ = std::max(size_, end);
    return true;
  }
  // Whatever of it is there must not be read as a record: a record's first
  // bytes (or the head's) hold its checksum.
  if (grow_to == 0) {
    if (::ftruncate(fd_, static_cast<off_t>(offset)) == 0) size_ = offset;
  } else {
    [[maybe_unused]] const ssize_t n = ::pwrite(fd_, kZeros, 16, static_cast<off_t>(offset));
  }
  return false;
}

bool JournalFile::renew(std::string_view text) {
  const Fd root(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0 || !replace_file(root.get(), kJournalName, text)) return false;
  size_ = text.size();
  return true;
}

bool JournalFile::keep_aside() {
  const Fd root(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return root.get() >= 0 && move_aside(root.get(), kJournalName, id_) && ::fsync(root.get()) == 0;
}

bool JournalFile::remove() {
  const Fd root(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return root.get() >= 0 && ::unlinkat(root.get(), kJournalName, 0) == 0 &&
         ::fsync(root.get()) == 0;
}

bool journal_exists(const std::string& root) {
  struct stat st;
  const std::string path = root + "/" + kJournalName;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool create_journal(const std::string& root) {
  std::error_code ec;
  std::filesystem::create_directories(root, ec);  // a failure shows in the open
  const std::string path = root + "/" + kJournalName;
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
               0666));
  if (fd.get() < 0 || !fd.close()) return false;
  const Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return dir.get() >= 0 && ::fsync(dir.get()) == 0 && journal_exists(root);
}

}  // namespace tv
