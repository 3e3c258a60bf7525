#pragma once
#include "driver/bridge/ptp_dataset.h"

namespace kel {

// True when candidate is a better grandmaster than best: the first of priority1, clock class,
// clock accuracy, variance, priority2 and identity that differs decides (lower wins); when all six
// are equal, the lower steps removed wins. False for an equal data set.
bool ptp_candidate_is_better(const PtpDataset& candidate, const PtpDataset& best);

}  // namespace kel
