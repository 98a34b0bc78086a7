// The reading call on arbitrary packets: tv_receive_packets_v1 gives, packet
// for packet, the status and the fields of the reply the receive batch gives
// the same packets in a context of its own; an arena that runs out stops the
// call before a packet, which a new arena of the size it names then takes.
// Every arena is a heap block of its exact size.
//
// Input: byte 0 the arena's size (0: ample, else that many times 8 bytes);
// bit 0 of byte 1 asks for the frames' CRC-16 to be made right, so that
// bodies reach the state; the rest is packets, each a length byte and that
// many bytes.
#include <simdjson.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/reading_gen.h"
#include "fuzz_check.h"
#include "handles/context_table.h"
#include "ops/receive_batch.h"
#include "packet_input.h"
#include "tesseravolta_veziza.h"
#include "wire/bytes.h"

namespace {

// The receive batch's replies, all at once.
std::vector<std::string> replies(const std::vector<std::string>& packets) {
  const std::string r = tv_test::receive_batch_request(1, "", packets);
  tv::ContextTable contexts;
  std::string out(size_t{1} << 22, '\0');
  const tv::Result<int64_t> n = tv::receive_batch(r, out.data(), out.size(), contexts);
  FUZZ_CHECK(n.ok() && *n >= 4);
  std::vector<std::string> got;
  const auto* bytes = reinterpret_cast<const uint8_t*>(out.data());
  for (size_t at = 4; at < static_cast<size_t>(*n);) {
    const uint32_t len = tv::load_u32be(bytes + at);
    got.emplace_back(out, at + 4, len);
    at += 4 + len;
  }
  FUZZ_CHECK(got.size() == packets.size());
  return got;
}

std::string_view text(simdjson::dom::element reply, const std::string& key) {
  std::string_view v;
  FUZZ_CHECK(reply[key].get(v) == simdjson::SUCCESS);
  return v;
}

// A text of the struct against the reply's, up to a NUL the reply may hold.
void same_text(const char* got, std::string_view want) {
  FUZZ_CHECK(got != nullptr);
  FUZZ_CHECK(std::string_view(got) == want.substr(0, want.find('\0')));
}

void check(const tv_received_v1& got, const std::string& reply) {
  simdjson::dom::parser parser;
  const simdjson::dom::element e = parser.parse(reply);
  if (e["error"].error() != simdjson::NO_SUCH_FIELD) {
    FUZZ_CHECK(got.status != TV_OK);
    return;
  }
  FUZZ_CHECK(got.status == TV_OK);
  const tv_reading_v1& r = got.reading;
  FUZZ_CHECK(static_cast<uint64_t>(e["__packet_meta__"]["cmd"]) == got.cmd);
  if (e["id"].error() == simdjson::NO_SUCH_FIELD) {
    FUZZ_CHECK(r.device == nullptr && r.state == nullptr);
  } else {
    same_text(r.device, text(e, "id"));
    same_text(r.state, text(e, "s"));
  }
  uint64_t t = 0;
  if (e["t_raw"].get(t) == simdjson::SUCCESS) {
    FUZZ_CHECK(r.time == static_cast<double>(t));
  } else {
    FUZZ_CHECK(std::isnan(r.time));
  }
  for (size_t k = 0; k < r.sensor_count; ++k) {
    const std::string s = "s" + std::to_string(k + 1) + "_";
    same_text(r.sensors[k].id, text(e, s + "id"));
    same_text(r.sensors[k].unit, text(e, s + "u"));
    FUZZ_CHECK(static_cast<double>(e[s + "v"]) == r.sensors[k].value);
  }
  FUZZ_CHECK(e["s" + std::to_string(r.sensor_count + 1) + "_id"].error() ==
             simdjson::NO_SUCH_FIELD);
  for (auto [key, value] : {std::pair{"geohash", r.geohash}, {"url", r.url}, {"msg", r.message}}) {
    const bool has = e[key].error() != simdjson::NO_SUCH_FIELD;
    FUZZ_CHECK(has == (value != nullptr));
    if (has) same_text(value, text(e, key));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static uint64_t next_ctx = 0xF022000000000000u;
  const tv_receive_options_v1 options = {++next_ctx, 4, nullptr};
  const size_t cap = data[0] == 0 ? size_t{1} << 20 : size_t{data[0]} * 8;
  const std::vector<std::string> packets = fuzz::read_packets(
      std::string_view(reinterpret_cast<const char*>(data) + 2, size - 2), (data[1] & 1) != 0);
  const std::vector<std::string> want = replies(packets);

  std::vector<tv_packet_v1> in;
  for (const std::string& p : packets) {
    in.push_back({reinterpret_cast<const unsigned char*>(p.data()), p.size(), 0});
  }
  std::vector<tv_received_v1> got(packets.size());
  size_t done = 0;
  while (done < packets.size()) {
    auto arena = std::make_unique<char[]>(cap);
    int64_t n = tv_receive_packets_v1(&options, in.data() + done, in.size() - done,
                                      got.data() + done, arena.get(), cap);
    if (n == -TV_E_ARENA_TOO_SMALL) {
      // Nothing changed: an arena of the size named takes the packet.
      const size_t needs = got[done].arena_bytes;
      FUZZ_CHECK(needs > cap);
      arena = std::make_unique<char[]>(needs);
      n = tv_receive_packets_v1(&options, in.data() + done, 1, got.data() + done, arena.get(),
                                needs);
      FUZZ_CHECK(n == 1 && got[done].arena_bytes <= needs);
    }
    FUZZ_CHECK(n > 0 && static_cast<size_t>(n) <= packets.size() - done);
    for (size_t i = done; i < done + static_cast<size_t>(n); ++i) check(got[i], want[i]);
    done += static_cast<size_t>(n);
  }
  return 0;
}
