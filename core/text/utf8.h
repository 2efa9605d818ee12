#pragma once
// UTF-8 validation shared by the JSON writer and the environment checks.
#include <cstddef>
#include <string_view>

namespace corvex::text {

// Length of the well-formed UTF-8 sequence starting at s[i] (1 to 4), or 0 when it is not one:
// truncated, overlong, a surrogate or past U+10FFFF.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i);

bool is_valid_utf8(std::string_view s);

}  // namespace corvex::text
