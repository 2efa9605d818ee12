#include "app/shell/page_state.h"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

namespace corvex::shell {

namespace {

constexpr std::array<std::string_view, 10> kStateEvents = {
    "connection-status", "state-update", "l2-connection-status", "depth-toggle",  "depth-update",
    "company-info",      "luld-update",  "depth-status",         "config-notice", "short-locate-destinations",
};

nlohmann::json read(std::string_view payload) { return nlohmann::json::parse(payload, nullptr, false); }

// The symbol a market-data status names; empty when it names none or cannot be read.
std::string session_symbol(const nlohmann::json& value) {
  if (!value.is_object()) return {};
  auto it = value.find("symbol");
  return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool says_connected(const nlohmann::json& value) {
  if (!value.is_object()) return false;
  auto it = value.find("connected");
  return it != value.end() && it->is_boolean() && it->get<bool>();
}

// A session that names its protocol and symbol while not connected has lost its feed and is
// connecting again: the page keeps its book and prints on screen, marked as not live.
bool feed_lost(const nlohmann::json& value) {
  if (!value.is_object() || says_connected(value) || session_symbol(value).empty()) return false;
  auto it = value.find("protocol");
  return it != value.end() && it->is_string() && !it->get<std::string>().empty();
}

// A panel window closed by its own button: kept until the page opens that panel again, so that a
// page that starts over (and kept the panel as open) learns of a close it never heard.
struct PanelEvent {
  std::string_view closed;  // the event
  std::string_view open;    // the page's command that opens the panel again
};
constexpr std::array<PanelEvent, 2> kPanelEvents = {
    PanelEvent{"detached-panel-closed", "open_detached_panel"},
    PanelEvent{"locator-panel-closed", "open_locator_panel"},
};

bool is_panel_event(std::string_view event) {
  return std::any_of(kPanelEvents.begin(), kPanelEvents.end(), [&](const PanelEvent& p) { return p.closed == event; });
}

}  // namespace

bool is_state_event(std::string_view event) {
  return std::find(kStateEvents.begin(), kStateEvents.end(), event) != kStateEvents.end() || is_panel_event(event);
}

void PageState::page_called(std::string_view command) {
  for (const auto& p : kPanelEvents) {
    if (p.open != command) continue;
    if (auto it = kept_.find(p.closed); it != kept_.end()) kept_.erase(it);
  }
}


void PageState::record(std::string_view event, std::string_view payload) {
  if (event == "trade-update" || event == "trades-batch") {
    prints_.push_back(Print{next_++, std::string(event), std::string(payload)});
    print_bytes_ += payload.size();
    while (print_bytes_ > kKeptPrintBytes && prints_.size() > 1) {
      print_bytes_ -= prints_.front().payload.size();
      prints_.pop_front();
    }
    return;
  }
  if (!is_state_event(event)) return;
  if (event == "l2-connection-status") {
    const auto now = read(payload);
    auto before = kept_.find(event);
    if (before != kept_.end() && session_symbol(read(before->second.payload)) != session_symbol(now)) {
      kept_.erase("company-info");
    }
    if (!feed_lost(now)) {
      prints_.clear();
      print_bytes_ = 0;
    }
  }
  auto it = kept_.find(event);
  if (it == kept_.end()) it = kept_.emplace(std::string(event), Kept{}).first;
  it->second.order = next_++;
  it->second.payload.assign(payload);
}

std::vector<std::pair<std::string, std::string>> PageState::replay() const {
  // Sort keys are twice the order, so that an event can be put just before another.
  std::vector<std::pair<std::uint64_t, std::pair<std::string, std::string>>> sorted;
  sorted.reserve(kept_.size() + prints_.size());
  for (const auto& [name, kept] : kept_) sorted.push_back({kept.order * 2 + 1, {name, kept.payload}});
  for (const auto& p : prints_) sorted.push_back({p.order * 2 + 1, {p.event, p.payload}});
  // A lost feed's status goes before the book and the prints it dims: a page that starts over
  // would otherwise take them for another session's and clear them.
  auto status = kept_.find("l2-connection-status");
  if (status != kept_.end() && feed_lost(read(status->second.payload))) {
    std::uint64_t first = status->second.order;
    if (auto book = kept_.find("depth-update"); book != kept_.end()) first = std::min(first, book->second.order);
    if (!prints_.empty()) first = std::min(first, prints_.front().order);
    for (auto& entry : sorted)
      if (entry.second.first == "l2-connection-status") entry.first = first * 2;
  }
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(sorted.size());
  for (auto& entry : sorted) out.push_back(std::move(entry.second));
  return out;
}

}  // namespace corvex::shell
