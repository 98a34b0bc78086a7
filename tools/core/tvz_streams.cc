/*
 * Carries bytes between file descriptors and the packet framings. Input owns one buffer that
 * fill() compacts, grows and refills, and both content_line() and read() consume from its front.
 * PacketReader pulls packets out of an Input, and PacketWriter pushes them to an Output in the
 * same two framings. An Output that goes through a temporary file must end with a successful
 * finish(), which renames it into place; otherwise the destructor deletes it. The temporary path
 * is also kept in one process-wide buffer for the signal handler, so a single such Output is
 * covered at a time.
 */
#include "tvz_streams.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "tvz_wire.h"

namespace tvz {

void read_file_bytes(int fd, size_t size, std::string& text) {
  text.resize(size);
  size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    // A signal that interrupts the read is no failure, so the same range is tried again; end of
    // file and other errors stop the loop.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  // Cuts off the zero bytes that resize() put behind what was really read.
  text.resize(got);
}

// Why -o refused a file, the same for every command.
constexpr char kExistsError[] = "exists; -f (--force) replaces it, --append adds to it";

namespace {

// The smallest buffer Input allocates, and the step in which read_exactly() grows its result.
constexpr size_t kReadSize = size_t{64} << 10;

// An empty line counts as blank too, since the search finds nothing in it.
bool blank(std::string_view line) {
  return line.find_first_not_of(" \t") == std::string_view::npos;
}

// Compares device and inode rather than paths, so a hard link or a symbolic link to the same file
// is recognised.
bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The temporary output file, removed when a signal ends the run early.
char g_temp[PATH_MAX];

// Runs as a signal handler, so it keeps to a plain char array and async-signal-safe calls. The
// default action must be back before raise(), or the handler would be entered again; the process
// then dies by the signal itself, which its parent can see.
void remove_temp_and_die(int sig) {
  if (g_temp[0] != 0) unlink(g_temp);
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

void guard_temp(const std::string& path) {
  if (path.size() >= sizeof g_temp) return;  // mkstemp could not have made it either
  // The path is complete, with its final zero, before the handlers that read it are installed.
  std::memcpy(g_temp, path.c_str(), path.size() + 1);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) std::signal(sig, remove_temp_and_die);
}

// The handlers go first and the path second, so that no handler runs on a path being cleared.
void unguard_temp() {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) std::signal(sig, SIG_DFL);
  g_temp[0] = 0;
}

// Renames temp to target; without replace, a file that appeared at target
// meanwhile is kept (and a file system that cannot rename without replacing
// gets a hard link instead).
bool place(const std::string& temp, const std::string& target, bool replace) {
  if (replace) return rename(temp.c_str(), target.c_str()) == 0;
  if (renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
    return true;
  }
  // On failure errno is left by the last call that failed, and finish() reads it: link() also
  // reports EEXIST when the target exists, so both ways give the same message.
  if (errno != EINVAL || link(temp.c_str(), target.c_str()) != 0) return false;
  unlink(temp.c_str());
  return true;
}

// The permissions a new file gets under the process's umask.
mode_t new_file_mode() {
  // The mask can be read only by setting it, so it is put back at once. With a mask of 022 the
  // result is 0666 & ~022 = 0644.
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

}  // namespace

// ---- Input ------------------------------------------------------------------

Input::Input(const std::string& path, size_t max_line) : max_line_(max_line) {
  if (path.empty() || path == "-") {
    fd_ = STDIN_FILENO;
    name_ = "<stdin>";
  } else {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    owned_ = true;
    name_ = path;
  }
  if (fd_ < 0) {
    open_error_ = std::strerror(errno);
  } else if (fstat(fd_, &st_) != 0) {
    open_error_ = std::strerror(errno);
  } else if (S_ISDIR(st_.st_mode)) {
    open_error_ = "is a directory, not a file";
  }
  // ok() looks at fd_ alone, so a descriptor that opened but cannot be used, such as a directory,
  // must end as -1. Standard input is not closed here because it is not owned.
  if (!open_error_.empty() && fd_ >= 0) {
    if (owned_) ::close(fd_);
    fd_ = -1;
  }
}

Input::~Input() {
  if (owned_ && fd_ >= 0) ::close(fd_);
}

std::string Input::where(uint64_t line) const { return name_ + ":" + std::to_string(line); }

std::string Input::read_error() const { return std::strerror(read_errno_); }

// Reads more bytes behind the unread ones, moving them to the front and
// growing the buffer (up to a line's limit) when there is no room.
bool Input::fill() {
  // The end and an error are final: once either is met, the descriptor is not read again.
  if (at_end_ || read_errno_ != 0) return false;
  // This move, like the reallocation below, invalidates views handed out earlier and shifts
  // offsets, so callers must correct any position they kept.
  if (begin_ > 0) {
    std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (end_ == cap_) {
    // Binary reads never fill the buffer; lines grow it up to their limit.
    const size_t room = std::min(std::max(cap_ * 2, kReadSize), std::max(max_line_ + 2, kReadSize));
    std::unique_ptr<char[]> grown(new char[room]);
    if (end_ > 0) std::memcpy(grown.get(), buf_.get(), end_);
    buf_ = std::move(grown);
    cap_ = room;
  }
  if (on_pause_) {
    pollfd p{fd_, POLLIN, 0};
    // A zero timeout makes this a question, not a wait: 0 means nothing is ready and the read
    // below would block.
    if (poll(&p, 1, 0) == 0) on_pause_();
  }
  for (;;) {
    const ssize_t n = ::read(fd_, buf_.get() + end_, cap_ - end_);
    if (n > 0) {
      end_ += static_cast<size_t>(n);
      return true;
    }
    if (n == 0) {
      at_end_ = true;
      return false;
    }
    if (errno != EINTR) {
      read_errno_ = errno;
      return false;
    }
  }
}

// Consumes the line that ends at offset end, the position of its '\n' or end_ when the input stops
// without one; the min keeps begin_ from passing end_ in that case. The view points into buf_.
std::string_view Input::take_line(size_t end) {
  const char* p = buf_.get() + begin_;
  size_t len = end - begin_;
  begin_ = std::min(end + 1, end_);
  ++line_no_;
  while (len > 0 && (p[len - 1] == '\n' || p[len - 1] == '\r')) --len;
  return std::string_view(p, len);
}

Input::Line Input::content_line(std::string_view& out) {
  // Marks how far the search for '\n' has come, so a long line arriving in pieces is not searched
  // from its start after each fill().
  size_t scanned = begin_;
  for (;;) {
    const void* nl =
        end_ > scanned ? std::memchr(buf_.get() + scanned, '\n', end_ - scanned) : nullptr;
    const size_t end = nl ? static_cast<size_t>(static_cast<const char*>(nl) - buf_.get()) : end_;
    // A line break of "\r\n" does not count towards the limit.
    if (end - begin_ > max_line_ + 1) {
      ++line_no_;
      return Line::kTooLong;
    }
    // A last line without a line break is still delivered once no more bytes can come.
    if (nl != nullptr || (end_ > begin_ && (at_end_ || read_errno_ != 0))) {
      out = take_line(end);
      if (out.size() > max_line_) return Line::kTooLong;
      if (!blank(out)) return Line::kLine;
      scanned = begin_;
      continue;
    }
    const size_t consumed = begin_;
    // A failed fill() ends the input only when nothing is left; otherwise the next round hands out
    // the remainder as the last line.
    if (!fill() && end_ == begin_) return Line::kEnd;
    scanned = end - consumed;  // fill() moved the unread bytes to the front
  }
}

size_t Input::read(char* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    // Refills only an empty buffer, so large reads are copied out piece by piece and the buffer
    // stays at its size.
    if (begin_ == end_ && !fill()) break;
    const size_t take = std::min(n - got, end_ - begin_);
    std::memcpy(out + got, buf_.get() + begin_, take);
    begin_ += take;
    got += take;
  }
  return got;
}

bool Input::read_exactly(std::string& out, size_t n) {
  out.clear();
  while (out.size() < n) {
    const size_t at = out.size();
    // For n = 150000 the steps are 65536, 65536 and 18928 bytes. When the input ends early, out
    // keeps zero bytes behind the real ones, so its content is of no use after false.
    const size_t want = std::min(n - at, kReadSize);
    out.resize(at + want);
    if (read(out.data() + at, want) != want) return false;
  }
  return true;
}

// ---- Output -----------------------------------------------------------------

Output::~Output() {
  // Closing comes before discard(), and stdout is left open because it is not owned. After a
  // successful finish() temp_ is empty and discard() does nothing.
  if (owned_ && file_ != nullptr) std::fclose(file_);
  discard();
}

bool Output::open(const std::string& path, bool force, const Input& input, std::string& error) {
  force_ = force;
  // Only a regular file can be spoiled by writing over it; a terminal or a pipe may serve as both
  // input and output, so in stays null for those.
  const struct stat* in = input.ok() && S_ISREG(input.file().st_mode) ? &input.file() : nullptr;
  struct stat st {};
  if (path.empty() || path == "-") {
    name_ = "<stdout>";
    if (in != nullptr && fstat(STDOUT_FILENO, &st) == 0 && same_file(st, *in)) {
      error = "standard output is the input file " + input.name();
      return false;
    }
    file_ = stdout;
    return true;
  }
  name_ = path;
  if (stat(path.c_str(), &st) == 0) return open_existing(st, in, error);
  // Nothing at the path yet: no permissions to copy, and place() later decides what happens if a
  // file appears meanwhile.
  if (errno == ENOENT) return open_temporary(path, nullptr, error);
  error = std::strerror(errno);
  return false;
}

bool Output::open_existing(const struct stat& st, const struct stat* input, std::string& error) {
  if (input != nullptr && same_file(st, *input)) {
    error = "is the input file; write the output elsewhere";
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    error = "is a directory";
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    // A device or a pipe is written as it is: there is nothing to replace.
    file_ = std::fopen(name_.c_str(), "wb");
    owned_ = file_ != nullptr;
    if (!owned_) error = std::strerror(errno);
    return owned_;
  }
  if (!force_) {
    error = kExistsError;
    return false;
  }
  // Through a symbolic link, the file it names is the one replaced.
  char real[PATH_MAX];
  if (realpath(name_.c_str(), real) == nullptr) {
    error = std::strerror(errno);
    return false;
  }
  // The resolved path puts the temporary file beside the real file, and st passes on that file's
  // permissions.
  return open_temporary(real, &st, error);
}

bool Output::open_temporary(const std::string& target, const struct stat* existing,
                            std::string& error) {
  const size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  // For "out/a.bin" this gives "out/.a.bin.tvz-XXXXXX". It has to be in the target's directory
  // because a rename cannot cross file systems.
  std::string temp = dir + "." + base + ".tvz-XXXXXX";
  const int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  // mkostemp() creates the file with mode 0600, so the final permissions are set before the rename
  // makes it visible under its name.
  fchmod(fd, existing ? existing->st_mode & 07777 : new_file_mode());
  file_ = fdopen(fd, "wb");
  if (file_ == nullptr) {
    error = std::strerror(errno);
    ::close(fd);
    unlink(temp.c_str());
    return false;
  }
  owned_ = true;
  target_ = target;
  temp_ = std::move(temp);
  guard_temp(temp_);
  return true;
}

bool Output::open_direct(const std::string& path, bool force, bool append, std::string& error,
                         const Input* input) {
  if (path.empty() || path == "-") {
    name_ = "<stdout>";
    file_ = stdout;
    return true;
  }
  name_ = path;
  struct stat st {};
  // A failing stat() is not reported here: either the file is new, or fopen() below meets the
  // problem and gives the reason.
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      error = "is a directory";
      return false;
    }
    if (input != nullptr && input->ok() && S_ISREG(input->file().st_mode) &&
        same_file(st, input->file())) {
      error = "is the input file; write the output elsewhere";
      return false;
    }
    if (S_ISREG(st.st_mode) && !force && !append) {
      error = kExistsError;
      return false;
    }
  }
  // When both append and force are set, append wins and the old content stays.
  file_ = std::fopen(path.c_str(), append ? "ab" : "wb");
  owned_ = file_ != nullptr;
  if (!owned_) error = std::strerror(errno);
  return owned_;
}

