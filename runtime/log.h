#pragma once
// The runtime's own diagnostics: "[runtime] ..." lines on standard error, each written with a
// single write() so lines from different threads never interleave.

#include <exception>
#include <string>
#include <string_view>

namespace corvex::rt::detail {

void log_line(std::string_view text);

// "what()" of a std::exception, or a fixed text for anything else.
std::string describe(const std::exception_ptr& e);

}  // namespace corvex::rt::detail
