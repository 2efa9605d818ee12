/*
 * Implements EventQueue, which sorts each pushed event into one of three kinds. Whole-picture
 * events replace an older waiting one and move to the end. Trade prints merge into the newest
 * waiting prints entry for the same targets. Every other event is kept, and counted in kept_ so
 * that a sender can wait for room. take drains the queue under the lock, builds a JSON array
 * payload for merged prints and notifies any waiting senders. wait and close let a reader thread
 * sleep until work arrives. json_array_elements is a shallow splitter that push uses to break a
 * batch into its prints.
 */
#include "app/shell/event_queue.h"

#include <algorithm>
#include <utility>

namespace corvex::shell {

namespace {

// Events that carry a whole picture and may replace an older one that is still waiting.
bool is_picture(std::string_view event) { return event == "state-update" || event == "depth-update"; }
// Events that carry trade prints and are merged rather than kept one by one.
bool is_prints(std::string_view event) { return event == "trade-update" || event == "trades-batch"; }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

// Splits only at top-level commas. It counts brackets outside strings and does not validate the
// JSON, so " [ 1 , 2 ] " gives "1" and "2", each trimmed.
std::vector<std::string_view> json_array_elements(std::string_view text) {
  std::vector<std::string_view> out;
  text = trimmed(text);
  // Anything that is not enclosed in brackets yields no elements at all.
  if (text.size() < 2 || text.front() != '[' || text.back() != ']') return out;
  const std::string_view inner = text.substr(1, text.size() - 2);
  int depth = 0;
  bool in_string = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < inner.size(); ++i) {
    const char c = inner[i];
    if (in_string) {
      // Skips the escaped character, so that \" does not end the string and a comma or bracket
      // inside a string is not counted.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') ++depth;
    else if (c == ']' || c == '}') --depth;
    else if (c == ',' && depth == 0) {
      out.push_back(trimmed(inner.substr(start, i - start)));
      start = i + 1;
    }
  }
  // For "[]" both the last piece and out are empty, so no element is pushed; for one or more
  // elements the final piece is always added.
  if (auto last = trimmed(inner.substr(start)); !last.empty() || !out.empty()) out.push_back(last);
  return out;
}

// max_kept is raised to at least 1, and the room wait is capped at 60 times kRoomWait, so a sender
// is never held longer than that.
EventQueue::EventQueue(std::size_t max_kept, std::chrono::milliseconds room_wait)
    : max_kept_(std::max<std::size_t>(max_kept, 1)), room_wait_(std::min(room_wait, kRoomWait * 60)) {}

bool EventQueue::push(std::string_view event, std::vector<std::string> targets, std::string payload,
                      std::shared_ptr<void> attachment, bool may_wait) {
  std::unique_lock lock(mu_);
  // Read before any change. A push that merges into, or replaces, an entry in a non-empty queue
  // returns false, so the reader is woken only when the queue goes from empty to non-empty.
  const bool was_empty = queue_.empty();
  if (is_picture(event)) {
    // Only pictures are replaceable, and they match on both event name and exact target list. The
    // old entry is erased and the new one appended, which moves the picture behind everything sent
    // before it.
    auto older = std::find_if(queue_.begin(), queue_.end(), [&](const Pending& p) {
      return p.replaceable && p.item.event == event && p.item.targets == targets;
    });
    if (older != queue_.end()) queue_.erase(older);
    // Pictures are never counted in kept_, so they never wait for room.
    queue_.push_back(Pending{{std::string(event), std::move(targets), std::make_shared<const std::string>(std::move(payload)), {}},
                             {},
                             true});
  } else if (is_prints(event)) {
    std::vector<std::string> prints;
    if (event == "trade-update") {
      prints.push_back(std::move(payload));
    } else {
      // A "trades-batch" payload is split into its elements; "[]" gives none.
      for (auto element : json_array_elements(payload)) prints.emplace_back(element);
    }
    // The prints join those still waiting for the same windows, unless something that must keep
    // its place (another event, a reply) came between them.
    Pending* joined = nullptr;
    // Walks from the newest entry back. Pictures and prints for other targets are passed over, but
    // the first kept event ends the search, so prints never jump ahead of a status or a reply.
    for (auto it = queue_.rbegin(); it != queue_.rend(); ++it) {
      if (!it->prints.empty() && it->item.targets == targets) {
        joined = &*it;
        break;
      }
      if (!it->replaceable && it->prints.empty()) break;
    }
    if (joined == nullptr) {
      // Nothing is queued and the call returns false, even when the queue was empty.
      if (prints.empty()) return false;  // an empty batch shows nothing
      queue_.push_back(Pending{{std::string(event), std::move(targets), nullptr, {}}, {}, false});
      joined = &queue_.back();
    } else {
      // A merged entry always becomes a batch, so its payload is built as an array.
      joined->item.event = "trades-batch";
    }
    for (auto& p : prints) joined->prints.push_back(std::move(p));
    // A new entry made from a single "trade-update" keeps that name, so its payload stays a single
    // object.
    if (joined->prints.size() > 1) joined->item.event = "trades-batch";
    while (joined->prints.size() > kPrintsKept) joined->prints.pop_front();
  } else {
    auto room = [&] { return kept_ < max_kept_; };
    // Waits until take frees room or room_wait_ passes. On a timeout the event is queued anyway,
    // so kept_ can exceed max_kept_.
    if (may_wait && !room()) changed_.wait_for(lock, room_wait_, room);
    queue_.push_back(Pending{{std::string(event), std::move(targets), std::make_shared<const std::string>(std::move(payload)),
                              std::move(attachment)},
                             {},
                             false});
    ++kept_;
  }
  // Wakes a reader blocked in wait(); senders waiting for room recheck and find no more room than
  // before.
  changed_.notify_all();
  return was_empty;
}

std::shared_ptr<const std::string> EventQueue::prints_payload(const Pending& p) const {
  // Only an entry holding one print keeps the "trade-update" name, so the first print is the whole
  // payload.
  if (p.item.event == "trade-update") return std::make_shared<const std::string>(p.prints.front());
  std::string text = "[";
  for (const auto& print : p.prints) {
    // The "[" alone has size 1, so a comma goes before every print after the first.
    if (text.size() > 1) text += ',';
    text += print;
  }
  text += ']';
  return std::make_shared<const std::string>(std::move(text));
}

std::vector<EventQueue::Item> EventQueue::take(const std::function<bool(const Item&)>& ready) {
  std::vector<Item> out;
  {
    std::lock_guard lock(mu_);
    std::deque<Pending> left;
    for (auto& p : queue_) {
      // An empty ready function takes every item; a rejected item is moved to the kept deque in
      // its original order.
      if (ready && !ready(p.item)) {
        left.push_back(std::move(p));
        continue;
      }
      if (!p.prints.empty()) {
        p.item.payload = prints_payload(p);
      } else if (!p.replaceable) {
        // Only kept events were counted, so only they give back room; merged prints and pictures
        // never touched kept_.
        --kept_;
      }
      out.push_back(std::move(p.item));
    }
    queue_ = std::move(left);
  }
  // Notified after the lock is released, so that senders blocked for room recheck kept_.
  changed_.notify_all();
  return out;
}

bool EventQueue::wait() {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return !queue_.empty() || closed_; });
  // True whenever items are waiting, even after close, so the reader drains the queue before
  // stopping.
  return !queue_.empty();
}

void EventQueue::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  changed_.notify_all();
}

std::size_t EventQueue::size() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

}  // namespace corvex::shell
