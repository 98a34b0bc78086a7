#include "handles/process_tables.h"

#include "handles/context_table.h"

namespace tv {

// Function-local statics: thread-safe one-time initialisation, never
// destroyed, so a call during process exit still finds its table.
HandleTable<const Compressor>& compressor_table() {
  static auto* table = new HandleTable<const Compressor>(kFirstCompressorHandle);
  return *table;
}

HandleTable<FusionState>& state_table() {
  static auto* table = new HandleTable<FusionState>(kFirstStateHandle);
  return *table;
}

ContextTable& context_table() {
  static auto* table = new ContextTable(system_clock_s);
  return *table;
}

}  // namespace tv
