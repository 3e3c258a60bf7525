#pragma once
// What the IO engine needs to know about the device it runs: read from the plug-in's properties.
#include <cstdint>
#include <vector>

#include "platform/coreaudio/plugin_interface.h"

namespace kel::halhost {

struct IoStreamLayout {
  AudioObjectID id = 0;
  bool input = false;
  uint32_t channels = 0;
};

struct IoEngineConfig {
  AudioObjectID device = 0;
  UInt32 client_id = 0;
  uint32_t buffer_frames = 0;
  double sample_rate = 0.0;
  uint32_t zero_timestamp_period = 0;
  uint32_t input_safety_offset = 0;
  uint32_t output_safety_offset = 0;
  std::vector<IoStreamLayout> streams;  // in the device's stream order
  bool realtime = true;                 // ask for the real-time thread policy
};

// The plug-in's answer to WillDoIOOperation for one operation.
struct IoOperationAnswer {
  UInt32 operation = 0;
  OSStatus status = 0;
  bool will_do = false;
  bool in_place = false;
};

}  // namespace kel::halhost
