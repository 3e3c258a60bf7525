#pragma once
// What the box diagnostics walk leaves for the stagebox report pass of the same inspection: the
// boxes that sent diagnostics, and each box's ALSA xrun count of its current run.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace kel::cli {

struct BoxEvidenceTables {
  // Box keys of the diagnostics entries, in walk order, repeats kept.
  std::vector<std::string> diag_box_keys;
  // The last xruns_in_run per box key or node key; "*" for diagnostics without a box key.
  std::map<std::string, uint64_t, std::less<>> alsa_run_xruns;
};

}  // namespace kel::cli
