#pragma once
// The nearest-rank percentile shared by the self-test's probes.
#include <vector>

namespace kel::driver::selftest {

// The value at quantile q of values (sorted here): index floor(q*(n-1)+0.5) capped at n-1; 0 when empty.
double percentile(std::vector<double> values, double q);

}  // namespace kel::driver::selftest
