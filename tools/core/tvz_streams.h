// Where tvz reads and writes: files or the standard streams, JSON lines in,
// and packet streams both ways (a 4-byte big-endian length and the frame, or
// one line of base64 per packet).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tvz {

// The longest line (a reading, or a packet in base64) and the longest packet
// tvz reads unless --max-line says otherwise. Readings are small messages:
// a line this long already holds tens of thousands of sensors.
constexpr size_t kDefaultMaxLine = size_t{1} << 20;
// The most --max-line allows: a packet's decompress request (its base64,
// 4/3 of it) stays below the library's 2 GiB limit.
constexpr size_t kMaxMaxLine = size_t{1} << 30;

// Reads up to size bytes of the open file fd into text (fewer when the file
// ends first or a read fails), for small files whose size fstat gave.
void read_file_bytes(int fd, size_t size, std::string& text);

// Reads a file or standard input through its own buffer, so that a line or
// packet never claims more memory than the limit allows and the caller hears
// when the input is about to wait for more bytes.
class Input {
 public:
  // An empty path or "-" is standard input.
  Input(const std::string& path, size_t max_line);
  ~Input();
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;

  // False when the input could not be opened; open_error() says why.
  bool ok() const { return fd_ >= 0; }
  const std::string& open_error() const { return open_error_; }
  const std::string& name() const { return name_; }
  size_t max_line() const { return max_line_; }
  // The file behind the input (for refusing to write over it).
  const struct stat& file() const { return st_; }
  // "name:line", how messages point at a line.
  std::string where(uint64_t line) const;

  // Called whenever the input has no bytes ready and is about to wait for
  // more: the moment to pass on what is pending, so that output keeps pace
  // with a live pipe.
  void on_pause(std::function<void()> f) { on_pause_ = std::move(f); }

  enum class Line { kLine, kEnd, kTooLong };
  // The next line that is not blank, without its line break. kTooLong for a
  // line above max_line() bytes (line_no() then names it). line_no() counts
  // every line read, blank or not. out stays valid until the next read.
  Line content_line(std::string_view& out);
  uint64_t line_no() const { return line_no_; }

  // Up to n bytes into out; fewer only at the end or on an error.
  size_t read(char* out, size_t n);
  // Exactly n bytes into out, false when the input ends first. Grows out as
  // the bytes come, so a length read from the input claims no memory that
  // the input does not fill.
  bool read_exactly(std::string& out, size_t n);
  bool failed() const { return read_errno_ != 0; }
  // The reason of a read error.
  std::string read_error() const;

 private:
  bool fill();
  std::string_view take_line(size_t end);

  int fd_ = -1;
  bool owned_ = false;
  std::string name_;
  std::string open_error_;
  struct stat st_ {};
  size_t max_line_;
  std::function<void()> on_pause_;
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0;
  size_t begin_ = 0;  // unread bytes are [begin_, end_)
  size_t end_ = 0;
  bool at_end_ = false;
  int read_errno_ = 0;
  uint64_t line_no_ = 0;
};

// Standard output, a device or pipe named by path, or a file written through
// a temporary file in its directory and renamed to its name by finish(): a
// run that fails leaves nothing at the path (and an existing file as it was).
class Output {
 public:
  Output() = default;
  ~Output();
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // Opens path ("" or "-": standard output). Refuses the input itself (the
  // same file, by device and inode), a directory, and an existing file
  // unless force. False with the reason in error.
  bool open(const std::string& path, bool force, const Input& input, std::string& error);
  const std::string& name() const { return name_; }
  void write(std::string_view bytes) { std::fwrite(bytes.data(), 1, bytes.size(), file_); }
  // Passes what was written on (to the pipe, terminal or temporary file).
  void flush() { std::fflush(file_); }
  // Flushes and, for a file, puts it in place; false with the reason in
  // error when anything could not be written.
  bool finish(std::string& error);
  // Opens path ("" or "-": standard output) to be written directly, as the
  // output comes, as a service's output or one appended to is: an existing
  // file is refused unless append (added to) or force (emptied first), and
  // so is the input, when given. False with the reason in error.
  bool open_direct(const std::string& path, bool force, bool append, std::string& error,
                   const Input* input = nullptr);

 private:
  // A file at name_ already: refused, written directly, or replaced.
  bool open_existing(const struct stat& st, const struct stat* input, std::string& error);
  bool open_temporary(const std::string& target, const struct stat* existing, std::string& error);
  void discard();

  std::FILE* file_ = nullptr;
  bool owned_ = false;
  std::string name_;
  std::string target_;  // the file finish() renames the temporary file to
  std::string temp_;
  bool force_ = false;
};

// Writes packets in the framing `tvz recv` reads.
class PacketWriter {
 public:
  PacketWriter(Output& out, bool b64) : out_(out), b64_(b64) {}
  void write(std::string_view packet);

 private:
  Output& out_;
  bool b64_;
  std::string buf_;
};

// Reads the packets of a stream that `tvz send` wrote.
class PacketReader {
 public:
  PacketReader(Input& in, bool b64) : in_(in), b64_(b64) {}
  enum class Next { kPacket, kEnd, kBroken };
  // The next packet: the frame, or with b64 its base64 text. where names it
  // for messages; on kBroken, where and error say what is wrong.
  Next next(std::string_view& packet, std::string& where, std::string& error);
  // Packets met so far.
  uint64_t count() const { return count_; }

 private:
  Input& in_;
  bool b64_;
  uint64_t count_ = 0;
  std::string frame_;
};

}  // namespace tvz
