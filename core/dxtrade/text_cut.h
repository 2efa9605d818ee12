#pragma once
// Shortening texts for diagnostic lines without splitting a character.
#include <cstddef>
#include <string_view>

namespace corvex::dxtrade {

// The first `n` characters of `s` (a byte that is not part of a well-formed UTF-8 sequence counts
// as one character), or all of `s` when it is shorter.
std::string_view cut_chars(std::string_view s, std::size_t n);

}  // namespace corvex::dxtrade
