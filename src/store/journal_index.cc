/*
 * Hashes table keys to 64-bit values that hold only within one process, as the seed is drawn once;
 * they must not be stored.
 */
#include "store/journal_index.h"

#include <openssl/rand.h>

namespace tv {

uint64_t journal_key_mix(uint64_t key) {
  static const uint64_t seed = [] {
    uint64_t v = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) {
      v = reinterpret_cast<uintptr_t>(&v);
    }
    return v;
  }();
  uint64_t h = key ^ seed;
  h ^= h >> 30;
  h *= 0xBF58476D1CE4E5B9u;
  h ^= h >> 27;
  h *= 0x94D049BB133111EBu;
  return h ^ (h >> 31);
}

}  // namespace tv
