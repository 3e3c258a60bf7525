/*
 * Holds the one set of IO counters, created on first use.
 */
#include "driver/plugin/io_counters.h"

namespace kel::driver {

IoCounters& io_counters() {
  static IoCounters counters;
  return counters;
}

}  // namespace kel::driver
