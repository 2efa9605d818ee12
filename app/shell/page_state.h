#pragma once
// What a page that starts over is handed so that it shows the present at once rather than an
// empty or a stale screen: the last payload of every event that says how things stand (the broker
// connection with its loss and the order log's trouble, the trading state, the market-data
// session, the book, the symbol's information), in the order they were last sent, and the latest prints
// of the session's time and sales, and a panel window's close until the page opens that panel
// again. Events that report one happening each (one short-locate request) are not kept: sending
// them again would show them twice.
#include <cstddef>
#include <cstdint>
#include <deque>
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
  // Print payloads kept for a page that starts over, at most (the newest are kept).
  static constexpr std::size_t kKeptPrintBytes = 256 * 1024;

  // Keeps `payload` as the latest of `event` when it is a state event, or among the latest prints.
  // A market-data session for another symbol drops the company information of the one before; a
  // session that starts or ends (other than by losing its feed) drops the prints, as the page
  // does; a broker connection that is up again drops the mark of its loss.
  void record(std::string_view event, std::string_view payload);

  // The page called `command`: a panel it opens again is no longer closed.
  void page_called(std::string_view command);

  // The kept events, oldest first, as (name, payload text). A lost feed's status goes before the
  // book it dims, so that the page keeps that book on screen.
  std::vector<std::pair<std::string, std::string>> replay() const;

 private:
  struct Kept {
    std::uint64_t order = 0;
    std::string payload;
  };
  struct Print {
    std::uint64_t order = 0;
    std::string event;  // "trade-update" or "trades-batch"
    std::string payload;
  };
  std::map<std::string, Kept, std::less<>> kept_;
  std::deque<Print> prints_;
  std::size_t print_bytes_ = 0;
  std::uint64_t next_ = 0;
};

}  // namespace corvex::shell
