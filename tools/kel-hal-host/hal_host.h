#pragma once
// The audio server's part, given a loaded driver interface: Initialize with the host table, read
// the plug-in's devices, then for one device add a client, start IO, run cycles (paced or
// lock-step) while serving configuration-change requests, stop IO and remove the client.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "platform/coreaudio/plugin_interface.h"
#include "tools/kel-hal-host/device_inspector.h"
#include "tools/kel-hal-host/device_list_server.h"
#include "tools/kel-hal-host/host_interface.h"
#include "tools/kel-hal-host/host_options.h"
#include "tools/kel-hal-host/i_io_clock.h"
#include "tools/kel-hal-host/input_recorder.h"
#include "tools/kel-hal-host/io_engine.h"
#include "tools/kel-hal-host/io_run_mailbox.h"
#include "tools/kel-hal-host/io_stats.h"
#include "tools/kel-hal-host/output_source.h"
#include "tools/kel-hal-host/property_reader.h"
#include "tools/kel-hal-host/run_report.h"
#include "tools/kel-hal-host/summary_printer.h"
#include "tools/kel-hal-host/telemetry_monitor.h"

namespace kel::halhost {

class HalHost {
 public:
  // progress receives the human-readable lines; interrupt, when set, ends a run early.
  HalHost(const HostOptions& options, AudioServerPlugInDriverRef driver, HostInterface& host, IIoClock& clock,
          FILE* progress, const std::atomic<bool>* interrupt);

  // Runs the session into report and returns the exit code (also stored in the report).
  int run(RunReport* report);

 private:
  int session(RunReport* r);
  int run_io(RunReport* r);
  bool load_output(RunReport* r);
  // Carries out queued configuration changes and follows format notifications.
  void service_host(RunReport* r);
  void perform_config_change(const ConfigChangeRequest& request, RunReport* r);
  void follow_format_change(RunReport* r);
  // Builds the engine layout from the device's properties; false with an error text.
  bool layout_from_device(const DeviceDescription& d, IoEngineConfig* out, std::string* error) const;
  // The engine layout of the device as it is now; false (the failure recorded with failure_code)
  // when it cannot run.
  bool current_layout(RunReport* r, int failure_code, IoEngineConfig* now);
  // Re-reads the device and reconfigures the stopped engine when its layout changed; false (with
  // the failure recorded) when the device cannot be run as it is now.
  bool fit_engine_to_device(RunReport* r);
  // Reconfigures and restarts the stopped engine for the device as it is now; false on failure.
  bool restart_engine(RunReport* r);
  // Waits the given time while serving the host's requests and, once a second, reading the
  // telemetry page (t_s counted from io_start); stops early on an interrupt.
  void idle(double seconds, RunReport* r, std::chrono::steady_clock::time_point io_start);
  // Reads the telemetry page (when asked for) and prints its line unless quiet.
  void sample_telemetry(double t_s, bool print);
  void collect_telemetry(RunReport* r) const;
  // Reads the latency of the running device's first input and first output stream into the report.
  void read_io_latency(RunReport* r);
  // Hands the device list to the clients' socket, with `running` as the device whose IO runs (0: none).
  void publish_devices(const RunReport* r, AudioObjectID running);
  // Runs the requested device briefly as a second client and gives the answer text for the
  // clients' socket: a refusal while this host runs IO or when the device cannot run.
  std::string short_io_run(const platform::AudioHalRequest& request, RunReport* r);
  void say(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void fail(RunReport* r, int code, const std::string& message);

  const HostOptions& options_;
  AudioServerPlugInDriverRef driver_;
  HostInterface& host_;
  IIoClock& clock_;
  FILE* progress_;
  const std::atomic<bool>* interrupt_;
  PropertyReader reader_;
  DeviceInspector inspector_;
  IoStats stats_;
  OutputSource output_;
  InputRecorder recorder_;
  std::optional<IoEngine> engine_;
  std::optional<TelemetryMonitor> telemetry_;
  SummaryPrinter printer_;
  double record_rate_ = 0.0;
  bool warned_record_rate_ = false;
  bool io_running_ = false;
  bool io_failed_ = false;
  bool device_gone_ = false;
  int failure_code_ = kExitOk;
  IoRunMailbox io_runs_;
  std::optional<DeviceListServer> clients_;
};

}  // namespace kel::halhost
