#pragma once
// Everything one run of the host saw, for the final human-readable and JSON summaries.
#include <cstdint>
#include <string>
#include <vector>

#include "tools/kel-hal-host/device_description.h"
#include "tools/kel-hal-host/host_interface.h"
#include "tools/kel-hal-host/io_engine_config.h"
#include "tools/kel-hal-host/io_snapshot.h"
#include "tools/kel-hal-host/telemetry_monitor.h"

namespace kel::halhost {

// A device layout as the IO engine runs it.
struct LayoutSummary {
  double sample_rate = 0.0;
  uint32_t buffer_frames = 0;
  uint32_t input_channels = 0;
  uint32_t output_channels = 0;
};

// A configuration change the plug-in asked for and the host carried out, or a format change the
// host followed after a notification (performed false).
struct ConfigChangeRecord {
  AudioObjectID device = 0;
  UInt64 action = 0;
  bool performed = false;
  OSStatus status = 0;
  bool io_paused = false;
  LayoutSummary before;
  LayoutSummary after;
};

struct RunReport {
  static constexpr size_t kMaxReportedNotifications = 1000;

  std::string mode;  // "list", "paced" or "lockstep"
  std::string plugin_path;
  bool loaded = false;
  ULONG count_after_load = 0;
  bool initialize_called = false;
  OSStatus initialize_status = 0;
  bool released = false;
  ULONG count_after_release = 0;

  PlugInDescription plugin;
  std::vector<DeviceDescription> devices;

  AudioObjectID device = 0;
  // The run device read again at the end of the session (--describe-at-end).
  bool final_device_read = false;
  DeviceDescription final_device;
  bool buffer_requested = false;
  uint32_t buffer_request = 0;
  OSStatus buffer_status = 0;
  bool client_added = false;
  OSStatus add_client_status = 0;
  OSStatus remove_client_status = 0;
  bool start_attempted = false;
  OSStatus start_status = 0;
  bool stop_attempted = false;
  OSStatus stop_status = 0;
  std::vector<IoOperationAnswer> operations;
  LayoutSummary layout;
  std::string output_description;

  double run_seconds = 0.0;
  // The monotonic clock (ns) just before StartIO and just after StopIO returned (0 = not called).
  uint64_t start_io_mono_ns = 0;
  uint64_t stop_io_mono_ns = 0;
  IoSnapshot io;
  // The latency of the run device's first input and first output stream, read while IO still ran
  // right before it stopped (an application compensates what it records by their sum).
  bool io_latency_read = false;
  uint32_t io_input_latency = 0;
  uint32_t io_output_latency = 0;

  bool telemetry_enabled = false;
  std::string telemetry_path;
  std::string telemetry_problem;  // why the last read found no snapshot (empty after a good read)
  uint64_t telemetry_failed_reads = 0;
  std::vector<TelemetrySample> telemetry;  // t_s counts from StartIO

  std::vector<ConfigChangeRecord> config_changes;
  std::vector<PropertyNotification> notifications;  // the first kMaxReportedNotifications
  uint64_t notifications_total = 0;

  std::string record_path;
  uint64_t recorded_frames = 0;
  uint64_t record_dropped_frames = 0;
  std::string play_path;
  uint64_t played_frames = 0;
  uint64_t play_file_frames = 0;

  std::vector<std::string> warnings;
  std::vector<std::string> errors;
  int exit_code = 0;
};

}  // namespace kel::halhost
