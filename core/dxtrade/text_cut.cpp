/*
 * Walks UTF-8 sequences from the front, counting a malformed byte as one character, and returns
 * that byte prefix.
 */
#include "core/dxtrade/text_cut.h"

#include "core/text/utf8.h"

namespace corvex::dxtrade {

std::string_view cut_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; count < n && i < s.size(); ++count) {
    const std::size_t len = text::utf8_sequence_length(s, i);
    i += len == 0 ? 1 : len;
  }
  return s.substr(0, i);
}

}  // namespace corvex::dxtrade
