#include "store/registry_delta.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>
#include <vector>

#include "store/journal_record.h"
#include "store/registry_disk.h"
#include "store/registry_text.h"
#include "store/store_memo.h"
#include "wire/bytes.h"
#include "wire/counters.h"
#include "wire/crc32c.h"
#include "wire/mutex.h"
#include "wire/thread_buffers.h"

namespace tv {

namespace {

constexpr std::string_view kBindingMagic = "TVDB";
constexpr size_t kBindingBytes = 20;

std::string delta_of(const std::string& name) {
  std::string d = name;
  d += kDeltaSuffix;
  return d;
}

std::string binding_of(std::string_view file) {
  uint8_t b[kBindingBytes];
  std::memcpy(b, kBindingMagic.data(), 4);
  store_u64be(b + 4, file.size());
  store_u32be(b + 12, crc32c(file.data(), file.size()));
  store_u32be(b + 16, crc32c(b, 16));
  return std::string(reinterpret_cast<const char*>(b), sizeof b);
}

enum class Binding : uint8_t { kMatches, kStale, kBad };

Binding check_binding(std::string_view delta, std::string_view file) {
  if (delta.size() < kBindingBytes || delta.substr(0, 4) != kBindingMagic) return Binding::kBad;
  const auto* b = reinterpret_cast<const uint8_t*>(delta.data());
  if (load_u32be(b + 16) != crc32c(b, 16)) return Binding::kBad;
  return delta.substr(0, kBindingBytes) == binding_of(file) ? Binding::kMatches : Binding::kStale;
}

// The entries of a delta's journal (the bytes after the binding) installed
// into reg in order, and where its records end; false when the journal has
// no head or an entry cannot be read.
bool apply_journal(std::string_view journal, SourceTemplates* reg, JournalTail& tail) {
  tail = JournalTail();
  if (!read_journal_head(journal, tail.nonce)) return false;
  tail.headed = true;
  tail.end = kJournalHeadBytes;
  for (const auto& record : journal_records_in(journal)) {
    const uint64_t offset = record.first;
    const size_t size = record.second;
    tail.end = offset + size;
    if (reg == nullptr) continue;
    const std::string_view payload =
        journal.substr(offset + kJournalHeaderBytes, size - kJournalHeaderBytes);
    bool ok = true;
    const auto visit = [&](uint32_t, uint32_t, size_t at, size_t n) {
      if (!ok) return;
      JournalCursor c(payload.substr(at, n), false);
      uint32_t tid;
      JournalEntrySig sig;
      ValueList values;
      if (!read_journal_entry(c, tid, &sig, &values) || !c.done()) {
        ok = false;
        return;
      }
      if (tid == kJournalWindowTid) {
        ok = read_journal_window(values, reg->replay_window);
        return;
      }
      if (sig.placed) {
        // An earlier record's bytes, as they were written there.
        const JournalSigs::At& p = sig.at;
        if (p.offset >= offset || offset - p.offset < p.size ||
            crc32c(journal.data() + p.offset, p.size) != p.crc) {
          ok = false;
          return;
        }
        sig.bytes = journal.substr(p.offset, p.size);
      }
      reg->install_template(tid, std::string(sig.bytes), std::move(values));
      reg->note_loaded_tid(tid);
    };
    // A delta holds one source's entries: its own, whatever aid they name.
    if (!for_each_journal_entry(payload, false, visit) || !ok) return false;
  }
  return true;
}

FileMemo::DeltaSeen seen_of(const struct stat& delta, uint64_t end, const JournalNonce& nonce,
                            const struct stat& file) {
  FileMemo::DeltaSeen s;
  s.delta = {static_cast<uint64_t>(delta.st_dev), static_cast<uint64_t>(delta.st_ino)};
  s.delta_size = static_cast<uint64_t>(delta.st_size);
  s.end = end;
  s.nonce = nonce;
  s.file = {static_cast<uint64_t>(file.st_dev), static_cast<uint64_t>(file.st_ino)};
  s.file_size = static_cast<uint64_t>(file.st_size);
  s.file_mtime_ns = static_cast<int64_t>(file.st_mtim.tv_sec) * 1000000000 + file.st_mtim.tv_nsec;
  return s;
}

// Whether what this table's last save saw is still what is on disk: the
// same delta of the same size beside the same, unchanged file.
bool still_seen(const FileMemo* memo, const struct stat& delta, const struct stat& file) {
  if (memo == nullptr || !memo->delta_seen) return false;
  const FileMemo::DeltaSeen now = seen_of(delta, 0, {}, file);
  const FileMemo::DeltaSeen& was = *memo->delta_seen;
  return was.delta == now.delta && was.delta_size == now.delta_size && was.file == now.file &&
         was.file_size == now.file_size && was.file_mtime_ns == now.file_mtime_ns;
}

bool read_fd(int fd, uint64_t size, std::string& out) {
  out.resize(static_cast<size_t>(size));
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

bool pwrite_all(int fd, std::string_view bytes, uint64_t offset) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

// Deltas written and not flushed yet (interval durability), by path, with
// the time of their first write since their last flush.
struct Unflushed {
  std::string dir;
  std::string name;
  std::chrono::steady_clock::time_point since;
};
Mutex g_unflushed_mu;
std::vector<Unflushed> g_unflushed TV_GUARDED_BY(g_unflushed_mu);
// Past this many, a write flushes them all at once.
constexpr size_t kMaxUnflushed = 1024;

bool flush_path(const Unflushed& u) {
  const Fd dir(::open(u.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return errno == ENOENT;  // removed with its files
  const Fd fd(::openat(dir.get(), u.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  // A delta removed meanwhile went into its file, which was flushed.
  if (fd.get() < 0) return errno == ENOENT && ::fsync(dir.get()) == 0;
  return ::fdatasync(fd.get()) == 0 && ::fsync(dir.get()) == 0;
}

// Takes the entries that keep returns true for out of the list.
template <class Keep>
std::vector<Unflushed> take_unflushed(Keep keep) TV_REQUIRES(g_unflushed_mu) {
  std::vector<Unflushed> taken, left;
  for (Unflushed& u : g_unflushed) (keep(u) ? taken : left).push_back(std::move(u));
  g_unflushed = std::move(left);
  return taken;
}

bool flush_all(const std::vector<Unflushed>& list) {
  bool ok = true;
  for (const Unflushed& u : list) ok = flush_path(u) && ok;
  return ok;
}

// After a delta was written at dir_fd/name: flushed now without an
// interval; else noted, and every delta whose interval ran out flushed.
bool after_write(int fd, int dir_fd, const std::string& dir, const std::string& name,
                 bool created) {
  const uint32_t every = journal_sync_every();
  if (every == 0) return ::fdatasync(fd) == 0 && (!created || ::fsync(dir_fd) == 0);
  const auto now = std::chrono::steady_clock::now();
  std::vector<Unflushed> due;
  {
    MutexLock lock(g_unflushed_mu);
    bool noted = false;
    for (const Unflushed& u : g_unflushed) noted = noted || (u.dir == dir && u.name == name);
    if (!noted) g_unflushed.push_back({dir, name, now});
    const bool all = g_unflushed.size() > kMaxUnflushed;
    due = take_unflushed([&](const Unflushed& u) {
      return all || now - u.since >= std::chrono::milliseconds(every);
    });
  }
  flush_all(due);  // others' deltas: a failure there is theirs to meet
  return true;
}

struct DeltaScratch {
  JournalRecords records;
  std::string file;
  std::string delta;
};

// Writes the file whole as the union of what is on disk (the file and the
// delta, which holds reg's changes by now) and reg, then removes the delta.
// False leaves both as they were.
bool write_whole(uint32_t aid, SourceTemplates& reg, int dir_fd, const std::string& name,
                 std::string_view file, std::string_view delta, uint64_t& stamp) {
  Result<SourceTemplates> disk = parse_registry_text(file);
  JournalTail tail;
  if (!disk.ok() || !apply_journal(delta.substr(kBindingBytes), &*disk, tail)) return false;
  std::string text;
  if (merge_registry_templates(aid, reg, &*disk, text, stamp) != MergeOutcome::kOk ||
      !replace_file(dir_fd, name, text)) {
    stamp = 0;
    return false;
  }
  // The file holds the delta now; one left by a crash here is stale.
  remove_delta(dir_fd, name);
  file_memo(reg).delta_seen.reset();
  return true;
}

}  // namespace

DeltaRead apply_delta(int dir_fd, const std::string& name, std::string_view file,
                      SourceTemplates& reg) {
  std::string bytes;
  FileId id;
  const ReadOutcome read =
      read_regular_file(dir_fd, delta_of(name).c_str(), kMaxDeltaBytes, bytes, id);
  if (read == ReadOutcome::kMissing) return DeltaRead::kNone;
  if (read != ReadOutcome::kRead) return DeltaRead::kBad;
  return apply_delta_bytes(bytes, file, reg);
}

DeltaRead apply_delta_bytes(std::string_view delta, std::string_view file, SourceTemplates& reg) {
  if (delta.empty()) return DeltaRead::kNone;  // made, never written
  const Binding binding = check_binding(delta, file);
  if (binding == Binding::kStale) return DeltaRead::kNone;
  JournalTail tail;
  if (binding == Binding::kBad || !apply_journal(delta.substr(kBindingBytes), &reg, tail)) {
    return DeltaRead::kBad;
  }
  return DeltaRead::kApplied;
}

bool has_delta(int dir_fd, const std::string& name) {
  struct stat st;
  return ::fstatat(dir_fd, delta_of(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

void remove_delta(int dir_fd, const std::string& name) {
  ::unlinkat(dir_fd, delta_of(name).c_str(), 0);
}

DeltaSave save_to_delta(uint32_t aid, SourceTemplates& reg, int dir_fd, const std::string& dir,
                        const std::string& name, uint64_t& stamp) {
  stamp = 0;
  const std::string dname = delta_of(name);
  struct stat fst, dst;
  if (::fstatat(dir_fd, name.c_str(), &fst, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(fst.st_mode))
    return DeltaSave::kNotUsed;
  const bool has_delta = ::fstatat(dir_fd, dname.c_str(), &dst, AT_SYMLINK_NOFOLLOW) == 0;
  if (!has_delta && static_cast<uint64_t>(fst.st_size) < kDeltaFromBytes)
    return DeltaSave::kNotUsed;
  // A file too large to load is the caller's to set aside.
  if (static_cast<uint64_t>(fst.st_size) > kMaxRegistryFileBytes) return DeltaSave::kNotUsed;
  const Fd fd(::openat(dir_fd, dname.c_str(),
                       O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666));
  if (fd.get() < 0 || ::fstat(fd.get(), &dst) != 0 || !S_ISREG(dst.st_mode))
    return DeltaSave::kFailed;

  DeltaScratch& scratch = thread_buffers<DeltaScratch>();
  std::string& file = scratch.file;
  std::string& delta = scratch.delta;
  file.clear();
  delta.clear();
  const auto release = [&] {
    release_large(file, delta);
    scratch.records.release_large();
  };
  FileMemo& memo = file_memo(reg);
  JournalTail tail;  // in the delta's journal offsets; end 0: a new delta
  bool created = false;
  if (still_seen(&memo, dst, fst)) {
    tail.end = memo.delta_seen->end;
    tail.headed = true;
    tail.nonce = memo.delta_seen->nonce;
  } else {
    // Another writer's save, a new delta or a crash since: read them both.
    const auto size = static_cast<uint64_t>(dst.st_size);
    const Fd f(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat again;
    if (f.get() < 0 || ::fstat(f.get(), &again) != 0 || again.st_ino != fst.st_ino ||
        !read_fd(f.get(), static_cast<uint64_t>(again.st_size), file) || (size > kMaxDeltaBytes) ||
        !read_fd(fd.get(), size, delta)) {
      release();
      return DeltaSave::kFailed;
    }
    fst = again;
    const Binding binding = size == 0 ? Binding::kStale : check_binding(delta, file);
    if (binding == Binding::kMatches &&
        !apply_journal(std::string_view(delta).substr(kBindingBytes), nullptr, tail)) {
      // A delta that does not read: kept aside, as a file that does not load.
      if (!move_aside(dir_fd, dname,
                      {static_cast<uint64_t>(dst.st_dev), static_cast<uint64_t>(dst.st_ino)})) {
        release();
        return DeltaSave::kFailed;
      }
      count(Counter::kRegistryMovedAside);
      release();
      return save_to_delta(aid, reg, dir_fd, dir, name, stamp);
    }
    if (binding != Binding::kMatches) {
      // Stale (or empty): started over, bound to the file as it is, which
      // must load (else the caller sets it aside and writes it anew).
      if (!parse_registry_text(file).ok()) {
        remove_delta(dir_fd, name);
        release();
        return DeltaSave::kNotUsed;
      }
      if (::ftruncate(fd.get(), 0) != 0) {
        release();
        return DeltaSave::kFailed;
      }
      tail = JournalTail();
      created = true;
    }
  }
  // Bytes after the last record are a save that never returned.
  const uint64_t at = created ? 0 : kBindingBytes + tail.end;
  if (static_cast<uint64_t>(dst.st_size) > at &&
      ::ftruncate(fd.get(), static_cast<off_t>(at)) != 0) {
    release();
    return DeltaSave::kFailed;
  }
  const FileId did{static_cast<uint64_t>(dst.st_dev), static_cast<uint64_t>(dst.st_ino)};
  tail.identity = journal_identity(did, tail);  // 0 for a new delta
  JournalRecords& records = scratch.records;
  records.start(tail);
  if (!records.add(aid, reg)) {  // more than a record may carry
    release();
    return DeltaSave::kFailed;
  }
  if (records.empty()) {
    if (created) remove_delta(dir_fd, name);  // nothing to bind yet
    release();
    return DeltaSave::kSaved;
  }
  std::string_view bytes = records.finish();
  std::string first;
  if (created) {
    first = binding_of(file);
    first.append(bytes);
    bytes = first;
  }
  if (at + bytes.size() > kMaxDeltaBytes) {
    count(Counter::kRefusedFileBytes);
    release();
    return DeltaSave::kFailed;
  }
  if (!pwrite_all(fd.get(), bytes, at) || !after_write(fd.get(), dir_fd, dir, dname, created)) {
    // Not to be read as a record: the delta ends where it did.
    [[maybe_unused]] const int cut = ::ftruncate(fd.get(), static_cast<off_t>(at));
    release();
    return DeltaSave::kFailed;
  }
  const uint64_t delta_bytes = at + bytes.size();
  dst.st_size = static_cast<off_t>(delta_bytes);
  const JournalTail after = records.after();
  records.mark_written(journal_identity(did, after));
  memo.delta_seen = seen_of(dst, after.end, after.nonce, fst);
  if (delta_bytes > std::max<uint64_t>(static_cast<uint64_t>(fst.st_size), kDeltaFromBytes)) {
    // Outgrew its file: written whole, with the delta in it. A failure
    // leaves the saved delta beside the file, to try again next time.
    FileId id;
    if (read_regular_file(dir_fd, name.c_str(), kMaxRegistryFileBytes, file, id) ==
            ReadOutcome::kRead &&
        id == memo.delta_seen->file && read_fd(fd.get(), delta_bytes, delta)) {
      write_whole(aid, reg, dir_fd, name, file, delta, stamp);
    }
  }
  release();
  return DeltaSave::kSaved;
}

bool sync_deltas(std::string_view root) {
  std::vector<Unflushed> due;
  {
    MutexLock lock(g_unflushed_mu);
    due = take_unflushed([&](const Unflushed& u) {
      return u.dir.size() > root.size() && u.dir.compare(0, root.size(), root) == 0 &&
             u.dir[root.size()] == '/';
    });
  }
  return flush_all(due);
}

}  // namespace tv
