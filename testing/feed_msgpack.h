#pragma once
// The market-data server's messages as a server writes them, for the fake server and the feed
// tests: a small MessagePack writer made from the format's byte layout, and one builder per
// message kind. Each message is one map holding "seq", "type" and the kind's fields side by side.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvex::testing {

class MsgPackWriter {
 public:
  MsgPackWriter& map(std::uint32_t entries);
  MsgPackWriter& array(std::uint32_t elements);
  MsgPackWriter& str(std::string_view text);
  MsgPackWriter& bin(std::string_view bytes);
  MsgPackWriter& uint(std::uint64_t value);  // the shortest unsigned form
  MsgPackWriter& sint(std::int64_t value);   // the shortest form; unsigned ones for values >= 0
  MsgPackWriter& f64(double value);
  MsgPackWriter& nil();
  MsgPackWriter& raw(std::string_view bytes);

  const std::string& bytes() const { return out_; }

 private:
  MsgPackWriter& head(std::uint8_t fix_base, std::uint8_t fix_limit, std::uint8_t m8, std::uint8_t m16,
                      std::uint8_t m32, std::uint64_t n);
  void be(std::uint64_t value, int bytes);
  std::string out_;
};

// One message: "seq", then "type" as its name, then the fields in the order given.
class FeedMessage {
 public:
  FeedMessage(std::uint64_t seq, std::string_view type);
  FeedMessage& text(std::string_view key, std::string_view value);
  FeedMessage& integer(std::string_view key, std::int64_t value);
  FeedMessage& number(std::string_view key, double value);
  FeedMessage& nil(std::string_view key);
  // Any value, already encoded.
  FeedMessage& encoded(std::string_view key, std::string_view value);
  std::string bytes() const;

 private:
  std::uint64_t seq_;
  std::string type_;
  std::uint32_t fields_ = 0;
  MsgPackWriter body_;
};

// One level of a snapshot, written as a map.
struct FeedLevel {
  std::int32_t position = 0;
  std::string side;
  double price = 0.0;
  std::int64_t size = 0;
  std::string exchange;
};

std::string depth_message(std::uint64_t seq, std::string_view symbol, std::int32_t position, std::int32_t operation,
                          std::string_view side, double price, std::int64_t size, std::string_view exchange);
std::string trade_message(std::uint64_t seq, std::string_view symbol, std::string_view time, double price,
                          std::int64_t size, std::string_view exchange);
std::string rt_volume_message(std::uint64_t seq, std::string_view symbol, double total_volume, double vwap);
std::string contract_info_message(std::uint64_t seq, std::string_view symbol, std::string_view long_name,
                                  std::string_view industry, std::string_view category);
std::string snapshot_message(std::uint64_t seq, std::string_view symbol, const std::vector<FeedLevel>& bids,
                             const std::vector<FeedLevel>& asks);
std::string depth_status_message(std::uint64_t seq, std::string_view symbol, std::string_view message);
std::string luld_message(std::uint64_t seq, std::string_view symbol, double limit_up, double limit_down,
                         std::optional<std::string_view> indicator);

// The day's volume and VWAP a fake's top-of-book subscription starts with.
inline constexpr double kFirstQuoteVolume = 1000.0;
inline constexpr double kFirstQuoteVwap = 10.0;

// A real server answers a subscription with its first data before anything else: the snapshot of
// the whole book, or for a top-of-book subscription the current quote (the day's volume and
// VWAP). What a fake told no other answer sends for the control message `text`, numbered 0 (so the
// messages a test numbers from 1 follow it): an empty snapshot for a whole-book subscription,
// kFirstQuoteVolume at kFirstQuoteVwap for a top-of-book one, else nothing.
std::vector<std::string> answer_to_subscription(const std::string& text);

}  // namespace corvex::testing
