// Source keys for tvz --keys FILE: one "aid=<64 hex digits>" line per source
// (aid in decimal), "#" starts a comment, blank lines are skipped. The file
// must be a regular file that group and others may neither read nor write. Keys go to the library
// and are wiped here once given.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "tvz_options.h"

namespace tvz {

class KeyFile {
 public:
  KeyFile() = default;
  KeyFile(const KeyFile&) = delete;
  KeyFile& operator=(const KeyFile&) = delete;
  ~KeyFile();

  // Reads path; false with a message ("path:line: ..." for a bad line) for a
  // file that cannot be read, is not a regular file, is readable or writable
  // by group or others, or holds a line that is not a key or a source twice.
  // Linear in the file's size.
  bool load(const std::string& path, std::string& error);
  // Sets every key in context ctx; false when the library refuses one.
  bool apply(uint64_t ctx, std::string& error) const;
  size_t size() const { return keys_.size(); }

 private:
  bool parse_line(std::string_view line, std::string& error);
  std::vector<std::pair<uint32_t, std::array<uint8_t, 32>>> keys_;
  std::unordered_set<uint32_t> seen_;
};

// The whole file at path, opened once and checked on that open file: a
// regular file of at most 16 MiB that group and others can neither read nor
// write (opened without blocking, so a FIFO is refused at once). False
// with a message naming it as what ("keys file") otherwise.
bool read_private_file(const std::string& path, const char* what, std::string& text,
                       std::string& error);

// With --keys, loads the file and gives its keys to each of contexts;
// reports and returns false on any failure. True without --keys.
bool use_keys(const Options& o, std::initializer_list<uint64_t> contexts);

}  // namespace tvz
