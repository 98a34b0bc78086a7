/*
 * Loads source keys from a private file and hands them to library contexts. The file is checked
 * and read through one descriptor, split into lines, and each line is parsed into an aid and 32
 * key bytes. Loading stops at the first bad line, and keys are applied only after the whole file
 * has parsed. Key bytes are overwritten in the buffers here once they are no longer needed, so a
 * new exit path has to do the same.
 */
#include "tvz_keys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "tesseravolta_veziza.h"
#include "tvz_command.h"
#include "tvz_streams.h"

namespace tvz {
namespace {

constexpr size_t kMaxKeyFileBytes = size_t{16} << 20;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

bool parse_aid(std::string_view text, uint32_t& aid) {
  // Ten digits are enough for the largest 32-bit value and keep v far from overflowing. 4294967296
  // also has ten digits and is caught by the range test below.
  if (text.empty() || text.size() > 10) return false;
  uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > UINT32_MAX) return false;
  aid = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

// The open does not block (a FIFO or a device with no writer would hold it
// for ever): anything but a regular file is refused on the fstat that
// follows, and a regular file reads the same with or without O_NONBLOCK.
bool read_private_file(const std::string& path, const char* what, std::string& text,
                       std::string& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  struct stat st {};
  // The checks use the descriptor, not the path, so they describe the file that is read even if
  // the path is replaced meanwhile.
  bool ok = ::fstat(fd, &st) == 0;
  if (!ok) {
    error = std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    error = "not a regular file";
    ok = false;
  } else if ((st.st_mode & (S_IRGRP | S_IROTH | S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    const bool readable = (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
    error = std::string(what) + " is " + (readable ? "readable" : "writable") +
            " by group or others (mode " + mode + "); make it private, e.g. chmod 600";
    ok = false;
  } else if (static_cast<uint64_t>(st.st_size) > kMaxKeyFileBytes) {
    error = std::string(what) + " is larger than 16 MiB";
    ok = false;
  }
  if (ok) {
    read_file_bytes(fd, static_cast<size_t>(st.st_size), text);
  }
  ::close(fd);
  return ok;
}

KeyFile::~KeyFile() {
  // explicit_bzero is used because a plain memset just before the memory is freed may be optimised
  // away.
  for (auto& [aid, key] : keys_) explicit_bzero(key.data(), key.size());
}

bool KeyFile::parse_line(std::string_view line, std::string& error) {
  // The comment is cut before trimming, so a line holding only a comment ends up empty and is
  // accepted like a blank one.
  if (const size_t hash = line.find('#'); hash != std::string_view::npos) {
    line = line.substr(0, hash);
  }
  line = trim(line);
  if (line.empty()) return true;
  const size_t eq = line.find('=');
  uint32_t aid = 0;
  if (eq == std::string_view::npos || !parse_aid(trim(line.substr(0, eq)), aid)) {
    error = "expected aid=<64 hex digits> with aid a source id 0..4294967295";
    return false;
  }
  const std::string_view hex = trim(line.substr(eq + 1));
  std::array<uint8_t, 32> key{};
  // The length is tested first, so the loop cannot index past the text. Two digits make a byte:
  // "a3" gives 10 << 4 | 3 = 163. A bad digit ends the loop, and the partly filled key is wiped
  // below.
  bool ok = hex.size() == 2 * key.size();
  for (size_t i = 0; ok && i < key.size(); ++i) {
    const int hi = hex_digit(hex[2 * i]);
    const int lo = hex_digit(hex[2 * i + 1]);
    ok = hi >= 0 && lo >= 0;
    key[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  if (!ok) {
    explicit_bzero(key.data(), key.size());
    error = "the key of source " + std::to_string(aid) + " is not 64 hex digits";
    return false;
  }
  // A repeated source is an error; neither key silently wins. The test is on the parsed number, so
  // "1" and "01" are the same source.
  if (!seen_.insert(aid).second) {
    explicit_bzero(key.data(), key.size());
    error = "source " + std::to_string(aid) + " has a key already";
    return false;
  }
  keys_.emplace_back(aid, key);
  explicit_bzero(key.data(), key.size());
  return true;
}

bool KeyFile::load(const std::string& path, std::string& error) {
  std::string text;
  if (!read_private_file(path, "keys file", text, error)) {
    error = path + ": " + error;
    return false;
  }
  std::string_view rest(text);
  bool ok = true;
  for (uint64_t line_no = 1; ok && !rest.empty(); ++line_no) {
    const size_t nl = rest.find('\n');
    // Without a final newline nl is npos, and substr then takes the rest of the text as the last
    // line.
    ok = parse_line(rest.substr(0, nl), error);
    if (!ok) error = path + ":" + std::to_string(line_no) + ": " + error;
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  }
  // Runs after a bad line too, since the text holds the keys read so far. The error messages carry
  // line and source numbers, not key text.
  explicit_bzero(text.data(), text.size());
  return ok;
}

// Stops at the first refusal; keys set in ctx before it are not taken back.
bool KeyFile::apply(uint64_t ctx, std::string& error) const {
  for (const auto& [aid, key] : keys_) {
    if (tv_source_key_set_v1(ctx, aid, key.data(), key.size()) != 1) {
      error = "the library refused the key of source " + std::to_string(aid);
      return false;
    }
  }
  return true;
}

bool use_keys(const Options& o, std::initializer_list<uint64_t> contexts) {
  if (o.keys.empty()) return true;
  KeyFile keys;
  std::string error;
  bool ok = keys.load(o.keys, error);
  // The file is loaded once for all contexts, and a failure leaves the later ones without keys.
  // The local KeyFile wipes its keys on return.
  for (auto it = contexts.begin(); ok && it != contexts.end(); ++it) ok = keys.apply(*it, error);
  if (!ok) report(o, "--keys", error);
  return ok;
}

}  // namespace tvz
