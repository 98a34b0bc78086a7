// Message integrity codes for packets: HMAC-SHA-256 (OpenSSL's libcrypto),
// truncated to its first four bytes, over the frame bytes around the code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "wire/result.h"

namespace tv {

// The first four bytes of HMAC-SHA-256(key, before || after), big-endian.
// The code's own four bytes sit between the two pieces of the frame. Fails
// only when libcrypto does, and then no code may be trusted.
Result<uint32_t> packet_mac32(std::span<const uint8_t> key, std::string_view before,
                              std::string_view after);

// Equality of two codes in time that does not depend on where they differ.
bool mac32_equal(uint32_t a, uint32_t b);

// Overwrites n bytes at p with zeros in a way the compiler cannot drop.
void secure_wipe(void* p, size_t n);

}  // namespace tv
