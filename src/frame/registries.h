// The process-wide registries: compressors and fusion states by handle.
// Created on first use, alive until the process ends.
#pragma once

#include "frame/handle_table.h"

namespace tv {

class Compressor;
class FusionState;

inline constexpr uint64_t kFirstCompressorHandle = 1;
inline constexpr uint64_t kFirstStateHandle = 1000000;

HandleTable<const Compressor>& compressor_table();
HandleTable<FusionState>& state_table();

}  // namespace tv
