#pragma once
#include <cmath>

#include "core/broker/order_request.h"

namespace corvex {

// The quantity of a partial close: the whole position for a fraction of 1 or more; otherwise the
// fraction of it rounded up, at least one unit and never more than the whole position. The
// fraction is a checked one: above 0.
inline double close_quantity(double position_quantity, CloseFraction fraction) {
  const double whole = std::fabs(position_quantity);
  if (fraction.value() >= 1.0) return whole;
  double q = std::ceil(whole * fraction.value());
  if (q < 1.0) q = 1.0;
  if (q > whole) q = whole;
  return q;
}

}  // namespace corvex
