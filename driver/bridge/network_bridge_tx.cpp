// The bridge's transmit thread (ring to datagrams) and its service thread (status datagrams,
// target choice, clock duties, control and name datagrams).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "common/concurrency/elapsed.h"
#include "common/discovery/discovery_beacon.h"
#include "common/net/interface_rules.h"
#include "common/wire/audio_packetizer.h"
#include "driver/bridge/block_hash.h"
#include "driver/bridge/media_clock.h"
#include "driver/bridge/network_bridge.h"
#include "driver/bridge/ptp_sync.h"
#include "driver/bridge/send_window.h"
#include "driver/bridge/target_choice.h"
#include "driver/core/driver_log.h"
#include "platform/host_time.h"
#include "platform/rt_thread.h"

namespace kel::driver {
namespace {

constexpr uint64_t kTxPeriodNs = 1'333'000;
constexpr uint64_t kServiceWaitNs = 5'000'000;

}  // namespace

// Runs the same loop whether or not the real-time request succeeds; the outcome is only stored.
// budget_us is widened to 64 bits before the conversion to nanoseconds, because a 32-bit product
// would wrap above 4,294,967 microseconds.
void NetworkBridge::tx_thread_main(uint32_t budget_us) {
  platform::set_current_thread_name("kel-bridge-tx");
  if (collab_.realtime) {
    tx_realtime_granted_.store(
        platform::set_current_thread_realtime(kTxPeriodNs, uint64_t(budget_us) * 1000, kTxPeriodNs),
        std::memory_order_relaxed);
  }
  while (running()) run_tx_pass();
}

// Returns when the ring holds a block, when the bridge stops or when wait_ns has passed. The
// caller isn't told which, so run_tx_pass returns after it and the next pass looks at the fill
// again.
void NetworkBridge::tx_wait_for_data(uint32_t block, uint64_t wait_ns) {
  if (!tx_wake_.valid()) {
    std::this_thread::sleep_for(std::chrono::nanoseconds(wait_ns));
    return;
  }
  const auto has_block = [&] { return !running() || tx_ring_.fill() >= block; };
  // Fixed once, so wakes that bring less than a block don't stretch the total wait beyond wait_ns.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(wait_ns);
  for (;;) {
    // The ticket comes before the look: a push after it keeps the wait from sleeping.
    const uint64_t ticket = tx_wake_.ticket();
    if (has_block()) break;
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) break;
    if (!tx_wake_.wait(ticket, uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(left).count()))) break;
  }
}

