#pragma once
// What the host learned about the plug-in object and its devices from their properties.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/coreaudio/plugin_interface.h"

namespace kel::halhost {

// A property that could not be read, with the status the plug-in gave.
struct PropertyProblem {
  AudioObjectID object = 0;
  uint32_t selector = 0;
  uint32_t scope = 0;
  OSStatus status = 0;
};

struct StreamDescription {
  AudioObjectID id = 0;
  bool input = false;  // from 'sdir'
  uint32_t class_id = 0;
  uint32_t owner = 0;
  uint32_t direction = 0;
  uint32_t terminal_type = 0;
  uint32_t starting_channel = 0;
  uint32_t latency = 0;
  uint32_t is_active = 0;
  AudioStreamBasicDescription virtual_format{};
  AudioStreamBasicDescription physical_format{};
  std::vector<AudioStreamRangedDescription> available_virtual;
  std::vector<AudioStreamRangedDescription> available_physical;
};

struct ControlDescription {
  AudioObjectID id = 0;
  uint32_t class_id = 0;
  uint32_t base_class = 0;
  uint32_t owner = 0;
  uint32_t scope = 0;
  uint32_t element = 0;
  float scalar = 0.0f;          // level controls
  float decibels = 0.0f;        // level controls
  AudioValueRange decibel_range{};
  uint32_t value = 0;           // boolean controls
};

struct DeviceDescription {
  AudioObjectID id = 0;
  uint32_t class_id = 0;
  uint32_t base_class = 0;
  uint32_t owner = 0;
  std::string name;
  bool name_null = false;
  std::string manufacturer;
  std::string uid;
  bool uid_null = false;
  std::string model_uid;
  AudioObjectID uid_translates_to = 0;  // the plug-in's 'uidd' answer for this device's UID
  uint32_t transport_type = 0;
  uint32_t related_device = 0;
  uint32_t clock_domain = 0;
  uint32_t clock_algorithm = 0;
  uint32_t clock_is_stable = 0;
  uint32_t is_alive = 0;
  uint32_t is_running = 0;
  uint32_t can_be_default_output = 0;
  uint32_t can_be_default_input = 0;
  uint32_t can_be_default_system = 0;
  uint32_t latency = 0;
  uint32_t safety_offset_input = 0;
  uint32_t safety_offset_output = 0;
  uint32_t is_hidden = 0;
  uint32_t zero_timestamp_period = 0;
  double nominal_rate = 0.0;
  bool rate_settable = false;
  uint32_t buffer_frames = 0;
  bool buffer_settable = false;
  AudioValueRange buffer_frame_range{};
  int32_t hog_pid = -1;
  std::vector<uint32_t> preferred_stereo;
  std::vector<AudioValueRange> available_rates;
  uint32_t input_channels = 0;   // from the input stream configuration
  uint32_t output_channels = 0;  // from the output stream configuration
  std::vector<AudioObjectID> input_stream_ids;
  std::vector<AudioObjectID> output_stream_ids;
  std::vector<AudioObjectID> owned_objects;
  std::vector<AudioObjectID> control_ids;
  std::vector<StreamDescription> streams;  // inputs first, then outputs
  std::vector<ControlDescription> controls;
  std::vector<std::string> input_names;    // elements 1..input_channels
  std::vector<std::string> output_names;   // elements 1..output_channels
  std::vector<PropertyProblem> problems;
};

struct PlugInDescription {
  uint32_t class_id = 0;
  uint32_t base_class = 0;
  std::string manufacturer;
  std::string resource_bundle;
  std::vector<AudioObjectID> devices;
  std::vector<AudioObjectID> owned_objects;
  std::vector<PropertyProblem> problems;
};

}  // namespace kel::halhost
