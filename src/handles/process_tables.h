// The process-wide registries: compressors and fusion states by handle, and
// fusion states by context id. Created on first use, alive until the process
// ends. Each lock is held only around its own map; none is ever taken while a
// FusionState lock is held.
#pragma once

#include "handles/handle_table.h"

namespace tv {

class Compressor;
class ContextTable;
class FusionState;

inline constexpr uint64_t kFirstCompressorHandle = 1;
inline constexpr uint64_t kFirstStateHandle = 1000000;

HandleTable<const Compressor>& compressor_table();
HandleTable<FusionState>& state_table();
// Reads the system wall clock.
ContextTable& context_table();

}  // namespace tv
