#pragma once
// Brings the bridge's node into the PTP clock domain: decides whether PTP runs at all, writes the
// periodic clock line, and creates, configures and starts the bridge's one PTP engine.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "driver/bridge/ptp_config.h"
#include "driver/bridge/server_locality.h"

namespace kel {
class PtpSync;
}

namespace kel::driver {

class DriverLog;

// What a PTP starter works with; every empty member takes the system's own.
struct PtpStarterCollaborators {
  // Makes an engine for a configuration; null: an engine on the system's sockets and console.
  std::function<std::unique_ptr<PtpSync>(const PtpConfig&)> make_engine;
  std::function<bool()> ptp_disabled;             // null: PtpStarter::ptp_disabled()
  std::atomic<uint64_t>* call_counter = nullptr;  // null: the process-wide counter
  std::function<uint64_t()> steady_ns;            // null: the monotonic clock
};

class PtpStarter {
 public:
  // One call in this many writes the clock line (the 1st, the 2001st ...).
  static constexpr uint64_t kClockLineEvery = 2000;
  // The bridge's node takes the lowest priority, so any other clock is preferred as master.
  static constexpr uint8_t kBridgePriority1 = 255;
  // After a failed start, the next attempt waits this long (steady ns).
  static constexpr uint64_t kRetryIntervalNs = 1'000'000'000ull;

  // log takes the starter's lines and must outlive it.
  explicit PtpStarter(DriverLog& log, PtpStarterCollaborators collaborators = {});
  // Ends the engine's threads and frees it.
  ~PtpStarter();
  PtpStarter(const PtpStarter&) = delete;
  PtpStarter& operator=(const PtpStarter&) = delete;

  // The configuration the bridge creates its engine with.
  static PtpConfig bridge_config();
  // True when KEL_DISABLE_PTP began with "1" at the first call in this process; fixed from then on.
  static bool ptp_disabled();
  // True when an environment value switches PTP off: it is set and begins with "1".
  static bool disables_ptp(const char* value);

  // The bridge's periodic PTP step: nothing when PTP is disabled or the server address is unknown;
  // otherwise counts the call and runs write_clock_line on the 1st and every 2000th one after it;
  // then, for a server on another host and no running engine, creates (once), configures and starts
  // the engine, logging either outcome. A failed start leaves no running engine and is tried again
  // on a call at least kRetryIntervalNs later. Any thread; lock-free once the engine runs.
  void ensure_started(const ServerLocality& locality, const std::function<void()>& write_clock_line);
  // Clears the active engine, then ends its threads and closes its sockets; the engine object stays
  // (a later ensure_started starts it again). Nothing when no engine exists.
  void stop();

  // The running engine, null when none; read by any thread without a lock. It stays valid for the
  // starter's life.
  PtpSync* active() const { return active_.load(std::memory_order_acquire); }
  // The engine, running or stopped; null while none was created.
  PtpSync* engine() const;

 private:
  bool try_start_locked();

  DriverLog& log_;
  std::function<std::unique_ptr<PtpSync>(const PtpConfig&)> make_engine_;
  std::function<bool()> disabled_;
  std::atomic<uint64_t>& calls_;
  std::function<uint64_t()> steady_ns_;

  mutable std::mutex creation_mutex_;
  std::unique_ptr<PtpSync> engine_;  // guarded by creation_mutex_
  std::atomic<PtpSync*> active_{nullptr};
  bool failed_ = false;               // guarded by creation_mutex_
  uint64_t last_failure_ns_ = 0;      // guarded by creation_mutex_
};

}  // namespace kel::driver
