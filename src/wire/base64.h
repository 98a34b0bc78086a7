// Strict base64 codecs. Each byte string has exactly one accepted text: the
// one the encoder writes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "wire/result.h"

namespace tv {

// URL-safe alphabet, never padded: n bytes give (4n + 2) / 3 characters.
std::string b64url_encode(std::string_view bytes);
void append_b64url(std::string& out, std::string_view bytes);
// Writes the (4n + 2) / 3 characters to out.
void b64url_encode_to(std::string_view bytes, char* out);
// Fails on "=", characters outside the alphabet, a length of 4k + 1 and
// nonzero unused low bits in the last character.
Result<std::string> b64url_decode(std::string_view text);
// The same into a caller buffer: true when text decodes to exactly out_len
// bytes, which are then in out (out may hold anything otherwise).
bool b64url_decode_to(std::string_view text, char* out, size_t out_len);

// Standard alphabet with canonical "=" padding (RFC 4648 section 4).
std::string b64_encode(std::string_view bytes);
// Fails on any character outside the alphabet (white space included), a
// length that is not a multiple of 4, non-canonical padding and nonzero
// unused low bits.
Result<std::string> b64_decode(std::string_view text);
// The same into out (replaced, its capacity reused); out is unspecified
// after a failure.
Status b64_decode(std::string_view text, std::string& out);

}  // namespace tv
