/*
 * Picks a quantile from a sorted copy by nearest rank, without interpolating: the median of four
 * values is the third smallest.
 */
#include "panel/diagnostics/probe_statistics.h"

#include <algorithm>
#include <cmath>

namespace kel::driver::selftest {

double percentile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  size_t index = static_cast<size_t>(std::floor(q * double(n - 1) + 0.5));
  if (index > n - 1) index = n - 1;
  return values[index];
}

}  // namespace kel::driver::selftest
