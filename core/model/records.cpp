/*
 * Gives short-locate statuses their two text spellings and decides whether an order has finished.
 */
#include "core/model/records.h"

#include <algorithm>

namespace corvex {

std::string_view json_word(ShortLocateStatus s) {
  switch (s) {
    case ShortLocateStatus::Pending: return "PENDING";
    case ShortLocateStatus::Quoted: return "QUOTED";
    case ShortLocateStatus::Accepted: return "ACCEPTED";
    case ShortLocateStatus::Declined: return "DECLINED";
    case ShortLocateStatus::Expired: return "EXPIRED";
    case ShortLocateStatus::Failed: return "FAILED";
  }
  // Reached only for a value outside the six enumerators, such as one cast from an integer; it
  // falls back to the Pending spelling.
  return "PENDING";
}

std::string_view log_name(ShortLocateStatus s) {
  switch (s) {
    case ShortLocateStatus::Pending: return "Pending";
    case ShortLocateStatus::Quoted: return "Quoted";
    case ShortLocateStatus::Accepted: return "Accepted";
    case ShortLocateStatus::Declined: return "Declined";
    case ShortLocateStatus::Expired: return "Expired";
    case ShortLocateStatus::Failed: return "Failed";
  }
  return "Pending";
}

// A finalStatus of true decides at once. False or absent falls through to the status text, so
// finalStatus false with status "FILLED" still counts as final.
bool order_is_final(const Order& o) {
  if (o.finalStatus == true) return true;
  if (!o.status) return false;
  // The match is exact and case-sensitive, so "Filled" is not final. Both spellings of cancelled
  // are listed.
  static constexpr std::string_view kFinal[] = {"FILLED", "COMPLETED", "CANCELLED", "CANCELED", "REJECTED", "EXPIRED"};
  return std::find(std::begin(kFinal), std::end(kFinal), *o.status) != std::end(kFinal);
}

}  // namespace corvex