// Moves at most one block from the ring to the network. A pass that finds too little data consumes
// nothing and leaves the sequence number as it was.
void NetworkBridge::run_tx_pass() {
  const uint32_t channels = channel_count();
  const uint32_t frames = block_frames_.load(std::memory_order_relaxed);
  // Multiplied in 64 bits so that a huge channel or frame count can't wrap to a small value and
  // pass the limits below; it is narrowed only after they hold.
  const uint64_t block64 = uint64_t(channels) * frames;
  if (block64 == 0 || block64 > tx_block_capacity_ || block64 > SampleRing::kCapacity) {
    // No fill can reach capacity + 1, so this waits the full 1 ms unless the bridge stops. Passing
    // the block size would make the thread spin when it is 0, as any fill satisfies that at once.
    tx_wait_for_data(SampleRing::kCapacity + 1, 1'000'000);
    return;
  }
  const uint32_t block = uint32_t(block64);
  const uint32_t fill = tx_ring_.fill();
  if (fill < block) {
    tx_wait_for_data(block, fill == 0 ? 1'000'000 : 200'000);
    return;
  }

  float* samples = tx_block_.get();
  const uint32_t width = tx_ring_.frame_width();
  // Reads whole ring frames only, which keeps the channels aligned for the next read. With block
  // 512 and width 3, n is 510 and the last 2 samples are zeroed below.
  const uint32_t n = block - block % width;
  const uint32_t got = tx_ring_.read(samples, n);
  if (got < block) {
    tx_underruns_.fetch_add(1, std::memory_order_relaxed);
    // The buffer is reused from pass to pass, so without this the tail would repeat samples of an
    // earlier block.
    std::memset(samples + got, 0, size_t(block - got) * sizeof(float));
  }

  // Used for counting only: a block whose hash equals the previous one is still sent.
  const uint64_t hash = sampled_block_hash(samples, block, channels);
  if (hash == last_block_hash_) identical_blocks_.fetch_add(1, std::memory_order_relaxed);
  last_block_hash_ = hash;

  const BridgeEndpoint destination = load_server();
  const PublishedSendWindow::Snapshot snapshot = send_window_.read();
  // The window is read once per block, so the values stored here are the ones this block is
  // filtered with, even if a new window arrives meanwhile.
  applied_window_word_.store(snapshot.word, std::memory_order_relaxed);
  applied_window_valid_.store(snapshot.valid, std::memory_order_relaxed);
  const SendWindow window = SendWindow::from_word(snapshot.word);

  // Zero stands for no timestamp: without an active PtpSync it stays 0 and FLAG_TIMESTAMP_VALID is
  // left out below.
  uint64_t timestamp = 0;
  if (kel::PtpSync* ptp = active_ptp()) {
    PtpFollowerReading reading;
    reading.locked = ptp->locked.load(std::memory_order_relaxed);
    reading.offset_ns = ptp->offset_ns.load(std::memory_order_relaxed);
    timestamp = media_clock_time_ns(&reading, platform::monotonic_ns());
  }

  AudioBlockSource source;
  source.samples = samples;
  source.layout = kLayoutInterleaved;
  source.magic = kAudioMagicKel2;
  // Clamped because these fields have 16 bits: a bare cast would turn 65,536 into 0, while this
  // gives 65,535.
  source.total_channels = uint16_t(std::min<uint32_t>(channels, 0xFFFF));
  source.frames = uint16_t(std::min<uint32_t>(frames, 0xFFFF));
  source.mtu = uint16_t(std::min<uint32_t>(mtu_.load(std::memory_order_relaxed), 0xFFFF));
  source.sequence = sequence_.load(std::memory_order_relaxed);
  source.sample_rate = sample_rate_.load(std::memory_order_relaxed);
  source.timestamp_ns = timestamp;
  source.extra_flags = timestamp != 0 ? FLAG_TIMESTAMP_VALID : 0;

  // The block's datagrams that the send window selects go to the system together.
  size_t selected = 0;
  platform::net::OutgoingDatagram* outgoing = tx_outgoing_.get();
  // Stores pointers, not copies, so the datagram buffer must stay untouched until the send loop
  // ends. Once the array is full, further datagrams are left out.
  auto step = [&](const uint8_t* datagram, size_t length, uint16_t first, uint16_t count) {
    if (!send_window_selects(window, hot_channels_.data(), first, count) || selected == tx_outgoing_capacity_) return;
    outgoing[selected++] = platform::net::OutgoingDatagram{datagram, length};
  };
  packetize_audio_one_after_another(source, tx_datagrams_.get(), tx_datagram_bytes_, kDatagramBufferSize, step);
  // Advances once per block, not per datagram, even if the window selected nothing or sending
  // fails.
  sequence_.fetch_add(1, std::memory_order_relaxed);
  // A refused datagram counts as a send error and the rest still go.
  uint32_t sent = 0;
  // After a short batch, next stands at the refused datagram, which is counted and stepped over.
  // With 10 selected and 4 sent at first, index 4 is the error and the loop resumes at 5; if those
  // 5 go, sent is 9.
  for (size_t next = 0; next < selected;) {
    const size_t went = sockets_->send_batch(outgoing + next, selected - next, destination);
    sent += uint32_t(went);
    next += went;
    if (next < selected) {
      send_errors_.fetch_add(1, std::memory_order_relaxed);
      ++next;
    }
  }
  tx_packets_.fetch_add(sent, std::memory_order_relaxed);

  float peak = 0.0f;
  // A NaN sample leaves the peak as it is, because std::max keeps its first argument when the
  // comparison is false.
  for (uint32_t i = 0; i < block; ++i) peak = std::max(peak, std::fabs(samples[i]));
  tx_peak_.store(peak, std::memory_order_relaxed);

  const uint64_t packets = tx_packets_.load(std::memory_order_relaxed);
  // The total grows by a whole block's datagrams, so it can step over a multiple of 10000: at 3
  // per block it logs at 3 and next at 30000. The last comparison stops passes that send nothing
  // from logging the same total again.
  if ((packets < 5 || packets % 10000 == 0) && packets != last_logged_tx_packets_) {
    last_logged_tx_packets_ = packets;
    log().logf("[KelvaneBridge] TX[%llu] %uch/%uf peak=%.4f pkts=%u",
                               static_cast<unsigned long long>(packets), channels, frames, double(peak), sent);
  }
}

// ---------------------------------------------------------------------------------------------
// Service thread

void NetworkBridge::service_thread_main() {
  platform::set_current_thread_name("kel-bridge-svc");
  while (running()) {
    run_service_pass();
    // Looked at again so that a stop during the pass doesn't cost another wait.
    if (!running()) break;
    if (!service_wake_.valid()) {
      std::this_thread::sleep_for(std::chrono::nanoseconds(kServiceWaitNs));
      continue;
    }
    (void)service_wake_.wait_for_ns(kServiceWaitNs);
  }
}

// Control datagrams are drained first, so they are handled before this pass decides on status and
// target.
void NetworkBridge::run_service_pass() {
  ControlDatagramQueue::Entry entry;
  while (control_queue_.pop(&entry)) handle_control(entry.bytes, entry.length);

  const uint64_t now = now_ns();
  // With the send socket closed nothing is attempted, and a status that is due stays due for a
  // later pass.
  if ((status_dirty() || kel::elapsed(now, last_status_ns_.load(std::memory_order_relaxed)) >= kStatusPeriodNs) &&
      sockets_->send_open()) {
    send_status(false);
  }
  classify_server_locality();
  ensure_ptp_started();
  // target_checked_ makes the first pass check at once, whatever the clock reads.
  if (!target_checked_ || kel::elapsed(now, last_target_check_ns_) >= kTargetCheckNs) {
    (void)select_target("discovery");
    last_target_check_ns_ = now;
    target_checked_ = true;
  }
  // Reading and clearing are one step, so a request that arrives during select_target is kept for
  // the next pass.
  if (interrupt_requested_.exchange(false, std::memory_order_acq_rel)) (void)select_target("stream interrupted");
}

// True only if the target really changed. A supplied peers function takes precedence over the
// beacon; with neither, the current target stays.
bool NetworkBridge::select_target(const char* reason) {
  std::vector<BeaconPeer> peers;
  if (collab_.peers) {
    peers = collab_.peers();
  } else if (beacon_) {
    peers = beacon_->live_peers();
  } else {
    return false;
  }
  const BridgeEndpoint current = load_server();
  const uint64_t now = now_ns();
  CurrentTarget target;
  target.ip = dotted_quad(current.address);
  target.server_address_given = server_address_given_.load(std::memory_order_relaxed);
  const uint64_t last_data = last_target_data_ns_.load(std::memory_order_relaxed);
  // Zero means no data since the last switch, as apply_target resets it, so a new target isn't
  // taken as receiving on the strength of the old one's data.
  target.receiving = last_data != 0 && kel::elapsed(now, last_data) < kReceivingWindowNs;
  const uint64_t last_switch = last_switch_ns_.load(std::memory_order_relaxed);
  target.recently_switched = last_switch != 0 && kel::elapsed(now, last_switch) < kTargetCheckNs;

  std::vector<TargetCandidate> candidates;
  for (const BeaconPeer& peer : peers) {
    uint32_t address = 0;
    if (peer.kind != 1 || peer.ip.empty() || !parse_dotted_quad(peer.ip, &address)) continue;
    const bool wireless =
        collab_.wireless_subnet ? collab_.wireless_subnet(address) : kel::net::is_on_wireless_subnet(address, true);
    candidates.push_back(TargetCandidate{peer.ip, 0, wireless});
  }
  const TargetChoice choice =
      choose_server(target, candidates, configured_server_port_.load(std::memory_order_relaxed));
  return choice.changed && apply_target(choice.ip, choice.port, reason);
}

// Returns false, with nothing changed, for an unparsable address or the target already in use.
bool NetworkBridge::apply_target(const std::string& ip, uint16_t port, const char* reason) {
  uint32_t address = 0;
  if (!parse_dotted_quad(ip, &address)) return false;
  std::string old_ip;
  {
    // Comparison and store share one lock, so two callers can't both act on the same old target.
    // The follow-up work below runs after it is released.
    std::lock_guard<std::mutex> lock(server_mutex_);
    const BridgeEndpoint current = load_server();
    old_ip = dotted_quad(current.address);
    if (current.address == address && current.port == port) return false;
    store_server_locked(BridgeEndpoint{address, port});
    expected_source_.store(address, std::memory_order_relaxed);
    last_target_data_ns_.store(0, std::memory_order_relaxed);
    last_switch_ns_.store(now_ns(), std::memory_order_relaxed);
  }
  classify_server_locality();
  ensure_ptp_started();
  // Marked before the immediate send, so that with the socket closed a later service pass still
  // reports the new target.
  mark_status_dirty();
  if (sockets_->send_open()) send_status(false);
  log().logf("[KelvaneBridge] target %s -> %s:%u (%s)", old_ip.c_str(), ip.c_str(), unsigned(port),
                             reason == nullptr ? "" : reason);
  return true;
}

}  // namespace kel::driver
