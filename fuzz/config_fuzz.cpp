// Fuzzes the configuration files: the TOML reader of the application's own config.toml and of the
// trading core's older file, and our writer of both. Whatever the reader takes must be written so
// that it reads back to the same record, and writing that record again gives the same text; a
// file the reader refuses must be refused with a message.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/config/app_config.h"
#include "core/config/core_config.h"

namespace {

using namespace corvex;

// Records equal field by field, where a float that is not a number counts as equal to another one
// (the writer keeps its sign; the text comparison below checks the rest).
bool same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }
bool same(const std::optional<double>& a, const std::optional<double>& b) {
  return a.has_value() == b.has_value() && (!a || same(*a, *b));
}
bool same_hotkeys(const std::vector<HotkeyBinding>& a, const std::vector<HotkeyBinding>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].key != b[i].key || a[i].action != b[i].action || !same(a[i].quantity, b[i].quantity) ||
        !same(a[i].price_offset, b[i].price_offset))
      return false;
  }
  return true;
}

bool same(Corvex2Config a, Corvex2Config b) {
  if (!same_hotkeys(a.hotkeys, b.hotkeys)) return false;
  if (!same(a.orders.default_quantity, b.orders.default_quantity) ||
      !same(a.orders.default_price_offset, b.orders.default_price_offset) ||
      !same(a.orders.close_price_offset, b.orders.close_price_offset))
    return false;
  a.hotkeys.clear();
  b.hotkeys.clear();
  a.orders.default_quantity = b.orders.default_quantity = 0;
  a.orders.default_price_offset = b.orders.default_price_offset = 0;
  a.orders.close_price_offset = b.orders.close_price_offset = 0;
  return a == b;
}

bool same(Config a, Config b) {
  if (!same_hotkeys(a.hotkeys, b.hotkeys)) return false;
  a.hotkeys.clear();
  b.hotkeys.clear();
  return a == b;
}

// Read, write, read back, write again.
template <class Record>
void round_trip(std::string_view text, toml_in::Result<Record> (*parse)(std::string_view),
                std::expected<std::string, std::string> (*write)(const Record&)) {
  auto read = parse(text);
  if (!read) {
    if (read.error().message.empty()) std::abort();  // every refusal says why
    return;
  }
  // A plaintext login is only read, to be moved into the credential store; no file holds it again.
  read->broker.username.reset();
  read->broker.password.reset();

  auto written = write(*read);
  if (!written) std::abort();  // nothing read from TOML is beyond what TOML can hold
  auto again = parse(*written);
  if (!again) std::abort();
  if (!same(*read, *again)) std::abort();
  auto rewritten = write(*again);
  if (!rewritten || *rewritten != *written) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  round_trip<Corvex2Config>(text, &parse_app_config, &write_app_config);
  round_trip<Config>(text, &parse_core_config, &write_core_config);
  return 0;
}
