#pragma once
// The facts the evidence passes raise for the verdict; a pass only ever sets one, never clears it.

namespace kel::cli {

struct VerdictSignals {
  bool prbs_bit_errors = false;
  bool offline_card_mismatch = false;
  bool offline_boot_report = false;
  bool box_data_seen = false;
  bool box_unreachable = false;
  bool box_side_fault = false;
  bool mixer_side_fault = false;
  bool network_fault = false;
  bool host_fault = false;
  bool selftest_aborted = false;
};

}  // namespace kel::cli
