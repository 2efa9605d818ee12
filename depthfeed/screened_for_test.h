#pragma once
// Screened values for tests and benchmarks that feed a book or a channel by hand: each passes the
// screen every feed uses. A value that screen refuses throws, so a test can never build a book
// that no feed could build.
#include <stdexcept>
#include <variant>

#include "depthfeed/market_screen.h"

namespace corvex::testing_support {

inline MarketScreen& test_screen() {
  static MarketScreen screen("", nullptr);
  return screen;
}

template <class T>
T refused_by_screen() {
  throw std::invalid_argument("the market screen refuses this value");
}

inline Screened<DepthChange> screened(DepthChange change) {
  if (auto* row = std::get_if<DepthRow>(&change)) {
    auto out = test_screen().row(std::move(*row));
    return out ? std::move(*out) : refused_by_screen<Screened<DepthChange>>();
  }
  DepthGroup& group = std::get<DepthGroup>(change);
  const std::size_t rows = group.rows.size();
  Screened<DepthChange> out = test_screen().group(std::move(group));
  if (std::get<DepthGroup>(*out).rows.size() != rows) return refused_by_screen<Screened<DepthChange>>();
  return out;
}
inline Screened<DepthChange> screened(DepthRow row) { return screened(DepthChange(std::move(row))); }
inline Screened<DepthChange> screened(DepthGroup group) { return screened(DepthChange(std::move(group))); }

inline Screened<TradePrint> screened(TradePrint print) {
  auto out = test_screen().print(std::move(print));
  return out ? std::move(*out) : refused_by_screen<Screened<TradePrint>>();
}
inline Screened<RtVolumeUpdate> screened(RtVolumeUpdate update) {
  auto out = test_screen().volume(update);
  return out ? std::move(*out) : refused_by_screen<Screened<RtVolumeUpdate>>();
}
inline Screened<LuldBands> screened(LuldBands bands) {
  auto out = test_screen().bands(bands);
  return out ? std::move(*out) : refused_by_screen<Screened<LuldBands>>();
}

}  // namespace corvex::testing_support
