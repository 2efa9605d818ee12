/*
 * Builds the broker-neutral ShortLocateRequest from two wire shapes. One is a locate order, with a
 * numeric id, a `state` word and offer fields. The other is an update body, whose fields are all
 * optional and come under alternative names. Times arrive as epoch milliseconds and go through
 * locate_time_text. A missing creation time falls back to the current system clock.
 */
#include "core/dxtrade/locate_convert.h"

#include <chrono>
#include <utility>

#include "core/model/records_json.h"

namespace corvex::dxtrade {
namespace {

// The current wall-clock time, in the same text form as the times received.
std::string now_text() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  return locate_time_text(ms.count());
}

}  // namespace

// The comparisons are exact and case-sensitive, so "rejected" stays Pending.
ShortLocateStatus locate_status_from_state(std::string_view state) {
  if (state == "LOCATE_OFFER_RECEIVED") return ShortLocateStatus::Quoted;
  if (state == "LOCATE_OFFER_ACCEPTED" || state == "LOCATE_FILLED") return ShortLocateStatus::Accepted;
  if (state == "REJECTED") return ShortLocateStatus::Failed;
  if (state == "EXPIRED") return ShortLocateStatus::Expired;
  return ShortLocateStatus::Pending;  // "PRICE_INQUIRED" and every word not listed
}

ShortLocateStatus locate_status_from_word(const std::optional<std::string>& status) {
  if (!status) return ShortLocateStatus::Pending;
  const std::string_view w = *status;
  if (w == "QUOTED" || w == "OFFER" || w == "AVAILABLE") return ShortLocateStatus::Quoted;
  if (w == "ACCEPTED" || w == "FILLED" || w == "CONFIRMED") return ShortLocateStatus::Accepted;
  if (w == "DECLINED" || w == "REJECTED_BY_USER") return ShortLocateStatus::Declined;
  if (w == "EXPIRED" || w == "TIMEOUT") return ShortLocateStatus::Expired;
  if (w == "FAILED" || w == "REJECTED" || w == "ERROR") return ShortLocateStatus::Failed;
  return ShortLocateStatus::Pending;  // "PENDING", "SUBMITTED", "PROCESSING" and every word not listed
}

std::string locate_time_text(std::int64_t ms) { return format_epoch_ms_utc(ms); }

ShortLocateRequest locate_request_from_order(ShortLocateOrderWire wire) {
  ShortLocateRequest r;
  r.id = std::to_string(wire.orderId);
  r.symbol = std::move(wire.symbol);
  r.destination = std::move(wire.provider);
  r.requestedQuantity = wire.requestedQuantity;
  r.status = locate_status_from_state(wire.state);
  // The quote exists only for a positive offered quantity. An offer of 0 shares gives no quote,
  // whatever its prices.
  if (wire.offerQuantity > 0) {
    // `expiresIn` is a point in time, not a duration; 0 means the server gave none.
    r.quote = ShortLocateQuote{wire.offerQuantity, wire.offerPrice, wire.totalPrice,
                               wire.expiresIn >= 1 ? locate_time_text(wire.expiresIn) : std::string()};
  }
  // A creation time of 0 or below counts as absent and becomes the current time.
  r.createdAt = wire.createdTime >= 1 ? locate_time_text(wire.createdTime) : now_text();
  return r;
}

std::optional<ShortLocateRequest> locate_request_from_update(ShortLocateUpdateBody body) {
  // `id` wins over `requestId` when both are present.
  std::optional<std::string> id = body.id ? std::move(body.id) : std::move(body.requestId);
  if (!id) return std::nullopt;
  ShortLocateRequest r;
  r.id = std::move(*id);
  r.symbol = std::move(body.symbol).value_or(std::string());
  r.destination = std::move(body.destination).value_or(std::string());
  // `requestedQuantity` is preferred, then `quantity`, and finally 0.
  r.requestedQuantity = body.requestedQuantity.value_or(body.quantity.value_or(0));
  r.status = locate_status_from_word(body.status);
  // Any one of the three fields is enough to build a quote. The fields still missing are derived
  // from the others.
  if (body.availableQuantity || body.rate || body.ratePerShare) {
    ShortLocateQuote q;
    q.availableQuantity = body.availableQuantity.value_or(r.requestedQuantity);
    q.ratePerShare = body.ratePerShare.value_or(body.rate.value_or(0.0));
    // Without `totalCost`, the cost is shares times rate. For example, 200 shares at 0.05 gives
    // 10.0.
    q.totalCost = body.totalCost.value_or(static_cast<double>(q.availableQuantity) * q.ratePerShare);
    // Ready-made `expiresAt` text is kept as it is and is preferred over the millisecond
    // `expirationTime`.
    if (body.expiresAt)
      q.expiresAt = std::move(*body.expiresAt);
    else if (body.expirationTime)
      q.expiresAt = locate_time_text(*body.expirationTime);
    r.quote = std::move(q);
  }
  // Unlike orders, any `createdTime` present is formatted, 0 included. Only its absence falls back
  // to now.
  r.createdAt = body.createdTime ? locate_time_text(*body.createdTime) : now_text();
  return r;
}

}  // namespace corvex::dxtrade
