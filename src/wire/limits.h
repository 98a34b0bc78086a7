// Limits that several layers share.
#pragma once

#include <cstddef>

namespace tv {

// The largest result a buffer-result export can return (its size is an
// int32_t), and so the largest text or packet any operation produces.
inline constexpr size_t kMaxResultBytes = 2147483647;

}  // namespace tv
