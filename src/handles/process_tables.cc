#include "handles/process_tables.h"

#include "handles/context_registry.h"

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

ContextRegistry& context_registry() {
  static auto* registry = new ContextRegistry(system_clock_s);
  return *registry;
}

}  // namespace tv
