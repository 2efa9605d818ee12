#pragma once
// Symbols as the user types them: white space around them removed, letters upper-cased by the
// full Unicode mapping.
#include <string>
#include <string_view>

namespace corvex {

// Removes Unicode white space (the White_Space property) from both ends.
std::string_view trim_unicode_space(std::string_view s);
// Full Unicode upper-casing ("ß" becomes "SS"); invalid UTF-8 is kept byte for byte.
std::string to_upper_unicode(std::string_view s);
// trim, then upper-case.
std::string normalize_symbol(std::string_view s);

}  // namespace corvex
