/*
 * Ranks two data sets through one tuple key; the order of its elements is the ranking, so moving
 * one changes which clock wins.
 */
#include "driver/bridge/ptp_best_master.h"

#include <tuple>

namespace kel {

bool ptp_candidate_is_better(const PtpDataset& candidate, const PtpDataset& best) {
  const auto key = [](const PtpDataset& d) {
    return std::tuple(d.priority1, d.clock_class, d.clock_accuracy, d.variance, d.priority2, d.identity,
                      d.steps_removed);
  };
  return key(candidate) < key(best);
}

}  // namespace kel
