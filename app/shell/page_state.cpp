#include "app/shell/page_state.h"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

namespace corvex::shell {

namespace {

constexpr std::array<std::string_view, 9> kStateEvents = {
    "connection-status", "state-update", "l2-connection-status", "depth-toggle", "depth-update",
    "company-info",      "luld-update",  "depth-status",         "short-locate-destinations",
};

// The symbol a market-data status names; empty when it names none or cannot be read.
std::string session_symbol(std::string_view payload) {
  auto value = nlohmann::json::parse(payload, nullptr, false);
  if (!value.is_object()) return {};
  auto it = value.find("symbol");
  return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

bool is_state_event(std::string_view event) {
  return std::find(kStateEvents.begin(), kStateEvents.end(), event) != kStateEvents.end();
}

void PageState::record(std::string_view event, std::string_view payload) {
  if (!is_state_event(event)) return;
  if (event == "l2-connection-status") {
    auto before = kept_.find(event);
    if (before != kept_.end() && session_symbol(before->second.payload) != session_symbol(payload)) {
      kept_.erase("company-info");
    }
  }
  auto it = kept_.find(event);
  if (it == kept_.end()) it = kept_.emplace(std::string(event), Kept{}).first;
  it->second.order = next_++;
  it->second.payload.assign(payload);
}

std::vector<std::pair<std::string, std::string>> PageState::replay() const {
  std::vector<std::pair<std::uint64_t, const std::pair<const std::string, Kept>*>> sorted;
  sorted.reserve(kept_.size());
  for (const auto& entry : kept_) sorted.emplace_back(entry.second.order, &entry);
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(sorted.size());
  for (const auto& [order, entry] : sorted) out.emplace_back(entry->first, entry->second.payload);
  return out;
}

}  // namespace corvex::shell