// Safe to call repeatedly, since an empty temp_ means there is nothing to remove.
void Output::discard() {
  if (temp_.empty()) return;
  unlink(temp_.c_str());
  temp_.clear();
  unguard_temp();
}

bool Output::finish(std::string& error) {
  // write() does not report failures, so the stream's error flag is where an earlier failed write
  // shows up.
  if (std::fflush(file_) != 0 || std::ferror(file_) != 0) {
    error = "write error";
    return false;
  }
  if (temp_.empty()) return true;
  const int fd = fileno(file_);
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (fsync(fd) != 0) {
    error = std::string("write error: ") + std::strerror(errno);
    return false;
  }
  if (!place(temp_, target_, force_)) {
    error = errno == EEXIST ? "appeared while tvz ran and was kept; -f (--force) replaces it"
                            : std::strerror(errno);
    return false;
  }
  // Forgetting the name hands the file over: from here on the destructor has nothing to delete.
  temp_.clear();
  unguard_temp();
  return true;
}

// ---- Packet streams ---------------------------------------------------------

void PacketWriter::write(std::string_view packet) {
  // Length and frame, or text and line break, are built in one buffer and go out in one write. A
  // 5-byte packet becomes 00 00 00 05 and the frame, or 8 base64 characters and '\n'.
  buf_.clear();
  if (b64_) {
    base64_append(buf_, packet);
    buf_.push_back('\n');
  } else {
    put_u32(buf_, static_cast<uint32_t>(packet.size()));
    buf_.append(packet);
  }
  out_.write(buf_);
}

