// The JSON exports called the way most tests call them: a buffer with room
// for the reply, and the reply's bytes back ("" when the call gives none).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tesseravolta_veziza.h"

namespace tv_test {

// tv_fusion_run_json_v1 into a buffer of the documented bound.
inline std::string fusion_run_json(std::string_view request) {
  std::string out(TV_FUSION_RUN_OUT_BOUND(request.size()), '\0');
  const int32_t n = tv_fusion_run_json_v1(request.data(), request.size(), out.data(), out.size());
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

// tv_fusion_decompress_json_v1 into a buffer of cap bytes.
inline std::string fusion_decompress_json(std::string_view request, size_t cap = 1 << 16) {
  std::string out(cap, '\0');
  const int32_t n =
      tv_fusion_decompress_json_v1(request.data(), request.size(), out.data(), out.size());
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

}  // namespace tv_test
