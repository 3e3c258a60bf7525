#pragma once
#include <cstdint>

#include "driver/stagebox/margin_pair.h"

namespace kel::driver {

// The input playout's fill targets, in frames: the IO quantum, the safety margin, the setpoint
// (target_low) and the two trim thresholds. The setpoint is capped to what the ring can hold while one
// more IO buffer arrives, so a channel count and IO size whose ideal setpoint exceeds the ring still
// get a setpoint the ring can reach.
struct PlayoutTargets {
  static constexpr uint32_t kDefaultPacketFrames = 64;
  static constexpr uint32_t kHighRate = 88200;
  static constexpr uint32_t kHighRateMinQuantum = 32;

  struct Inputs {
    uint32_t packet_frames = 0;  // 0 reads as 64
    uint32_t host_frames = 0;    // confirmed IO size, 0 = none yet
    uint32_t sample_rate = 0;
    uint32_t fw_margin_half_quanta = 0;  // 0 = the pair's initial value
    uint32_t trim_headroom_frames = 32;
    MarginPair pair{};
    int64_t extra_margin = 0;
    uint32_t ring_frames = 0;  // whole frames the ring holds; 0 = no cap
  };

  uint32_t quantum = 0;
  uint64_t base_margin = 0;
  int64_t extra_margin = 0;
  uint32_t margin = 0;
  uint32_t target_low = 0;
  uint32_t target_trim = 0;
  uint32_t target_flush = 0;

  // The IO quantum: the larger of the packet size (64 when 0) and the IO size, at least 32 at 88.2 kHz and up.
  static uint32_t quantum_for(uint32_t packet_frames, uint32_t host_frames, uint32_t sample_rate);
  // The margin's starting value in half quanta: the override when set, else the pair's initial value.
  static uint32_t half_quanta_for(uint32_t fw_margin_half_quanta, const MarginPair& pair);
  // The highest setpoint a ring of ring_frames allows at this quantum: its capacity less one IO buffer,
  // but never below one IO buffer nor above the capacity (0 ring_frames: no cap).
  static uint32_t setpoint_limit(uint32_t ring_frames, uint32_t quantum);

  // Recomputes every target from the inputs; extra_margin is clamped to the pair's maximum.
  void compute(const Inputs& in);
};

}  // namespace kel::driver
