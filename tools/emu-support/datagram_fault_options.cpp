/*
 * Ties each option to a field of the caller's DatagramFaults by address, so that object must be
 * non-null and outlive any parsing done with the returned table.
 */
#include "tools/emu-support/datagram_fault_options.h"

namespace kel::emu {

OptionTable datagram_fault_options(DatagramFaults* to, std::string_view drop_datagrams_name) {
  constexpr std::string_view kWhy = "not a percentage";
  return {decimal_option("--drop-blocks", 0, 100, &to->drop_blocks_pct, kWhy),
          decimal_option(drop_datagrams_name, 0, 100, &to->drop_datagrams_pct, kWhy),
          decimal_option("--duplicate", 0, 100, &to->duplicate_pct, kWhy),
          decimal_option("--reorder", 0, 100, &to->reorder_pct, kWhy)};
}

}  // namespace kel::emu
