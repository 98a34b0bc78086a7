// File system steps of the registry files, each safe against what another
// process, or whoever else can write the directory, may have put there:
//
// - reads open only regular files, never block (a FIFO at the name answers
//   at once) and never follow a symbolic link at the file name;
// - writers of one file, in this process or another, take turns under an
//   advisory lock on one byte of the directory's ".lock" file (the byte at
//   the source id), waited for a bounded time;
// - a file that does not load is renamed aside, never replaced;
// - a new file is written under a name no other writer can pick, flushed to
//   the disk, renamed over the old one, and the rename flushed too.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace tv {

// A descriptor closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports whether the close succeeded (a write error may
  // show only here).
  bool close() {
    const int fd = fd_;
    fd_ = -1;
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int fd_;
};

// Device and inode of a directory entry: tells whether a name still means
// the file that was read.
struct FileId {
  uint64_t dev = 0;
  uint64_t ino = 0;
  bool operator==(const FileId&) const = default;
};

enum class ReadOutcome : uint8_t {
  kMissing,     // nothing at the name (or a path component is no directory)
  kRead,        // a regular file, read whole
  kTooLarge,    // a regular file above the size limit, not read
  kNotAFile,    // a directory, symbolic link, FIFO, device or socket
  kUnreadable,  // a file this process may not open or read
};

// Reads the file at name, relative to dir_fd (AT_FDCWD for a path), into
// out when it is a regular file of at most max_bytes. id is set for every
// outcome but kMissing and kUnreadable.
ReadOutcome read_regular_file(int dir_fd, const char* name, uint64_t max_bytes, std::string& out,
                              FileId& id);

// Takes an open file description lock (F_RDLCK or F_WRLCK) on bytes
// [start, start + len) of fd (len 0: to the end of any size), waiting for
// other holders at most a few seconds. False when it is not held.
bool wait_for_lock(int fd, short type, uint64_t start, uint64_t len);

// The lock of one file of a directory: opens the directory and holds an
// exclusive advisory lock on byte slot of its ".lock" file (created when
// missing, never written) until destroyed. Open file description locks:
// they exclude each other between threads of one process as well as
// between processes. Waits for another holder at most a few seconds; ok()
// tells whether the lock is held.
class DirLock {
 public:
  DirLock(const std::string& dir, uint32_t slot);
  ~DirLock();
  DirLock(const DirLock&) = delete;
  DirLock& operator=(const DirLock&) = delete;

  bool ok() const { return lock_fd_ >= 0; }
  int dir_fd() const { return dir_fd_; }

 private:
  int dir_fd_ = -1;
  int lock_fd_ = -1;
};

// Renames name to "<name>.bad-<unix time>", or with "-1", "-2", ... after it
// when that exists, provided name is still the entry id; never replaces
// another entry. Caller holds the file's lock.
bool move_aside(int dir_fd, const std::string& name, FileId id);

// Makes name hold exactly text: written to a temporary file (unnamed where
// the file system allows, else a random name created exclusively), flushed,
// renamed over name, and the directory flushed. On failure name is as it
// was and no temporary file remains. Caller holds the file's lock.
bool replace_file(int dir_fd, const std::string& name, std::string_view text);

// replace_file in steps, for many files at once with two flushes in all:
// stage_file writes text to a new temporary file beside name, not flushed
// ("" on failure); once every file is staged, sync_file_system flushes the
// file system of fd, commit_staged renames each over its name (removing it
// on failure), and sync_file_system flushes the renames. drop_staged removes
// a staged file not committed. Caller holds each file's lock throughout.
std::string stage_file(int dir_fd, const std::string& name, std::string_view text);
bool commit_staged(int dir_fd, const std::string& temp, const std::string& name);
void drop_staged(int dir_fd, const std::string& temp);
bool sync_file_system(int fd);

// The tally of files made under a directory: its file ".sources" grows by
// one byte for every file made (appended, so writers in several processes
// need no lock), and its size is the count; 0 when it is missing, the
// largest count when something other than a regular file is there. Not
// exact under a crash between the two steps or concurrent makers, but off
// by no more than the makers at work.
uint64_t made_files(const std::string& dir);
bool note_made_file(const std::string& dir);

// A root's write-ahead journal, root/.journal: a root is journaled while a
// regular file stands at that name. Opened and locked as a whole (shared
// for readers, exclusive for writers), and checked after the lock is taken
// to be still the file at the name, since whoever empties the journal
// replaces it by a fresh file.
// A writer's descriptor is kept by its thread from one holder to the next
// (a save then opens nothing), and checked each time to be still the file
// at the name.
// Journal flushes: 0 before every write returns, else at most every that
// many milliseconds (process-wide).
void set_journal_sync_every(uint32_t ms);
uint32_t journal_sync_every();

class JournalFile {
 public:
  enum class Open : uint8_t { kHeld, kOff, kFailed };

  JournalFile(const std::string& root, bool exclusive);
  ~JournalFile();
  JournalFile(const JournalFile&) = delete;
  JournalFile& operator=(const JournalFile&) = delete;

  Open state() const { return state_; }
  FileId id() const { return id_; }
  uint64_t size() const { return size_; }

  // len bytes at offset into out; false when fewer are there.
  bool read_at(uint64_t offset, size_t len, std::string& out) const;
  // Writes bytes at offset (what follows it never completed) and flushes
  // them to the disk. With grow_to 0 the file is first cut at offset. Else
  // what follows stays, and bytes that pass the file's size are followed by
  // zeros up to grow_to: later writes then overwrite zeros already on disk,
  // and the flush has no size to record. A write that fails is made
  // unreadable where it can be (cut off, or its first bytes zeroed).
  // Exclusive holders only.
  bool write_at(uint64_t offset, std::string_view bytes, uint64_t grow_to);
  // Flushes the file to the disk now (what interval flushes left).
  bool sync();
  // Replaces the file by a fresh one holding text (new inode); the lock
  // held is then on the old file, which whoever waits for it leaves for
  // the new one.
  bool renew(std::string_view text);
  // Removes the name: the root is no longer journaled.
  bool remove();
  // Renames the file aside, ".journal.bad-<unix time>", keeping what it
  // holds (for a journal whose damaged bytes a fold could not read); the
  // root then has no journal until renew.
  bool keep_aside();

 private:
  bool open_once(bool exclusive);
  bool open_kept();
  void keep();

  std::string root_;
  std::string path_;
  int fd_ = -1;
  bool kept_ = false;  // fd_ is the thread's kept descriptor: unlocked, not closed
  Open state_ = Open::kFailed;
  FileId id_;
  uint64_t size_ = 0;
};

// Whether root/.journal is a regular file.
bool journal_exists(const std::string& root);
// Creates root (and missing parents) and an empty root/.journal when none
// is there. True when a journal is there afterwards.
bool create_journal(const std::string& root);

}  // namespace tv
