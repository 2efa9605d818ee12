#pragma once
#include <cmath>

namespace corvex {

// The quantity of a partial close: the whole position for a fraction of 1 or more; otherwise the
// fraction of it rounded up, at least one unit and never more than the whole position.
inline double close_quantity(double position_quantity, double fraction) {
  const double whole = std::fabs(position_quantity);
  if (fraction >= 1.0) return whole;
  double q = std::ceil(whole * fraction);
  if (q < 1.0) q = 1.0;
  if (q > whole) q = whole;
  return q;
}

}  // namespace corvex
