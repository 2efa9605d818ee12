/*
 * Stands in for a broker back end in tests. Each of the three subscription methods appends one
 * text line naming the call and its symbols to a list under one mutex, then answers as the failure
 * setting for that kind says. Tests read the list with calls(), empty it with clear(), and change
 * a kind's answer with the fail_ setters at any time, from any thread. Of the other operations,
 * new_request_id succeeds with a fixed id and disconnect does nothing.
 */
#pragma once
// A back end that only records its market-data subscription calls, for the tests of the sessions
// and of the subscription calls. Every other operation answers that it is not available.
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/broker/broker.h"

namespace corvex::testing_support {

class RecordingBroker final : public Broker {
 public:
  // None answers success, Refuse returns an HTTP error naming the call, and Throw throws
  // std::runtime_error naming it; the call is recorded in all three cases.
  enum class Failure { None, Refuse, Throw };

  // The back end it stands for; set before it is connected.
  std::string name = "dxtrade";

  // "depth +[A] -[]", "tas +[] -[A]", "quotes [A]", in call order.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    // Returns a copy, so a test can go through it while other threads keep recording.
    return calls_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }
  // How the depth subscription answers from now on.
  void fail_depth(Failure f) {
    std::lock_guard lock(mutex_);
    depth_failure_ = f;
  }
  void fail_quotes(Failure f) {
    std::lock_guard lock(mutex_);
    quotes_failure_ = f;
  }
  void fail_prints(Failure f) {
    std::lock_guard lock(mutex_);
    prints_failure_ = f;
  }

  BrokerResult<void> subscribe_quotes(std::span<const std::string> symbols) override {
    // Symbols A and B record "quotes [A,B]".
    return record("quotes " + list(symbols), quotes_failure());
  }
  BrokerResult<void> subscribe_depth(std::span<const std::string> add, std::span<const std::string> remove) override {
    return record("depth +" + list(add) + " -" + list(remove), depth_failure());
  }
  BrokerResult<void> subscribe_time_and_sales(std::span<const std::string> add,
                                              std::span<const std::string> remove) override {
    // The setting is read in its own lock section before recording, so a change made after this
    // point applies only to later calls.
    Failure failure;
    {
      std::lock_guard lock(mutex_);
      failure = prints_failure_;
    }
    return record("tas +" + list(add) + " -" + list(remove), failure);
  }

  BrokerResult<std::string> place_order(const OrderRequest&, const RequestId&) override { return std::unexpected(none()); }
  // The id made from "recorded" is returned for every call.
  BrokerResult<RequestId> new_request_id() override { return *RequestId::of("recorded"); }
  BrokerResult<std::string> cancel_order(std::string_view, std::string_view) override {
    return std::unexpected(none());
  }
  BrokerResult<std::string> close_position(const PositionCloseRequest&) override { return std::unexpected(none()); }
  BrokerResult<std::vector<SymbolMatch>> search_symbol(std::string_view) override { return std::unexpected(none()); }
  BrokerResult<Instrument> get_instrument(std::string_view) override { return std::unexpected(none()); }
  BrokerResult<void> switch_account(std::string_view) override { return std::unexpected(none()); }
  BrokerResult<std::vector<Position>> get_positions() override { return std::unexpected(none()); }
  BrokerResult<std::vector<Order>> get_orders() override { return std::unexpected(none()); }
  std::string broker_name() const override { return name; }
  BrokerResult<void> request_order_history(std::int64_t, std::int64_t) override { return std::unexpected(none()); }
  BrokerResult<void> request_short_locate(std::string_view, std::int64_t, std::string_view) override {
    return std::unexpected(none());
  }
  BrokerResult<void> accept_short_locate(std::string_view) override { return std::unexpected(none()); }
  BrokerResult<void> decline_short_locate(std::string_view) override { return std::unexpected(none()); }
  void disconnect() override {}

 private:
  static CoreError none() { return CoreError::unavailable("not recorded"); }
  static std::string list(std::span<const std::string> symbols) {
    std::string out = "[";
    // Joins with commas and no spaces: an empty span gives "[]", A then B gives "[A,B]".
    for (std::size_t i = 0; i < symbols.size(); ++i) out += (i ? "," : "") + symbols[i];
    return out + "]";
  }
  Failure depth_failure() const {
    std::lock_guard lock(mutex_);
    return depth_failure_;
  }
  Failure quotes_failure() const {
    std::lock_guard lock(mutex_);
    return quotes_failure_;
  }
  BrokerResult<void> record(std::string call, Failure failure) {
    {
      std::lock_guard lock(mutex_);
      // Appended before the failure is applied, so refused and thrown calls still appear in
      // calls().
      calls_.push_back(call);
    }
    if (failure == Failure::Throw) throw std::runtime_error("back end threw on " + call);
    if (failure == Failure::Refuse) return std::unexpected(CoreError::http("refused " + call));
    return {};
  }

  // Mutable so that the const readers, calls() and the failure getters, can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  Failure depth_failure_ = Failure::None;
  Failure quotes_failure_ = Failure::None;
  Failure prints_failure_ = Failure::None;
};

}  // namespace corvex::testing_support
