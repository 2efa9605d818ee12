// Short-locate orders and updates becoming broker-neutral requests.
#include <chrono>
#include <limits>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/dxtrade/locate_convert.h"
#include "core/json/parse.h"
#include "core/model/records_json.h"

namespace corvex::dxtrade {
namespace {

using ::testing::HasSubstr;

// The order-state table and the request-status table are separate. A word from one (QUOTED,
// LOCATE_FILLED) falls to Pending in the other, as do lower-case spellings and the empty string.
// REJECTED and EXPIRED mean the same in both.
TEST(LocateStatusWords, BothTablesAreExactAndCaseSensitive) {
  struct Case {
    const char* word;
    ShortLocateStatus status;
  };
  for (const auto& c : {
           Case{"PRICE_INQUIRED", ShortLocateStatus::Pending},
           Case{"LOCATE_OFFER_RECEIVED", ShortLocateStatus::Quoted},
           Case{"LOCATE_OFFER_ACCEPTED", ShortLocateStatus::Accepted},
           Case{"LOCATE_FILLED", ShortLocateStatus::Accepted},
           Case{"REJECTED", ShortLocateStatus::Failed},
           Case{"EXPIRED", ShortLocateStatus::Expired},
           Case{"locate_filled", ShortLocateStatus::Pending},
           Case{"", ShortLocateStatus::Pending},
           Case{"QUOTED", ShortLocateStatus::Pending},  // a request word, not an order state
       }) {
    // Streaming the word names the failing case, since every case reports from this same line.
    EXPECT_EQ(locate_status_from_state(c.word), c.status) << c.word;
  }
  // Request statuses, read by locate_status_from_word; this table has synonyms, e.g. OFFER and
  // AVAILABLE both give Quoted, and it alone reaches Declined.
  for (const auto& c : {
           Case{"PENDING", ShortLocateStatus::Pending},     Case{"SUBMITTED", ShortLocateStatus::Pending},
           Case{"PROCESSING", ShortLocateStatus::Pending},  Case{"QUOTED", ShortLocateStatus::Quoted},
           Case{"OFFER", ShortLocateStatus::Quoted},        Case{"AVAILABLE", ShortLocateStatus::Quoted},
           Case{"ACCEPTED", ShortLocateStatus::Accepted},   Case{"FILLED", ShortLocateStatus::Accepted},
           Case{"CONFIRMED", ShortLocateStatus::Accepted},  Case{"DECLINED", ShortLocateStatus::Declined},
           Case{"REJECTED_BY_USER", ShortLocateStatus::Declined}, Case{"EXPIRED", ShortLocateStatus::Expired},
           Case{"TIMEOUT", ShortLocateStatus::Expired},     Case{"FAILED", ShortLocateStatus::Failed},
           Case{"REJECTED", ShortLocateStatus::Failed},     Case{"ERROR", ShortLocateStatus::Failed},
           Case{"quoted", ShortLocateStatus::Pending},      Case{"LOCATE_FILLED", ShortLocateStatus::Pending},
       }) {
    EXPECT_EQ(locate_status_from_word(std::string(c.word)), c.status) << c.word;
  }
  // An absent status word also gives Pending, the same as an unknown one.
  EXPECT_EQ(locate_status_from_word(std::nullopt), ShortLocateStatus::Pending);
}

// Epoch milliseconds become ISO-8601 UTC text with no fraction: 1'700'000'060'000 ms is
// 1'700'000'060 s. -2000 gives 23:59:58 on the eve of the epoch, but -1500 and the int64 maximum
// give empty text. A positive fraction (createdTime 1, below) truncates to the epoch.
TEST(LocateTimeText, WholeSecondsInUtc) {
  EXPECT_EQ(locate_time_text(1'700'000'060'000), "2023-11-14T22:14:20Z");
  EXPECT_EQ(locate_time_text(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(locate_time_text(-2000), "1969-12-31T23:59:58Z");
  EXPECT_EQ(locate_time_text(-1500), "");
  EXPECT_EQ(locate_time_text(std::numeric_limits<std::int64_t>::max()), "");
}

// Parses the text and reads it as an order record. A failed read is reported through EXPECT_TRUE
// and a default record is returned so the test runs on. The text must be well-formed JSON, as the
// parse result is dereferenced directly.
ShortLocateOrderWire order_wire(const char* text) {
  auto r = json::read_record<ShortLocateOrderWire>(*json::parse_json_value(text));
  EXPECT_TRUE(r.has_value()) << r.error();
  return r.value_or(ShortLocateOrderWire{});
}

// Same as order_wire, for the update body record.
ShortLocateUpdateBody update_body(const char* text) {
  auto r = json::read_record<ShortLocateUpdateBody>(*json::parse_json_value(text));
  EXPECT_TRUE(r.has_value()) << r.error();
  return r.value_or(ShortLocateUpdateBody{});
}

// "Now" in the same form, for requests that carry no creation time; a second may tick between.
bool is_about_now(const std::string& text) {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // Checking both the current and the previous second tolerates the clock crossing a second
  // boundary between conversion and this check.
  return text == format_epoch_ms_utc(now) || text == format_epoch_ms_utc(now - 1000);
}

// An offer state yields status QUOTED and the offer fields form the quote. Provider becomes
// destination, and both epoch times become text. accountId, filledQuantity and rejectReason leave
// no trace in the serialized request.
TEST(LocateFromOrder, OfferBecomesQuoteAndTimesBecomeText) {
  const char* offer =
      R"({"orderId":17,"state":"LOCATE_OFFER_RECEIVED","symbol":"XYZ","provider":"ETB","requestedQuantity":500,)"
      R"("offerQuantity":500,"offerPrice":0.02,"totalPrice":10.0,"expiresIn":1700000060000,)"
      R"("createdTime":1700000000000,"accountId":"A","filledQuantity":3,"rejectReason":"x"})";
  EXPECT_EQ(serialize_short_locate_request(locate_request_from_order(order_wire(offer))),
            R"({"id":"17","symbol":"XYZ","requestedQuantity":500,"destination":"ETB","status":"QUOTED",)"
            R"("quote":{"availableQuantity":500,"ratePerShare":0.02,"totalCost":10.0,)"
            R"("expiresAt":"2023-11-14T22:14:20Z"},"createdAt":"2023-11-14T22:13:20Z"})");

  // offerQuantity 0 means no quote; createdTime 1 ms truncates to the epoch second.
  auto no_offer = locate_request_from_order(order_wire(R"({"orderId":17,"offerQuantity":0,"createdTime":1})"));
  EXPECT_FALSE(no_offer.quote.has_value());
  EXPECT_EQ(no_offer.createdAt, "1970-01-01T00:00:00Z");

  // With no createdTime the order keeps its default 0, which gives the current time; an update
  // body's explicit createdTime 0 gives the epoch instead. expiresIn 0 gives an empty expiresAt,
  // and the order id, even a negative one, becomes its decimal text.
  auto no_expiry = locate_request_from_order(order_wire(R"({"orderId":-5,"offerQuantity":1,"expiresIn":0})"));
  EXPECT_EQ(no_expiry.id, "-5");
  ASSERT_TRUE(no_expiry.quote.has_value());
  EXPECT_EQ(no_expiry.quote->expiresAt, "");
  EXPECT_TRUE(is_about_now(no_expiry.createdAt)) << no_expiry.createdAt;

  // Order states are case-sensitive too: only the exact upper-case word is Accepted.
  EXPECT_EQ(locate_request_from_order(order_wire(R"({"orderId":1,"state":"LOCATE_FILLED"})")).status,
            ShortLocateStatus::Accepted);
  EXPECT_EQ(locate_request_from_order(order_wire(R"({"orderId":1,"state":"locate_filled"})")).status,
            ShortLocateStatus::Pending);
}

TEST(LocateFromUpdate, FallbacksForIdQuantityQuoteAndTimes) {
  // id falls back to requestId, and OFFER means Quoted. A missing quantity is 0, and the quote's
  // total is computed as 100 × 0.05 = 5.0, with no expiry text.
  auto offer =
      locate_request_from_update(update_body(R"({"requestId":"R1","status":"OFFER","availableQuantity":100,"rate":0.05})"));
  ASSERT_TRUE(offer.has_value());
  EXPECT_EQ(offer->id, "R1");
  EXPECT_EQ(offer->status, ShortLocateStatus::Quoted);
  EXPECT_EQ(offer->requestedQuantity, 0);
  ASSERT_TRUE(offer->quote.has_value());
  EXPECT_EQ(*offer->quote, (ShortLocateQuote{100, 0.05, 5.0, ""}));
  EXPECT_TRUE(is_about_now(offer->createdAt)) << offer->createdAt;

  // No offer fields: no quote, whatever else the body says.
  auto plain = locate_request_from_update(update_body(R"({"id":"L1","requestId":"R9","quantity":300,"totalCost":9.5})"));
  ASSERT_TRUE(plain.has_value());
  // id wins over requestId, and quantity stands in when requestedQuantity is absent.
  EXPECT_EQ(plain->id, "L1");
  EXPECT_EQ(plain->requestedQuantity, 300);
  EXPECT_FALSE(plain->quote.has_value());

  // The quote takes the request's quantity, prefers ratePerShare, keeps a given total and expiry text.
  auto full = locate_request_from_update(update_body(
      R"({"id":"L2","requestedQuantity":200,"quantity":1,"ratePerShare":0.1,"rate":0.5,"totalCost":7.0,)"
      R"("expiresAt":"soon","expirationTime":1700000000000,"createdTime":-2000,"symbol":"S","destination":"D"})"));
  ASSERT_TRUE(full.has_value());
  // The given 7.0 stands rather than 200 × 0.1 = 20.0, and no status word means PENDING.
  // createdTime -2000 gives 23:59:58 on the eve of the epoch.
  EXPECT_EQ(serialize_short_locate_request(*full),
            R"({"id":"L2","symbol":"S","requestedQuantity":200,"destination":"D","status":"PENDING",)"
            R"("quote":{"availableQuantity":200,"ratePerShare":0.1,"totalCost":7.0,"expiresAt":"soon"},)"
            R"("createdAt":"1969-12-31T23:59:58Z"})");

  auto computed = locate_request_from_update(
      update_body(R"({"id":"L3","ratePerShare":0.25,"quantity":40,"expirationTime":1700000000000,"createdTime":-1500})"));
  ASSERT_TRUE(computed.has_value());
  // With no total the quote computes 40 × 0.25 = 10.0, and expirationTime becomes text because no
  // expiresAt is given.
  EXPECT_EQ(*computed->quote, (ShortLocateQuote{40, 0.25, 10.0, "2023-11-14T22:13:20Z"}));
  // A given createdTime that cannot be formatted gives empty text, not the current time.
  EXPECT_EQ(computed->createdAt, "");

  // An explicit createdTime 0 is a real time here, the epoch itself.
  EXPECT_EQ(locate_request_from_update(update_body(R"({"id":"L4","createdTime":0})"))->createdAt, "1970-01-01T00:00:00Z");
  // A body with neither id nor requestId produces no request at all.
  EXPECT_FALSE(locate_request_from_update(update_body(R"({"symbol":"S","status":"QUOTED"})")).has_value());
}

}  // namespace
}  // namespace corvex::dxtrade
