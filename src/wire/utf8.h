#pragma once

#include <string_view>

namespace tv {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view s);

// s without leading and trailing characters of the Unicode White_Space
// property. A sequence cut off by the end of s counts as a non-space.
std::string_view trim_unicode_space(std::string_view s);

}  // namespace tv
