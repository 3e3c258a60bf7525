#pragma once
#include <atomic>
#include <cstdint>

namespace kel::driver {

// The IO path's process-wide call counters: they start at 0 when the plug-in is loaded and are never reset.
struct IoCounters {
  std::atomic<uint64_t> do_io{0};           // every DoIOOperation call
  std::atomic<uint64_t> main_write{0};      // main-device WriteMix calls
  std::atomic<uint64_t> main_read{0};       // main-device ReadInput calls
  std::atomic<uint64_t> stagebox_write{0};  // WriteMix calls of all stagebox devices together
  std::atomic<uint64_t> stagebox_read{0};   // ReadInput calls of all stagebox devices together
};

// The process-wide counters.
IoCounters& io_counters();

}  // namespace kel::driver
