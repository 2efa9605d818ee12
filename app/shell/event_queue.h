#pragma once
// The events on their way to a reader that may fall behind: a page busy with its last update, or
// whatever reads the headless driver's output. The queue keeps its size bounded however far the
// reader lags, without making it lie:
// - "state-update" and "depth-update" each carry the whole picture, so a newer one replaces one of
//   the same name for the same windows that is still waiting; it goes to the end of the queue, after
//   everything sent before it, and a reader that catches up sees the current picture at once;
// - trade prints ("trade-update", "trades-batch") still waiting for the same windows are merged
//   into one "trades-batch" in the order they came, keeping the newest kPrintsKept (more than a
//   page ever shows);
// - every other event (connection status, locates, panels, replies) is kept, in order. They come
//   seldom; should kMaxKept of them wait at once, a sender waits (up to the queue's room wait, a
//   second unless told otherwise, never without a bound) for room rather than lose one, and keeps
//   it past the bound when the reader is stuck for longer.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace corvex::shell {

class EventQueue {
 public:
  static constexpr std::size_t kPrintsKept = 1024;
  static constexpr std::size_t kMaxKept = 4096;
  static constexpr std::chrono::milliseconds kRoomWait{1000};

  struct Item {
    std::string event;
    std::vector<std::string> targets;  // the windows it goes to
    std::shared_ptr<const std::string> payload;
    std::shared_ptr<void> attachment;  // the sender's own, handed back with the item
  };

  explicit EventQueue(std::size_t max_kept = kMaxKept,
                      std::chrono::milliseconds room_wait = kRoomWait);

  // Queues `event`; true when the queue was empty, so that the reader is to be woken. `payload`
  // must be one JSON value (trade prints: an object, or an array of them). With `may_wait` false
  // (the reader's own thread) it never waits for room.
  bool push(std::string_view event, std::vector<std::string> targets, std::string payload,
            std::shared_ptr<void> attachment = {}, bool may_wait = true);

  // Takes, oldest first, the items `ready` accepts (all of them without it); the others stay, in
  // order.
  std::vector<Item> take(const std::function<bool(const Item&)>& ready = {});

  // Waits until something is queued or the queue is closed; false when closed and empty.
  bool wait();
  // Wakes the waiters; pushes go on being accepted, so that nothing is lost on the way out.
  void close();

  std::size_t size() const;

 private:
  struct Pending {
    Item item;
    std::deque<std::string> prints;  // merged trade prints, each one JSON object
    bool replaceable = false;
  };
  std::shared_ptr<const std::string> prints_payload(const Pending& p) const;

  const std::size_t max_kept_;
  const std::chrono::milliseconds room_wait_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Pending> queue_;
  std::size_t kept_ = 0;  // items that can be neither replaced nor merged
  bool closed_ = false;
};

// The elements of a JSON array text, each as written; empty when `text` is not an array.
std::vector<std::string_view> json_array_elements(std::string_view text);

}  // namespace corvex::shell
