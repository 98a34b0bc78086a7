// A reading written from its template's form against the same reading read
// back from the rebuilt text: byte for byte the same reply for every
// template and values, whether the form takes the values or the reply falls
// back to the rebuilt text, and again once the form is cached.
//
// Input: byte 0 is the precision (mod 19); byte 1 a mode: bit 0 takes the
// text itself as the template instead of decomposing it, bit 1 puts a
// header "id.s.<time>|" in front of the text, bit 2 takes the time text
// from tokens instead of six bytes, bits 4 to 7 the source id (so that
// templates of one id meet in the cache). Then bytes 2 to 7 are the time
// bytes, and the rest is tokens (each byte picks one, separators and a
// non-UTF-8 byte among them): the text up to a byte 0xFF, then values, each
// ended by a byte 0xFE, which replace the template's values in order (more
// than the template has are added). A byte 0xFD ends all that and starts
// the packets that follow on the same template, each an op byte and tokens
// up to a byte 0xFE: the op picks the value the tokens replace (one past
// the last value: none), its bit 7 moves the precision on by the op, and
// each packet's time is one later than the one before.
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "compress/decompose.h"
#include "fusion/receiver.h"
#include "fuzz_check.h"
#include "ops/reading_reply.h"
#include "wire/base64.h"
#include "wire/frame.h"

namespace {

constexpr std::array<std::string_view, 28> kTokens = {
    "|", ">",  ":",  ".",  "@",        "#",    "&",        "{TS}", "\x01", "a",
    "B", "7",  "-",  "_",  "\xc3\xa9", "\xff", "AQ",       "aGk",  "s1",   "zz",
    "0", "\"", "\\", "\n", ";",        "{",    "AYvP5WgA", "d.e"};

std::string tokens(std::string_view bytes) {
  std::string out;
  for (const char b : bytes) out += kTokens[static_cast<uint8_t>(b) % kTokens.size()];
  return out;
}

// The packets after the first on template 24 of state, each reply through
// the form the same as the rebuilt text's.
void follow_on(tv::FusionState& state, tv::PacketHeader h, std::string_view packets,
               std::string_view ts, std::optional<uint64_t> ts_raw,
               std::vector<std::string_view> values, uint32_t precision) TV_REQUIRES(state.mu) {
  std::deque<std::string> held;  // the values the packets bring
  std::string time(ts);
  while (!packets.empty()) {
    const auto op = static_cast<uint8_t>(packets[0]);
    const size_t stop = packets.find('\xfe');
    const std::string_view bytes =
        packets.substr(1, stop == std::string_view::npos ? stop : stop - 1);
    packets = stop == std::string_view::npos ? std::string_view() : packets.substr(stop + 1);
    if (const size_t slot = (op & 0x7F) % (values.size() + 1); slot < values.size()) {
      values[slot] = held.emplace_back(tokens(bytes));
    }
    if ((op & 0x80) != 0) precision = (precision + op) % 19;
    if (ts_raw) {
      *ts_raw = (*ts_raw + 1) & 0xFFFFFFFFFFFF;
      uint8_t raw[6];
      for (int i = 0; i < 6; ++i) raw[i] = static_cast<uint8_t>(*ts_raw >> (8 * (5 - i)));
      time = tv::b64url_encode(std::string_view(reinterpret_cast<const char*>(raw), 6));
      h.timestamp_raw = *ts_raw;
    }
    tv::Template& t = state.find_source(static_cast<uint32_t>(h.source_aid))->templates.at(24);
    if (!tv::rebuild_fact_text(t.sig, time, values).ok()) return;
    const std::string old(tv::rebuilt_reading_reply(h, t.sig, time, values, precision));
    const tv::PacketTime at = ts_raw ? tv::PacketTime(time, *ts_raw) : tv::PacketTime(time);
    const std::string_view now = tv::template_reading_reply(state, h, t, at, values, precision);
    if (now != old) {
      std::fprintf(stderr, "rebuilt:  %s\ntemplate: %.*s\n", old.c_str(),
                   static_cast<int>(now.size()), now.data());
    }
    FUZZ_CHECK(now == old);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  const uint32_t precision = data[0] % 19;
  const uint8_t mode = data[1];
  std::string_view rest(reinterpret_cast<const char*>(data) + 8, size - 8);
  const size_t packets_at = rest.find('\xfd');
  const std::string_view packets =
      packets_at == std::string_view::npos ? std::string_view() : rest.substr(packets_at + 1);
  rest = rest.substr(0, packets_at);

  const size_t end = rest.find('\xff');
  std::string text = (mode & 2) != 0 ? "id.s.AYvP5WgA|" : "";
  text += tokens(rest.substr(0, end));
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  std::vector<std::string> given;
  while (!rest.empty()) {
    const size_t stop = rest.find('\xfe');
    given.push_back(tokens(rest.substr(0, stop)));
    rest = stop == std::string_view::npos ? std::string_view() : rest.substr(stop + 1);
  }

  std::string ts;
  // A time encoded from 6 bytes is given with their integer too, as a
  // received frame gives it.
  std::optional<uint64_t> ts_raw;
  if ((mode & 4) != 0) {
    ts = tokens(std::string_view(reinterpret_cast<const char*>(data) + 2, 3));
  } else {
    ts = tv::b64url_encode(std::string_view(reinterpret_cast<const char*>(data) + 2, 6));
    ts_raw = 0;
    for (size_t i = 2; i < 8; ++i) ts_raw = (*ts_raw << 8) | data[i];
  }

  tv::DecomposedFact fact;
  std::string sig = text;
  std::vector<std::string_view> values;
  if ((mode & 1) == 0 && tv::decompose_fact(text, fact).ok()) {
    sig = fact.template_text;
    values = fact.values;
  }
  for (size_t i = 0; i < given.size(); ++i) {
    if (i < values.size()) {
      values[i] = given[i];
    } else {
      values.push_back(given[i]);
    }
  }

  // Staging lets through only what rebuilds.
  if (!tv::rebuild_fact_text(sig, ts, values).ok()) return 0;
  tv::PacketHeader h{};
  h.cmd = h.base_cmd = 170;
  h.source_aid = mode >> 4;
  h.tid = 24;
  h.timestamp_raw = 1;
  h.crc16_ok = 1;
  const std::string old(tv::rebuilt_reading_reply(h, sig, ts, values, precision));
  // The template as a receiving state holds it: the first round compiles its
  // form into it, the second reads through the kept one, the third (when
  // there is one) through it with the time's integer given.
  tv::FusionState state;
  tv::MutexLock lock(state.mu);
  tv::SourceTemplates& reg = state.source(static_cast<uint32_t>(h.source_aid));
  reg.install_template(24, sig, {});
  state.settle(static_cast<uint32_t>(h.source_aid));
  for (int round = 0; round < (ts_raw ? 3 : 2); ++round) {
    const tv::PacketTime time = round == 2 ? tv::PacketTime(ts, *ts_raw) : tv::PacketTime(ts);
    const std::string_view now =
        tv::template_reading_reply(state, h, reg.templates.at(24), time, values, precision);
    if (now != old) {
      std::fprintf(stderr, "rebuilt:  %s\ntemplate: %.*s\n", old.c_str(),
                   static_cast<int>(now.size()), now.data());
    }
    FUZZ_CHECK(now == old);
  }
  follow_on(state, h, packets, ts, ts_raw, values, precision);
  FUZZ_CHECK(state.bytes() == state.recount_bytes());
  return 0;
}
