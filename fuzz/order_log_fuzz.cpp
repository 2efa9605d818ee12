// Fuzzes the reader of the order log's rows: each row holds one order as JSON text, which the
// program reads back at start (the day's orders) from a file that may have been damaged, or
// written by another version of the program. No text may crash it or make it throw; a row it
// refuses says why; an order it reads is written so that reading that text gives the same order,
// written the same way.
//
// The input is one row's text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/model/records_json.h"
#include "core/text/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvex;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto order = read_order_json(text);
  if (!order) {
    if (order.error().empty()) std::abort();
    return 0;
  }
  // The log only hands UTF-8 rows to the reader; another text that reads is not written back.
  if (!text::is_valid_utf8(text)) return 0;
  const std::string written = serialize_order(*order);
  auto back = read_order_json(written);
  if (!back) std::abort();
  if (serialize_order(*back) != written) std::abort();
  return 0;
}
