// Compact frames against plain ones on fuzz-chosen readings: every reading
// goes out of two sending contexts, one sending plain frames with the check
// route and one compact frames, and each packet into a receiving context of
// its kind. On a perfect link the two receivers write the same reading; when
// a step loses the packet of one reading on both links, or restarts both
// receivers, a receiver may report a packet (stale, unknown template) but
// whatever reading either writes is the one a perfect link gives.
//
// Input: bytes 0-7 seed tv_test::ReadingGen (big-endian); each later byte,
// up to kMaxSteps of them, is one step: its low three bits the action, the
// rest its argument.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/reading_gen.h"
#include "common/round_trip.h"
#include "fuzz_check.h"
#include "handles/context_table.h"
#include "ops/fusion_decompress.h"
#include "ops/fusion_run.h"

namespace {

constexpr size_t kMaxSteps = 300;

// The reply without its packet header, which says which frame it came in.
std::string_view reading_of(std::string_view reply) {
  const size_t end = reply.find("},");
  return end == std::string_view::npos ? reply : reply.substr(end + 2);
}

std::string receive(tv::ContextTable& contexts, uint64_t ctx, std::string_view packet) {
  std::string reply;
  tv::fusion_decompress(tv_test::decompress_request(ctx, packet, ""), reply, contexts);
  return reply;
}

bool is_reading(std::string_view reply) {
  return reply.find("\"error\":") == std::string_view::npos;
}

std::string run(tv::ContextTable& contexts, uint64_t ctx, uint32_t aid, std::string_view text,
                bool force, bool compact) {
  std::string request = tv_test::run_request(ctx, aid, text, "", force);
  request.insert(request.size() - 1, compact ? ",\"compact\":true" : ",\"check\":true");
  const tv::Result<std::string> packet = tv::fusion_run(request, contexts);
  FUZZ_CHECK(packet.ok());
  FUZZ_CHECK(!packet->empty() && packet->front() != '{');
  return *packet;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  uint64_t seed = 0;
  for (size_t i = 0; i < 8; ++i) seed = seed << 8 | data[i];
  tv_test::ReadingGen gen(seed);
  tv::ContextTable contexts;
  // Senders 1 (plain) and 2 (compact); the perfect receiver 3; the lossy
  // plain and compact receivers from 4 on, two new ones at each restart.
  uint64_t plain_rx = 4, compact_rx = 5;
  uint32_t aid = 1;
  bool perfect_link = true;  // nothing lost or restarted yet
  std::vector<tv_test::GenReading> last(4, gen.reading());
  for (size_t k = 8; k < size && k < 8 + kMaxSteps; ++k) {
    const unsigned action = data[k] & 7, arg = data[k] >> 3;
    tv_test::GenReading& r = last[aid & 3];
    bool force = false, lost = false;
    switch (action) {
      case 0:
        r = gen.repeat(r);
        break;
      case 1:
      case 2:
        r = gen.change_values(r, 1 + arg % 3);
        break;
      case 3:
        r = gen.new_signature(r);
        break;
      case 4:
        force = true;
        break;
      case 5:
        aid = 1 + arg % 4;
        continue;
      case 6:
        r = gen.change_values(r, 1);
        lost = true;
        break;
      default:
        perfect_link = false;
        plain_rx += 2;
        compact_rx += 2;
        continue;
    }
    const std::string text = tv_test::compact_text(r.record());
    if (text.empty()) continue;
    const std::string plain = run(contexts, 1, aid, text, force, false);
    const std::string compact = run(contexts, 2, aid, text, force, true);
    FUZZ_CHECK(compact.size() <= plain.size());
    const std::string perfect = receive(contexts, 3, plain);
    FUZZ_CHECK(is_reading(perfect));
    if (lost) {
      perfect_link = false;
      continue;
    }
    const std::string a = receive(contexts, plain_rx, plain);
    const std::string b = receive(contexts, compact_rx, compact);
    if (perfect_link) FUZZ_CHECK(is_reading(a) && is_reading(b));
    if (is_reading(a)) FUZZ_CHECK(reading_of(a) == reading_of(perfect));
    if (is_reading(b)) FUZZ_CHECK(reading_of(b) == reading_of(perfect));
  }
  return 0;
}
