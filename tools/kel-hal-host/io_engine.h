#pragma once
// The audio server's IO thread for one device and client: it paces cycles from the plug-in's zero
// timestamps (or runs them back to back in lock-step), and in each cycle calls Begin, Do and End
// for the operations the plug-in takes part in, reading the input and writing the output mix. The
// cycle path allocates nothing, takes no lock and counts only with atomics (IoStats).
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "platform/coreaudio/plugin_interface.h"
#include "tools/kel-hal-host/cycle_time_log.h"
#include "tools/kel-hal-host/i_io_clock.h"
#include "tools/kel-hal-host/input_recorder.h"
#include "tools/kel-hal-host/io_engine_config.h"
#include "tools/kel-hal-host/io_stats.h"
#include "tools/kel-hal-host/output_source.h"

namespace kel::halhost {

class IoEngine {
 public:
  // The operations asked about with WillDoIOOperation, in the order a cycle performs them.
  static const std::vector<UInt32>& operation_order();

  IoEngine(AudioServerPlugInDriverRef driver, IIoClock& clock, IoStats& stats);
  ~IoEngine();
  IoEngine(const IoEngine&) = delete;
  IoEngine& operator=(const IoEngine&) = delete;

  // Where the output mix comes from and where input goes (either may be null); set while stopped.
  void set_output(OutputSource* output) { output_ = output; }
  void set_recorder(InputRecorder* recorder) { recorder_ = recorder; }
  // Where each cycle's host time goes (may be null); set while stopped.
  void set_cycle_log(CycleTimeLog* log) { cycle_log_ = log; }
  // Lock-step: run this many cycles in all (across restarts) without pacing; 0 paces in real time.
  void set_lockstep(uint64_t cycles);

  // Takes the device layout, allocates the cycle buffers and asks the plug-in which operations it
  // performs; only while stopped. False with an error text when the layout cannot be run.
  bool configure(const IoEngineConfig& config, std::string* error);
  // Starts the IO thread; false with an error text when it is not configured or already runs.
  bool start(std::string* error);
  // Stops the IO thread after its current cycle and waits for it.
  void stop();

  // Runs count cycles on the calling thread (the IO thread's body); returns the cycles run.
  uint64_t run_cycles(uint64_t count, bool paced);

  bool running() const { return thread_.joinable() && !thread_done_.load(); }
  // Lock-step only: all cycles have run.
  bool finished() const { return lockstep_ && lockstep_remaining_.load() == 0; }
  const std::vector<IoOperationAnswer>& operations() const { return answers_; }
  const IoEngineConfig& config() const { return config_; }

 private:
  struct StreamBuffers {
    IoStreamLayout layout;
    std::vector<float> main;
    std::vector<float> secondary;
  };

  void thread_main();
  // One cycle: waits for its due time when paced, then runs it. False when it was skipped.
  bool step(bool paced);
  void anchor();
  // Reads the zero timestamp; true when the timeline changed (new seed) since the last read.
  bool read_zero_timestamp();
  uint64_t host_time_at(double sample_time) const;
  void run_cycle(double cycle_sample, uint64_t now);
  void run_operation(UInt32 operation, const AudioServerPlugInIOCycleInfo& info);
  void note_error(UInt32 call, OSStatus status);
  bool will_do(UInt32 operation, bool* in_place) const;

  AudioServerPlugInDriverRef driver_;
  IIoClock& clock_;
  IoStats& stats_;
  OutputSource* output_ = nullptr;
  InputRecorder* recorder_ = nullptr;
  CycleTimeLog* cycle_log_ = nullptr;

  IoEngineConfig config_;
  bool configured_ = false;
  std::vector<IoOperationAnswer> answers_;
  std::vector<StreamBuffers> buffers_;
  bool lockstep_ = false;
  std::atomic<uint64_t> lockstep_remaining_{0};

  // Timeline, touched only by the thread that runs cycles.
  double nominal_ticks_per_frame_ = 0.0;
  double ticks_per_frame_ = 0.0;
  double zts_sample_ = 0.0;
  uint64_t zts_host_ = 0;
  uint64_t zts_seed_ = 0;
  bool have_zts_ = false;
  bool anchored_ = false;
  double next_sample_ = 0.0;
  uint64_t cycle_counter_ = 0;

  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> thread_done_{false};
};

}  // namespace kel::halhost
