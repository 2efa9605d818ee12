#pragma once
// The JSON bodies and request ids that the DXtrade order operations send. Bodies the back end
// assembles itself are compact, with the keys of every object in ascending byte order and optional
// keys left out.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvex::dxtrade {

struct OrderBodyInput {
  std::string_view account_id;  // empty when the connection has no account
  std::optional<std::string_view> route;  // "DXBRO_ROUTING" in "additionalParameters"
  std::string_view symbol;
  std::string_view side;
  std::string_view order_type;
  double quantity = 0.0;
  std::optional<double> limit_price;
  std::optional<double> stop_price;
  std::string_view time_in_force;
  std::optional<std::string_view> position_effect;
  std::optional<std::string_view> instrument_id;
  std::string_view request_id;
};

std::string order_body_json(const OrderBodyInput& in);

// {"positionKey":{"accountId":..,"positionCode":..,"symbol":..},"requestId":..}, accountId left out
// when absent.
std::string close_position_body_json(const std::optional<std::string>& account_id, std::string_view position_code,
                                     std::string_view symbol, std::string_view request_id);

// An instrument id that reads as a signed 64-bit decimal integer ("+7", "-12"); nothing otherwise.
std::optional<std::int64_t> parse_instrument_id(std::string_view text);

// A random version-4 UUID: its 16 bytes and its lower-case hyphenated text.
struct Uuid {
  unsigned char bytes[16];
  std::string text() const;
};
Uuid random_uuid();

// 1000..9999, from a fresh UUID's 128-bit value read big-endian, modulo 9000, plus 1000.
int request_number(const Uuid& uuid);

// "gwt-uid-{number}-{suffix}".
std::string request_id(int number, std::string_view suffix);

}  // namespace corvex::dxtrade
