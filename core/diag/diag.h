#pragma once
// Diagnostic switches and plain standard-error lines shared by every layer.
#include <string_view>

namespace corvex {

// True when CORVEX_DEBUG is set to any value that is valid UTF-8, the empty value included.
// The variable is read once, at the first call, and the answer is kept for the life of the process.
bool debug_enabled();

// Writes `line` plus a line break to standard error with a single write(2), so lines written by
// different threads never interleave. Control characters in it are written out ("\n", "\x07"),
// bytes that are not UTF-8 replaced and the line cut to kLogLineLimit characters (logger.h), so
// whatever text a line carries it stays one readable line.
void write_stderr_line(std::string_view line);

// Forgets the cached debug answer; tests only.
void reset_debug_enabled_for_tests();

}  // namespace corvex
