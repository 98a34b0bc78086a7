// tv_auto_decompose_input on arbitrary bytes: the caller-buffer convention
// holds, a reply is exactly its declared fields, and decomposition is
// stable: the text rebuilt from a reply decomposes to the same reply.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fusion/receiver.h"
#include "fuzz_check.h"
#include "tesseravolta_veziza.h"
#include "wire/bytes.h"

namespace {

std::string decompose(std::string_view text) {
  return fuzz::probe_buffer_result([&](void* out, size_t cap) {
    return tv_auto_decompose_input(text.data(), text.size(), out, cap);
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string reply = decompose(text);
  if (reply.empty()) return 0;

  tv::ByteReader r(reply);
  uint32_t ts_len = 0, sig_len = 0, count = 0;
  FUZZ_CHECK(r.u32(ts_len) && r.u32(sig_len) && r.u32(count));
  std::string_view ts, sig;
  FUZZ_CHECK(r.bytes(ts_len, ts) && r.bytes(sig_len, sig));
  std::vector<std::string_view> values;
  for (uint32_t i = 0; i < count; ++i) {
    std::string_view v;
    FUZZ_CHECK(r.lp_bytes(v));
    values.push_back(v);
  }
  FUZZ_CHECK(r.at_end());

  // The rebuilt text has lost the "aid;" prefix, so give it one: any ";"
  // inside it then stays part of the reading.
  auto rebuilt = tv::rebuild_fact_text(sig, ts, values);
  FUZZ_CHECK(rebuilt.ok());
  FUZZ_CHECK(decompose("0;" + *rebuilt) == reply);
  return 0;
}
