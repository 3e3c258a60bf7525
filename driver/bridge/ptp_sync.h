#pragma once
// The PTP engine: follows the clock of the LAN's PTP master with a reduced IEEE 1588-2008
// two-step exchange over UDP multicast, or serves as the domain's master when no better clock
// announces itself.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "driver/bridge/media_clock.h"
#include "driver/bridge/ptp_alarms.h"
#include "driver/bridge/ptp_best_master.h"
#include "driver/bridge/ptp_collaborators.h"
#include "driver/bridge/ptp_config.h"
#include "driver/bridge/ptp_dataset.h"
#include "driver/bridge/ptp_message.h"
#include "driver/bridge/ptp_servo.h"

namespace kel {

// portState of the engine.
enum class PtpPortState : uint32_t {
  kListening = 1,
  kMaster = 2,
  kSlave = 3,
  kFreerun = 5,
};

class PtpSync {
 public:
  // Size of the receive buffer; longer datagrams are cut.
  static constexpr size_t kReceiveBufferSize = 256;
  // Receive wait per pass of the receive loop.
  static constexpr int kReceiveWaitMs = 1;

  // Copies the configuration and makes the clock identity from priority1 and the time; opens nothing.
  explicit PtpSync(const PtpConfig& config, PtpCollaborators collaborators = {});
  // Stops the threads and closes the sockets.
  ~PtpSync();
  PtpSync(const PtpSync&) = delete;
  PtpSync& operator=(const PtpSync&) = delete;

  // Opens, binds and joins both sockets. Always true: when a socket cannot be opened the engine
  // says so on the error stream and runs freerun (it then only ever becomes master of itself).
  bool initialize();
  // Starts the receive and transmit threads; true when they run (also when they already did),
  // false only when the system cannot start a thread.
  bool start();
  // Ends both threads (within one receive wait and at once for the transmit sleep) and closes the
  // sockets. Port state, data sets and results keep their values.
  void stop();
  // True while the threads run.
  bool running() const { return running_.load(std::memory_order_acquire); }

  // Sets priority1 in the configuration and in both data sets (refilled as this engine's own),
  // returns to listening with the master flag cleared and re-derives the Announce time-out.
  void set_priority1(uint8_t priority1);

  // Handles one received message; receive_ns is the wall-clock receive time of a message on the
  // event socket and 0 for one on the general socket. The receive thread calls it; tests do too.
  void handle_message(const uint8_t* data, size_t length, int64_t receive_ns);
  // One pass of the transmit loop: sends what the port state calls for, lets the Announce
  // time-out hand mastership back, and decides the role. The transmit thread calls it; tests do too.
  void transmit_pass();
  // The transmit loop's period in ms: 2^log_sync_interval s, at least 10 ms.
  int transmit_period_ms() const;

  // Inspection, under the engine's lock.
  PtpPortState port_state() const;
  uint64_t current_master() const;
  PtpDataset best_dataset() const;
  PtpDataset own_dataset() const;
  uint64_t announce_timeout_ns() const;
  double mean_path_delay() const;
  double jitter() const;
  uint32_t servo_updates() const;
  int event_socket() const;
  int general_socket() const;
  uint64_t clock_identity() const { return clock_identity_; }

  // locked and then offset_ns, as a sender of time stamps reads them.
  driver::PtpFollowerReading follower_reading() const;

  // Results, read by any thread without the engine's lock. offset_ns is the estimated offset of
  // the local wall clock from the master's (positive: ahead), valid while locked is set;
  // drift_ppb is the estimated rate of change of that offset.
  std::atomic<double> offset_ns{0.0};
  std::atomic<bool> locked{false};
  std::atomic<double> drift_ppb{0.0};
  std::atomic<bool> is_master{false};

 private:
  void receive_loop();
  void transmit_loop();
  void close_sockets();
  std::string resolve_interface() const;
  int open_socket(uint16_t port);
  void join_group(int fd);
  void send_sync_and_follow_up();
  void send_announce();
  void send_delay_req();
  void send_delay_resp(const uint8_t* request, size_t length, int64_t receive_ns);
  void handle_announce(const uint8_t* data, size_t length);
  void handle_delay_resp(const PtpHeader& header, const uint8_t* data, size_t length);
  void update_servo();
  void decide_role();
  PtpSender sender() const { return PtpSender{clock_identity_, config_.domain}; }

  static_assert(std::atomic<double>::is_always_lock_free);

  const PtpCollaborators c_;
  PtpConfig config_;
  const uint64_t clock_identity_;
  const PtpPortIdentity own_port_;
  const uint32_t group_address_;  // network byte order; 0 when the configured group does not parse

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  PtpPortState port_state_ = PtpPortState::kListening;
  int event_socket_ = -1;
  int general_socket_ = -1;
  std::atomic<bool> running_{false};
  std::thread receive_thread_;
  std::thread transmit_thread_;

  // Time stamps of the current exchange (wall-clock ns).
  int64_t t1_ = 0;
  int64_t t2_ = 0;
  int64_t t3_ = 0;
  int64_t t4_ = 0;
  int64_t sync_receive_ns_ = 0;  // receive time of the last Sync, until its Follow_Up makes it t2
  uint64_t sync_source_ = 0;
  uint16_t sync_sequence_ = 0;
  bool sync_awaiting_follow_up_ = false;
  bool delay_request_pending_ = false;
  bool delay_response_awaited_ = false;
  uint16_t delay_req_sequence_sent_ = 0;

  uint16_t sync_counter_ = 0;
  uint16_t delay_req_counter_ = 0;
  uint16_t announce_counter_ = 0;

  PtpServo servo_;
  PtpAlarms alarms_;
  uint64_t current_master_ = 0;

  PtpDataset own_;
  PtpDataset best_;
  uint64_t last_announce_time_ = 0;
  uint64_t announce_timeout_ = 0;
};

}  // namespace kel
