#include "depthfeed/ibkr_link.h"

#include <utility>

#include "core/diag/logger.h"
#include "core/text/peer_text.h"
#include "depthfeed/ibkr_records.h"
#include "runtime/select.h"

namespace corvex {

namespace {

constexpr int kTwsOffline = 1100;
constexpr int kTwsBackDataLost = 1101;
constexpr int kTwsBackDataKept = 1102;
constexpr int kFarmBroken = 2103;
constexpr int kFarmOk = 2104;

// TWS names the farm after the last colon ("Market data farm connection is broken:usfarm").
std::string farm_of(const std::string& message) {
  const auto colon = message.rfind(':');
  if (colon == std::string::npos) return {};
  std::string name = message.substr(colon + 1);
  while (!name.empty() && name.back() == ' ') name.pop_back();
  while (!name.empty() && name.front() == ' ') name.erase(name.begin());
  return name;
}

}  // namespace

IbkrLink::IbkrLink(std::shared_ptr<TwsClient> client, bool depth)
    : tx_(rt::watch(State{client, false, 0}).tx), status_tx_(rt::watch(FeedLink{}).tx) {
  std::lock_guard lk(m_);
  connected_ = client != nullptr;
  depth_wanted_ = depth;
  hold_ = true;  // live with the first data: the first depth row, or without depth the first quote or print
  publish();
}

std::shared_ptr<TwsClient> IbkrLink::current() const {
  State s = tx_.subscribe().borrow();
  if (s.ended || !s.client || !s.client->is_connected()) return nullptr;
  return s.client;
}

boost::asio::awaitable<std::shared_ptr<TwsClient>> IbkrLink::connected() const {
  auto rx = tx_.subscribe();
  for (;;) {
    State s = rx.borrow_and_update();
    if (s.ended) co_return nullptr;
    // A client whose connection has just ended stays here until the feed notices: wait for the
    // feed's next word rather than hand it out.
    if (s.client && s.client->is_connected()) co_return std::move(s.client);
    s = State{};
    if (!co_await rx.changed()) co_return nullptr;
  }
}

bool IbkrLink::ended() const { return tx_.subscribe().borrow().ended; }

boost::asio::awaitable<bool> IbkrLink::pause(std::chrono::milliseconds d) const {
  auto rx = tx_.subscribe();
  const auto until = std::chrono::steady_clock::now() + d;
  for (;;) {
    if (rx.borrow_and_update().ended) co_return false;
    if (co_await rt::select_biased(rx, until) == 1) co_return true;
  }
}

void IbkrLink::set(std::shared_ptr<TwsClient> client) {
  {
    std::lock_guard lk(m_);
    connected_ = client != nullptr;
    // What TWS said on the old connection says nothing of the new one; a new connection has its
    // depth subscribed anew.
    offline_.reset();
    broken_farms_.clear();
    if (connected_) {
      // Live only once the new connection's data has come: its first depth row, or without depth
      // its first quote or print.
      hold_ = true;
      data_seen_ = false;
      data_refusal_.reset();
      if (unreachable_) passed_ = std::move(*unreachable_);
      unreachable_.reset();
    }
    publish();
  }
  const auto round = tx_.subscribe().borrow().round;
  tx_.send(State{std::move(client), false, round});
}

void IbkrLink::unreachable(std::string text) {
  std::lock_guard lk(m_);
  if (connected_) return;
  unreachable_ = std::move(text);  // the program's own words; the peer's part came in cleaned
  publish();
}

void IbkrLink::end() {
  const auto round = tx_.subscribe().borrow().round;
  tx_.send(State{nullptr, true, round});
}

bool IbkrLink::notice(const tws::TwsError& e) {
  bool again = false;
  {
    std::lock_guard lk(m_);
    switch (e.code) {
      case kTwsOffline:
        offline_ = std::string(kTwsMarketDataLostText) + " (" + tws_error_text(e) + ")";
        break;
      case kTwsBackDataKept:
        offline_.reset();
        break;
      case kTwsBackDataLost:
        offline_.reset();
        // What was subscribed is gone at TWS: the book is wrong until the depth is back, and the
        // rest is not live until it flows again.
        hold_ = true;
        data_seen_ = false;
        again = true;
        break;
      case kFarmBroken:
        broken_farms_.insert(farm_of(e.message));
        farm_text_ = std::string(kTwsMarketDataLostText) + " (" + tws_error_text(e) + ")";
        break;
      case kFarmOk:
        broken_farms_.erase(farm_of(e.message));
        broken_farms_.erase(std::string());
        break;
      default:
        return false;
    }
    publish();
  }
  if (again) {
    State s = tx_.subscribe().borrow();
    ++s.round;
    tx_.send(std::move(s));
  }
  return again;
}

std::shared_ptr<MarketScreen> IbkrLink::screen(const std::string& symbol) {
  std::lock_guard lk(m_);
  if (!screen_ || screen_->symbol() != symbol) screen_ = std::make_shared<MarketScreen>(symbol, target_logger("vantor::ibkr"));
  return screen_;
}

void IbkrLink::depth_requested() {
  std::lock_guard lk(m_);
  depth_wanted_ = true;
  // A new depth line (the depth switched back on) starts from an empty book: not live until TWS's
  // first row on it.
  hold_ = true;
  publish();
}

void IbkrLink::depth_restarted() {
  std::lock_guard lk(m_);
  // TWS started its book over: the emptied book is not TWS's until its first row on it.
  hold_ = true;
  publish();
}

void IbkrLink::depth_accepted() {
  std::lock_guard lk(m_);
  hold_ = false;
  refusal_.reset();
  publish();
}

void IbkrLink::data_refused(std::string text) {
  std::lock_guard lk(m_);
  data_refusal_ = text::clean_peer_text(text);
  publish();
}

void IbkrLink::data_arrived() {
  std::lock_guard lk(m_);
  if (data_seen_) return;
  data_seen_ = true;
  data_refusal_.reset();
  if (depth_wanted_) return;  // a book is live with its own first row only
  hold_ = false;
  publish();
}

void IbkrLink::depth_refused(std::string text) {
  std::lock_guard lk(m_);
  refusal_ = text::clean_peer_text(text);
  publish();
}

void IbkrLink::depth_stopped() {
  std::lock_guard lk(m_);
  depth_wanted_ = false;
  hold_ = !data_seen_;
  refusal_.reset();
  publish();
}

FeedLink IbkrLink::current_status() const {
  if (!connected_) return FeedLink(FeedLink::Lost, unreachable_.value_or(std::string()));
  if (offline_) return FeedLink(FeedLink::Lost, *offline_);
  if (!broken_farms_.empty()) return FeedLink(FeedLink::Lost, farm_text_);
  if (refusal_) return FeedLink(FeedLink::Lost, *refusal_);
  if (hold_ && !depth_wanted_ && data_refusal_) return FeedLink(FeedLink::Lost, *data_refusal_);
  if (hold_) {
    // Waiting for the depth: before the first live data that is only "connecting"; after it the
    // data stays not live, for the reason last given.
    if (!ever_live_) return FeedLink(FeedLink::Connecting);
    const bool keep = published_ == FeedLink::Lost && published_.reason != passed_;
    return FeedLink(FeedLink::Lost, keep ? published_.reason : std::string());
  }
  return FeedLink(FeedLink::Up);
}

void IbkrLink::publish() {
  FeedLink now = current_status();
  if (now == published_) return;
  if (now == FeedLink::Up) ever_live_ = true;
  published_ = now;
  status_tx_.send(std::move(now));
}

}  // namespace corvex
