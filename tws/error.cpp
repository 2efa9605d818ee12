#include "tws/error.h"

namespace corvex::tws {

std::string TwsError::text() const {
  if (code == 0) return message;
  return "TWS error " + std::to_string(code) + ": " + message;
}

bool TwsError::is_notice() const { return is_notice_code(code); }

bool is_notice_code(int code) {
  if (code >= 2100 && code <= 2169) return true;  // warnings and data-farm notices
  switch (code) {
    case 202:    // order cancelled: the confirmation of a cancel
    case 317:    // market depth reset: empty the book, the subscription lives on
    case 399:    // order warning (for example held until the session opens)
    case 404:    // order held while shares to short are located
    case 1100:   // TWS lost its own connection; data may be stale
    case 1101:   // restored, data lost
    case 1102:   // restored, data kept
    case 10089:  // additional subscription needed, delayed data available
    case 10090:  // part of the requested data is not subscribed
    case 10091:  // partial entitlement
    case 10167:  // not subscribed: delayed data follows instead
      return true;
    default:
      return false;
  }
}

}  // namespace corvex::tws
