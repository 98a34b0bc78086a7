// Where tvz reads and writes: files or the standard streams, JSON lines in,
// and packet streams both ways (a 4-byte big-endian length and the frame, or
// one line of base64 per packet).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace tvz {

// A file opened by path, or the standard stream for an empty path or "-";
// closed at the end unless it is the standard stream.
class File {
 public:
  File(const std::string& path, const char* mode, std::FILE* standard)
      : file_(path.empty() || path == "-" ? standard : std::fopen(path.c_str(), mode)),
        owned_(file_ != standard) {}
  ~File() {
    if (file_ && owned_) std::fclose(file_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  std::FILE* get() const { return file_; }
  bool standard() const { return !owned_; }

 private:
  std::FILE* file_;
  bool owned_;
};

class Input {
 public:
  explicit Input(const std::string& path)
      : file_(path, "rb", stdin), name_(file_.standard() ? "<stdin>" : path) {}
  ~Input();
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;
  bool ok() const { return file_.get() != nullptr; }
  const std::string& name() const { return name_; }
  // "name:line", how messages point at a line.
  std::string where(uint64_t line) const;

  // The next line that is not blank, without its line break; false at the
  // end. line_no() counts every line read, blank or not.
  bool content_line(std::string_view& out);
  uint64_t line_no() const { return line_no_; }

  // Up to n bytes into out; fewer only at the end or on an error.
  size_t read(char* out, size_t n);
  // Exactly n bytes into out, false when the input ends first. Grows out as
  // the bytes come, so a length read from the input claims no memory that
  // the input does not fill.
  bool read_exactly(std::string& out, size_t n);
  bool failed() const { return std::ferror(file_.get()) != 0; }

 private:
  bool line(std::string_view& out);
  File file_;
  std::string name_;
  char* line_ = nullptr;
  size_t cap_ = 0;
  uint64_t line_no_ = 0;
};

class Output {
 public:
  explicit Output(const std::string& path, const char* mode = "wb") : file_(path, mode, stdout) {}
  bool ok() const { return file_.get() != nullptr; }
  void write(std::string_view bytes) { std::fwrite(bytes.data(), 1, bytes.size(), file_.get()); }
  // Flushes; false when anything could not be written.
  bool finish() { return std::fflush(file_.get()) == 0 && std::ferror(file_.get()) == 0; }

 private:
  File file_;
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
