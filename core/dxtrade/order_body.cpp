/*
 * Builds the order and close-position request bodies with a streaming JSON writer, emitting keys
 * by hand in ascending byte order, so a new key must be written at its sorted place.
 * order_body_json relies on write_quantity to sign and shape the quantity, and on
 * parse_instrument_id to drop ids that are not 64-bit integers. Request ids come from random_uuid.
 * request_number folds its bytes into 1000..9999, and request_id then formats the text.
 */
#include "core/dxtrade/order_body.h"

#include <openssl/rand.h>

#include <cmath>
#include <limits>
#include <random>

#include "core/json/json_out.h"
#include "core/tls/tls_library.h"

namespace corvex::dxtrade {
namespace {

// Runs init_tls_library when this file's statics are set up; the flag itself is never read.
[[maybe_unused]] const bool kTlsLibrary = init_tls_library();

// SELL, spelled exactly so, negates the magnitude, and any other side keeps it positive. A whole,
// nonzero, finite value is written as an integer, so 100 stays 100. Zero, fractions and NaN go
// through the double overload: 0 becomes 0.0 and a SELL of 0 becomes -0.0.
void write_quantity(json::JsonOut& out, std::string_view side, double quantity) {
  const double signed_quantity = side == "SELL" ? -std::fabs(quantity) : std::fabs(quantity);
  // The zero test keeps 0 and -0 on the float path, so -0.0 keeps its sign.
  if (std::isfinite(signed_quantity) && quantity != 0.0 && signed_quantity == std::trunc(signed_quantity)) {
    std::int64_t whole;
    // 9223372036854775807.0 rounds to 2^63 as a double, so these bounds clamp (1e30 becomes the
    // int64 maximum) and the cast only sees values in range.
    if (signed_quantity >= 9223372036854775807.0)
      whole = std::numeric_limits<std::int64_t>::max();
    else if (signed_quantity <= -9223372036854775808.0)
      whole = std::numeric_limits<std::int64_t>::min();
    else
      whole = static_cast<std::int64_t>(signed_quantity);
    out.value(whole);
  } else {
    out.value(signed_quantity);
  }
}

}  // namespace

// Accepts an optional sign followed by one or more ASCII digits and nothing else, not even spaces.
std::optional<std::int64_t> parse_instrument_id(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return std::nullopt;
  // Accumulate as a negative number so that the minimum value fits.
  std::int64_t value = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Checks value*10 - digit >= min without overflowing; the division truncates toward zero. For
    // "-9223372036854775809" the last step has value -922337203685477580 and digit 9, against a
    // bound of -922337203685477579, so it fails. A last digit of 8 would reach the minimum
    // exactly.
    if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    // A positive text that accumulated to the minimum, 9223372036854775808, has no positive
    // counterpart.
    if (value == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
    value = -value;
  }
  return value;
}

std::string order_body_json(const OrderBodyInput& in) {
  std::string text;
  json::JsonOut out(text);
  out.begin_object();
  // accountId is always written, even as empty text.
  out.key("accountId").value(in.account_id);
  if (in.route) {
    out.key("additionalParameters").begin_object();
    out.key("DXBRO_ROUTING").value(*in.route);
    out.end_object();
  }
  out.key("legs").begin_array().begin_object();
  // An id that does not parse is dropped from the leg rather than sent as text.
  if (in.instrument_id)
    if (auto id = parse_instrument_id(*in.instrument_id)) out.key("instrumentId").value(*id);
  out.key("positionEffect").value(in.position_effect.value_or("OPENING"));
  out.key("ratioQuantity").value(std::int64_t{1});
  out.key("symbol").value(in.symbol);
  out.end_object().end_array();
  // A price is written only for order types that use it, and as a double, so 100 appears as 100.0.
  if ((in.order_type == "LIMIT" || in.order_type == "STOP_LIMIT") && in.limit_price)
    out.key("limitPrice").value(*in.limit_price);
  out.key("orderSide").value(in.side);
  out.key("orderType").value(in.order_type);
  out.key("quantity");
  write_quantity(out, in.side, in.quantity);
  out.key("requestId").value(in.request_id);
  if ((in.order_type == "STOP_MARKET" || in.order_type == "STOP_LIMIT") && in.stop_price)
    out.key("stopPrice").value(*in.stop_price);
  out.key("timeInForce").value(in.time_in_force);
  out.end_object();
  return text;
}

std::string close_position_body_json(const std::optional<std::string>& account_id, std::string_view position_code,
                                     std::string_view symbol, std::string_view request_id) {
  std::string text;
  json::JsonOut out(text);
  out.begin_object();
  out.key("positionKey").begin_object();
  if (account_id) out.key("accountId").value(*account_id);
  out.key("positionCode").value(position_code);
  out.key("symbol").value(symbol);
  out.end_object();
  out.key("requestId").value(request_id);
  out.end_object();
  return text;
}

std::string Uuid::text() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping of 32 hex digits, high
    // nibble first.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 15]);
  }
  return out;
}

Uuid random_uuid() {
  Uuid u{};
  // RAND_bytes returns 1 on success. On any other result every byte is refilled from
  // std::random_device, keeping the low eight bits of each draw.
  if (RAND_bytes(u.bytes, sizeof u.bytes) != 1) {
    std::random_device rd;
    for (auto& b : u.bytes) b = static_cast<unsigned char>(rd());
  }
  u.bytes[6] = static_cast<unsigned char>((u.bytes[6] & 0x0F) | 0x40);  // version 4
  u.bytes[8] = static_cast<unsigned char>((u.bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return u;
}

int request_number(const Uuid& uuid) {
  unsigned remainder = 0;
  // Horner's rule modulo 9000 over the bytes read big-endian; the intermediate stays below 9000 ×
  // 256, well within unsigned.
  for (unsigned char b : uuid.bytes) remainder = (remainder * 256 + b) % 9000;
  return static_cast<int>(remainder) + 1000;
}

std::string request_id(int number, std::string_view suffix) {
  return "gwt-uid-" + std::to_string(number) + "-" + std::string(suffix);
}

}  // namespace corvex::dxtrade
