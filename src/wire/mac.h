// Message integrity codes for packets: HMAC-SHA-256 (OpenSSL's libcrypto),
// truncated to its first four bytes, over the frame bytes around the code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "wire/result.h"

struct evp_mac_ctx_st;  // libcrypto's EVP_MAC_CTX

namespace tv {

// The first four bytes of HMAC-SHA-256(key, before || after), big-endian.
// The code's own four bytes sit between the two pieces of the frame. Fails
// only when libcrypto does, and then no code may be trusted.
Result<uint32_t> packet_mac32(std::span<const uint8_t> key, std::string_view before,
                              std::string_view after);

// A key made ready for many codes: HMAC's key schedule runs once, here, and
// each code then costs the hashing of its bytes alone. Not for two threads at
// once. The prepared state is wiped when the key is replaced or destroyed.
class PacketMacKey {
 public:
  PacketMacKey() = default;
  PacketMacKey(const PacketMacKey&) = delete;
  PacketMacKey& operator=(const PacketMacKey&) = delete;
  PacketMacKey(PacketMacKey&& other) noexcept : ctx_(other.ctx_) { other.ctx_ = nullptr; }
  PacketMacKey& operator=(PacketMacKey&& other) noexcept;
  ~PacketMacKey();

  // Fails only when libcrypto does; the key is then unset.
  Status set(std::span<const uint8_t> key);
  // As packet_mac32 under the key set last; fails when none is set.
  Result<uint32_t> code(std::string_view before, std::string_view after);
  // The code of before || middle || after.
  Result<uint32_t> code(std::string_view before, std::string_view middle, std::string_view after);

 private:
  void reset();
  ::evp_mac_ctx_st* ctx_ = nullptr;
};

// Equality of two codes in time that does not depend on where they differ.
bool mac32_equal(uint32_t a, uint32_t b);

// Overwrites n bytes at p with zeros in a way the compiler cannot drop.
void secure_wipe(void* p, size_t n);

}  // namespace tv
