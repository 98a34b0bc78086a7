// The receive batch on arbitrary packets: its replies are, entry for entry,
// what the JSON decompress operation gives the same packets one at a time in
// a context of its own; a buffer that runs out stops the call at a packet
// boundary and the rest, sent again, continues where it stopped; a malformed
// request (precision above 18) returns 0 and applies nothing.
//
// Input: byte 0 is the precision (mod 20; 19 is refused); byte 1 the output
// capacity (0: ample, else that many times 16 bytes); bit 0 of byte 2 asks
// for the frames' checksums to be made right, so that bodies reach the
// state (only the CRC-16 is checked); the rest is packets, each a length byte and that many bytes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/reading_gen.h"
#include "fuzz_check.h"
#include "handles/context_table.h"
#include "ops/fusion_decompress.h"
#include "ops/receive_batch.h"
#include "packet_input.h"
#include "wire/base64.h"
#include "wire/bytes.h"

namespace {

// The entries of a result of n bytes.
std::vector<std::string> entries(const std::string& out, int64_t n) {
  FUZZ_CHECK(n >= 4 && static_cast<size_t>(n) <= out.size());
  const auto* p = reinterpret_cast<const uint8_t*>(out.data());
  const uint32_t count = tv::load_u32be(p);
  std::vector<std::string> got;
  size_t at = 4;
  for (uint32_t i = 0; i < count; ++i) {
    FUZZ_CHECK(at + 4 <= static_cast<size_t>(n));
    const uint32_t len = tv::load_u32be(p + at);
    FUZZ_CHECK(at + 4 + len <= static_cast<size_t>(n));
    got.emplace_back(out, at + 4, len);
    at += 4 + len;
  }
  FUZZ_CHECK(at == static_cast<size_t>(n));
  return got;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint32_t precision = data[0] % 20;
  const size_t cap = data[1] == 0 ? size_t{1} << 20 : size_t{data[1]} * 16;
  const std::vector<std::string> packets = fuzz::read_packets(
      std::string_view(reinterpret_cast<const char*>(data) + 3, size - 3), (data[2] & 1) != 0);

  tv::ContextTable batched, single;
  std::vector<std::string> replies;
  size_t from = 0;
  while (from < packets.size() || (packets.empty() && replies.empty())) {
    const std::string r =
        tv_test::receive_batch_request(1, "", std::span(packets).subspan(from), precision);
    std::string out(cap, '\0');
    tv::Result<int64_t> n = tv::receive_batch(r, out.data(), out.size(), batched);
    if (precision > 18) {
      FUZZ_CHECK(!n.ok());
      // Nothing applied: the context was not even created.
      FUZZ_CHECK(batched.size() == 0);
      return 0;
    }
    FUZZ_CHECK(n.ok());
    if (*n < 0) {  // not even the first reply fit: nothing applied, ask again with room
      FUZZ_CHECK(static_cast<size_t>(-*n) > cap);
      out.assign(static_cast<size_t>(-*n), '\0');
      n = tv::receive_batch(r, out.data(), out.size(), batched);
      FUZZ_CHECK(n.ok() && *n == static_cast<int64_t>(out.size()));
    }
    const std::vector<std::string> got = entries(out, *n);
    FUZZ_CHECK(packets.empty() ? got.empty() : !got.empty());
    for (const std::string& g : got) replies.push_back(g);
    from += got.size();
    if (packets.empty()) break;
  }
  FUZZ_CHECK(replies.size() == packets.size());

  std::string reply;
  for (size_t i = 0; i < packets.size(); ++i) {
    const std::string json = "{\"ctx_id\":1,\"precision\":" + std::to_string(precision) +
                             ",\"packet_b64\":\"" + tv::b64_encode(packets[i]) + "\"}";
    tv::fusion_decompress(json, reply, single);
    FUZZ_CHECK(reply == replies[i]);
  }
  return 0;
}
