// JSON text as the tool writes it: strings, numbers, and quoted texts for
// messages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tvz {

// Appends s as a JSON string (quotes included).
void append_json_string(std::string& out, std::string_view s);

// s as a JSON string, for messages that quote a text.
std::string json_quoted(std::string_view s);

// Shortest text that reads back to v; plain decimals (no exponent) for the
// magnitudes readings have.
void append_number(std::string& out, double v);
std::string number_text(double v);

void append_uint(std::string& out, uint64_t v);

}  // namespace tvz
