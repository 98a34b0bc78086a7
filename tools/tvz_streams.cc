/*
 * Reads lines and raw bytes from an input and moves packets in either of two framings, base64
 * lines or length-prefixed frames. PacketWriter builds each framed packet in one buffer before
 * writing it, and PacketReader takes the same framing apart through Input. Views handed out point
 * into reused buffers, so they last only until the next read.
 */
#include "tvz_streams.h"

#include <sys/types.h>

#include <algorithm>
#include <cstdlib>

#include "tvz_wire.h"

namespace tvz {
namespace {

bool blank(std::string_view line) {
  return line.find_first_not_of(" \t") == std::string_view::npos;
}

}  // namespace

// getline allocates and grows line_ with malloc, so it is released with free, not delete.
Input::~Input() { std::free(line_); }

std::string Input::where(uint64_t line) const { return name_ + ":" + std::to_string(line); }

bool Input::line(std::string_view& out) {
  const ssize_t n = getline(&line_, &cap_, file_.get());
  if (n < 0) return false;
  ++line_no_;
  size_t len = static_cast<size_t>(n);
  while (len > 0 && (line_[len - 1] == '\n' || line_[len - 1] == '\r')) --len;
  out = std::string_view(line_, len);
  return true;
}

bool Input::content_line(std::string_view& out) {
  while (line(out)) {
    if (!blank(out)) return true;
  }
  return false;
}

size_t Input::read(char* out, size_t n) { return std::fread(out, 1, n, file_.get()); }

bool Input::read_exactly(std::string& out, size_t n) {
  constexpr size_t kStep = size_t{1} << 16;
  out.clear();
  while (out.size() < n) {
    const size_t at = out.size();
    // At most 64 KiB is claimed ahead of the data: 150000 bytes arrive as 65536, 65536 and 18928.
    const size_t want = std::min(n - at, kStep);
    out.resize(at + want);
    if (read(out.data() + at, want) != want) return false;
  }
  return true;
}

void PacketWriter::write(std::string_view packet) {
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
    if (!in_.content_line(packet)) return Next::kEnd;
    ++count_;
    where = in_.where(in_.line_no());
    return Next::kPacket;
  }
  char len_bytes[4];
  const size_t got = in_.read(len_bytes, 4);
  // Nothing read at a packet boundary is the normal end; one to three bytes mean a cut length.
  if (got == 0) return Next::kEnd;
  if (got < 4) {
    where = in_.name();
    error = "the input ends inside a packet length";
    return Next::kBroken;
  }
  const uint32_t len = load_u32(len_bytes);
  // Counted before the length is checked, so an error names the broken packet's own number,
  // starting from 1.
  ++count_;
  where = in_.name() + ": packet " + std::to_string(count_);
  if (len == 0 || !in_.read_exactly(frame_, len)) {
    error = len == 0 ? "length 0" : "the input ends inside the packet";
    return Next::kBroken;
  }
  packet = frame_;
  return Next::kPacket;
}

}  // namespace tvz
