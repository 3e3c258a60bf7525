/*
 * Starts the PTP engine on demand and keeps it for reuse. ensure_started passes its cheap checks
 * first, then takes creation_mutex_ for the attempt; active_ is set only after the engine has
 * started, which lets later calls return without the lock. A failed attempt blocks further ones
 * for kRetryIntervalNs. stop clears active_ but keeps engine_, so a later ensure_started can start
 * the same engine again.
 */
#include "driver/bridge/ptp_starter.h"

#include <cstdlib>
#include <utility>

#include "driver/bridge/ptp_sync.h"
#include "driver/core/driver_log.h"
#include "platform/host_time.h"

namespace kel::driver {
namespace {

// Shared by the starters that were given no counter of their own, so their clock lines follow one
// common count.
std::atomic<uint64_t> g_ensure_calls{0};

}  // namespace

// The counter is held by reference, so one that is passed in must outlive the starter.
PtpStarter::PtpStarter(DriverLog& log, PtpStarterCollaborators c)
    : log_(log),
      make_engine_(c.make_engine ? std::move(c.make_engine)
                                 : [](const PtpConfig& config) { return std::make_unique<PtpSync>(config); }),
      disabled_(c.ptp_disabled ? std::move(c.ptp_disabled) : [] { return PtpStarter::ptp_disabled(); }),
      calls_(c.call_counter != nullptr ? *c.call_counter : g_ensure_calls),
      steady_ns_(c.steady_ns ? std::move(c.steady_ns) : [] { return platform::monotonic_ns(); }) {}

PtpStarter::~PtpStarter() {
  active_.store(nullptr, std::memory_order_release);
  std::lock_guard lock(creation_mutex_);
  engine_.reset();
}

PtpConfig PtpStarter::bridge_config() {
  PtpConfig config;
  config.interface = "eth0";
  config.group = "224.0.1.129";
  config.event_port = 319;
  config.general_port = 320;
  config.domain = 0;
  config.log_announce_interval = 1;
  config.log_sync_interval = -3;
  config.priority1 = 128;
  config.priority2 = 128;
  return config;
}

// Only the first character counts: "1" and "10" disable PTP, "true" and an empty value do not.
bool PtpStarter::disables_ptp(const char* value) { return value != nullptr && value[0] == '1'; }

bool PtpStarter::ptp_disabled() {
  // Read once per process; later changes to the environment have no effect.
  static const bool disabled = disables_ptp(std::getenv("KEL_DISABLE_PTP"));
  return disabled;
}

void PtpStarter::ensure_started(const ServerLocality& locality, const std::function<void()>& write_clock_line) {
  if (disabled_()) return;
  if (!locality.address_known) return;
  // fetch_add returns the count before the increment, so a counter at 0 writes the line on the
  // first call. Local servers are counted too, as their check comes after this.
  if (calls_.fetch_add(1, std::memory_order_relaxed) % kClockLineEvery == 0 && write_clock_line) write_clock_line();
  if (locality.is_local) return;
  if (active_.load(std::memory_order_acquire) != nullptr) return;
  std::lock_guard lock(creation_mutex_);
  // Another thread may have finished the start while this one waited for the mutex, which also
  // makes relaxed order enough here.
  if (active_.load(std::memory_order_relaxed) != nullptr) return;
  if (failed_ && steady_ns_() - last_failure_ns_ < kRetryIntervalNs) return;
  if (try_start_locked()) {
    failed_ = false;
    active_.store(engine_.get(), std::memory_order_release);
    log_.logf("[KelvaneBridge] PTP slave started — joined the clock domain");
  } else {
    failed_ = true;
    // The clock is read again after the attempt, so the wait runs from its end, however long it
    // took.
    last_failure_ns_ = steady_ns_();
    log_.logf("[KelvaneBridge] PTP initialize() failed — node stays outside the clock domain");
  }
}

bool PtpStarter::try_start_locked() {
  std::unique_ptr<PtpSync> made;
  PtpSync* engine = engine_.get();
  if (engine == nullptr) {
    made = make_engine_(bridge_config());
    if (!made) return false;
    // Replaces the 128 from bridge_config before the engine is initialized.
    made->set_priority1(kBridgePriority1);
    engine = made.get();
  }
  // An engine whose sockets did not open runs freerun: that is no membership of the clock domain.
  const bool ok = engine->initialize() && engine->port_state() != PtpPortState::kFreerun && engine->start();
  if (!ok) {
    // Also reached when initialize failed, so the engine's stop must cope with one that never
    // started.
    engine->stop();
    return false;  // a new engine is destroyed here; a stopped one stays with the bridge
  }
  // Ownership passes only on success, so engine() does not return a new engine whose start failed.
  if (made) engine_ = std::move(made);
  return true;
}

void PtpStarter::stop() {
  active_.store(nullptr, std::memory_order_release);
  std::lock_guard lock(creation_mutex_);
  if (engine_) engine_->stop();
}

// The starter keeps ownership: the pointer is null before the first successful start, may refer to
// a stopped engine, and ends with the starter.
PtpSync* PtpStarter::engine() const {
  std::lock_guard lock(creation_mutex_);
  return engine_.get();
}

}  // namespace kel::driver
