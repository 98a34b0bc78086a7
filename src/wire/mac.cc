/*
 * Computes and compares 32-bit packet codes with libcrypto's EVP_MAC interface. A one-shot call
 * builds a keyed context, hashes the pieces and frees the context, while PacketMacKey keeps its
 * context and restarts it for each code. Both paths share the same keying and finishing helpers,
 * so equal keys and bytes give equal codes. Failures in libcrypto come back as kUnsupported.
 */
#include "wire/mac.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace tv {

namespace {

// Fetched once: looking the algorithm up is the costly part of a call.
EVP_MAC* hmac_algorithm() {
  // The static's initialization runs once even when threads race here; the handle is kept for the
  // life of the process.
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

// A context keyed with key (HMAC over SHA-256), or null.
EVP_MAC_CTX* keyed_context(std::span<const uint8_t> key) {
  EVP_MAC* const mac = hmac_algorithm();
  EVP_MAC_CTX* ctx = mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr;
  // A writable array, as the parameter constructor takes a non-const char*. Length 0 makes it
  // measure the string, and params points into this array, so it must outlive the init call.
  char digest_name[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest_name, 0),
                               OSSL_PARAM_construct_end()};
  if (ctx != nullptr && EVP_MAC_init(ctx, key.data(), key.size(), params) != 1) {
    // Freed here because callers only see null and have nothing to release.
    EVP_MAC_CTX_free(ctx);
    ctx = nullptr;
  }
  return ctx;
}

// The code of before || middle || after on a keyed context, which it leaves
// used up.
Result<uint32_t> finish_code(EVP_MAC_CTX* ctx, std::string_view before, std::string_view middle,
                             std::string_view after) {
  uint8_t digest[EVP_MAX_MD_SIZE];
  size_t len = 0;
  // The chain stops at the first failing step; the length test ensures the four bytes used below
  // were written.
  const bool ok =
      EVP_MAC_update(ctx, reinterpret_cast<const uint8_t*>(before.data()), before.size()) == 1 &&
      EVP_MAC_update(ctx, reinterpret_cast<const uint8_t*>(middle.data()), middle.size()) == 1 &&
      EVP_MAC_update(ctx, reinterpret_cast<const uint8_t*>(after.data()), after.size()) == 1 &&
      EVP_MAC_final(ctx, digest, &len, sizeof digest) == 1 && len >= 4;
  // Digest bytes 12 34 56 78 (hex) give 0x12345678.
  const uint32_t code = (uint32_t{digest[0]} << 24) | (uint32_t{digest[1]} << 16) |
                        (uint32_t{digest[2]} << 8) | uint32_t{digest[3]};
  // Comes before both returns, so the untruncated digest is wiped on failure too.
  OPENSSL_cleanse(digest, sizeof digest);
  if (!ok) return Error::kUnsupported;
  return code;
}

}  // namespace

Result<uint32_t> packet_mac32(std::span<const uint8_t> key, std::string_view before,
                              std::string_view after) {
  EVP_MAC_CTX* const ctx = keyed_context(key);
  if (ctx == nullptr) return Error::kUnsupported;
  // The empty middle adds no bytes to the hash.
  const Result<uint32_t> code = finish_code(ctx, before, {}, after);
  EVP_MAC_CTX_free(ctx);
  return code;
}

PacketMacKey& PacketMacKey::operator=(PacketMacKey&& other) noexcept {
  if (this != &other) {
    // Releases the context held so far, which would otherwise leak; the self-check keeps this from
    // freeing the one about to be taken.
    reset();
    ctx_ = other.ctx_;
    other.ctx_ = nullptr;
  }
  return *this;
}

PacketMacKey::~PacketMacKey() { reset(); }

void PacketMacKey::reset() {
  EVP_MAC_CTX_free(ctx_);  // clears the key and the hash states it held
  // Nulling prevents a second free when reset runs again, as in set followed by destruction.
  ctx_ = nullptr;
}

Status PacketMacKey::set(std::span<const uint8_t> key) {
  // The old key goes first, so a failed set leaves no key rather than the previous one.
  reset();
  ctx_ = keyed_context(key);
  return ctx_ != nullptr ? Status::Ok() : Status(Error::kUnsupported);
}

Result<uint32_t> PacketMacKey::code(std::string_view before, std::string_view after) {
  return code(before, {}, after);
}

Result<uint32_t> PacketMacKey::code(std::string_view before, std::string_view middle,
                                    std::string_view after) {
  // A null key starts over with the key already set, its schedule kept.
  if (ctx_ == nullptr || EVP_MAC_init(ctx_, nullptr, 0, nullptr) != 1) return Error::kUnsupported;
  return finish_code(ctx_, before, middle, after);
}

bool mac32_equal(uint32_t a, uint32_t b) {
  const uint8_t x[4] = {static_cast<uint8_t>(a >> 24), static_cast<uint8_t>(a >> 16),
                        static_cast<uint8_t>(a >> 8), static_cast<uint8_t>(a)};
  const uint8_t y[4] = {static_cast<uint8_t>(b >> 24), static_cast<uint8_t>(b >> 16),
                        static_cast<uint8_t>(b >> 8), static_cast<uint8_t>(b)};
  return CRYPTO_memcmp(x, y, 4) == 0;
}

void secure_wipe(void* p, size_t n) { OPENSSL_cleanse(p, n); }

}  // namespace tv
