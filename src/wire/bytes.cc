#include "wire/bytes.h"

namespace tv {

// Out of line, so that the compiler does not weigh this branch against the
// sizes of the small buffers copy_bytes is mostly called with.
void copy_long_bytes(char* d, const char* s, size_t n) { std::memcpy(d, s, n); }

}  // namespace tv