PacketReader::Next PacketReader::next(std::string_view& packet, std::string& where,
                                      std::string& error) {
  if (b64_) {
    const Input::Line line = in_.content_line(packet);
    if (line == Input::Line::kEnd) return Next::kEnd;
    // A line that is too long counts as well, so count() includes packets that came out broken.
    ++count_;
    where = in_.where(in_.line_no());
    if (line == Input::Line::kLine) return Next::kPacket;
    error = "the line is longer than " + std::to_string(in_.max_line()) + " bytes (--max-line)";
    return Next::kBroken;
  }
  char len_bytes[4];
  const size_t got = in_.read(len_bytes, 4);
  // Ending between packets is the normal end. A read error at this point gives kEnd too, and
  // in_.failed() tells the two apart.
  if (got == 0) return Next::kEnd;
  if (got < 4) {
    where = in_.name();
    error = "the input ends inside a packet length";
    return Next::kBroken;
  }
  const uint32_t len = load_u32(len_bytes);
  ++count_;
  where = in_.name() + ": packet " + std::to_string(count_);
  // The length is checked before any of the frame is read. After kBroken the position in a binary
  // stream is no longer at a packet's start.
  if (len == 0) {
    error = "length 0";
  } else if (len > in_.max_line()) {
    error = "length " + std::to_string(len) + " is above the limit of " +
            std::to_string(in_.max_line()) + " bytes (--max-line); not a packet stream?";
  } else if (!in_.read_exactly(frame_, len)) {
    error = "the input ends inside the packet";
  } else {
    // The view is into frame_ and lasts until the next call.
    packet = frame_;
    return Next::kPacket;
  }
  return Next::kBroken;
}

}  // namespace tvz
