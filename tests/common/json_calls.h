// The JSON exports called the way most tests call them: a buffer with room
// for the reply, and the reply's bytes back ("" when the call gives none).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tesseravolta_veziza.h"

namespace tv_test {

// What a JSON export returned and the reply it wrote ("" unless n > 0).
struct JsonReply {
  int32_t n = 0;
  std::string text;
};

// tv_fusion_run_json_v1 into a buffer of the documented bound.
inline JsonReply fusion_run_call(std::string_view request) {
  JsonReply r{0, std::string(TV_FUSION_RUN_OUT_BOUND(request.size()), '\0')};
  r.n = tv_fusion_run_json_v1(request.data(), request.size(), r.text.data(), r.text.size());
  r.text.resize(r.n > 0 ? static_cast<size_t>(r.n) : 0);
  return r;
}

inline std::string fusion_run_json(std::string_view request) {
  return fusion_run_call(request).text;
}

// tv_fusion_decompress_json_v1 into a buffer of cap bytes.
inline JsonReply fusion_decompress_call(std::string_view request, size_t cap = 1 << 16) {
  JsonReply r{0, std::string(cap, '\0')};
  r.n = tv_fusion_decompress_json_v1(request.data(), request.size(), r.text.data(), r.text.size());
  r.text.resize(r.n > 0 ? static_cast<size_t>(r.n) : 0);
  return r;
}

inline std::string fusion_decompress_json(std::string_view request, size_t cap = 1 << 16) {
  return fusion_decompress_call(request, cap).text;
}

// The reply, or "<returned n>" where the call gave none, so that a failed
// expectation shows what came back.
inline std::string fusion_decompress_shown(std::string_view request, size_t cap = 1 << 16) {
  const JsonReply r = fusion_decompress_call(request, cap);
  return r.n > 0 ? r.text : "<returned " + std::to_string(r.n) + ">";
}

}  // namespace tv_test
