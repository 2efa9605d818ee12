#pragma once
#include <optional>
#include <string>
#include <utility>

namespace corvex {

// The id an order carries to the broker, made before the order leaves: the broker's lists name the
// order by it (DXtrade's client order id; for TWS the client's and the order's ids together), so
// that a request whose answer never came can be found in them whenever they come. Never empty.
class RequestId {
 public:
  static std::optional<RequestId> of(std::string text) {
    if (text.empty()) return std::nullopt;
    return RequestId(std::move(text));
  }
  const std::string& text() const { return text_; }
  bool operator==(const RequestId&) const = default;

 private:
  explicit RequestId(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

}  // namespace corvex
