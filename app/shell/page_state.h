#pragma once
// What a page that starts over is handed so that it shows the present at once rather than an
// empty or a stale screen: the last payload of every event that says how things stand (the broker
// connection, the trading state, the market-data session, the book, the symbol's information), in
// the order they were last sent. Events that report one happening each (a batch of trades, one
// short-locate request, a panel closed) are not kept: sending them again would show them twice.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvex::shell {

// True for the events whose last payload alone says how things stand.
bool is_state_event(std::string_view event);

class PageState {
 public:
  // Keeps `payload` as the latest of `event` when it is a state event. A market-data session for
  // another symbol drops the company information of the one before.
  void record(std::string_view event, std::string_view payload);

  // The kept events, oldest first, as (name, payload text).
  std::vector<std::pair<std::string, std::string>> replay() const;

 private:
  struct Kept {
    std::uint64_t order = 0;
    std::string payload;
  };
  std::map<std::string, Kept, std::less<>> kept_;
  std::uint64_t next_ = 0;
};

}  // namespace corvex::shell
