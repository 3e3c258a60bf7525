/*
 * Runs the emulated box as a state machine driven by the caller's clock. start() comes first; then
 * handle_datagram() and tick() work on shared state such as ownership, rate and known hosts.
 * Arriving datagrams send nothing themselves except echo replies: they set status_now_ or
 * pending_rate_, and tick() acts on these in a fixed order of expiry, rate switch, status and
 * capture. A capture block goes from the pacer through the scripted losses and the fault injector
 * to send_capture_datagram(), which counts the copies that left. Those counts feed the capture
 * marks and report().
 */
#include "tools/kel-box-emu/box_session.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/wire/audio_datagram.h"
#include "common/wire/node_status_datagram.h"

namespace kel::boxemu {
namespace {

using kel::driver::ControlDatagram;
using kel::driver::ControlType;

constexpr int64_t kNsPerMs = 1'000'000;
// The longest capture datagram the faults can hold back to send after the next one.
constexpr size_t kMaxHeldCaptureDatagram = 9000;

// The highest channel count over the configured, overridden and per-rate inputs. The sender and
// the loopback are built once with it, so it has to cover every rate in the list.
uint16_t max_inputs(const BoxOptions& o) {
  uint16_t n = std::max(o.inputs, o.send_inputs);
  for (const BoxRate& r : o.rates) n = std::max(n, r.inputs);
  return n;
}

uint32_t max_rate(const BoxOptions& o) {
  uint32_t n = o.rate;
  for (const BoxRate& r : o.rates) n = std::max(n, r.rate);
  return n;
}

bool supported(const BoxOptions& o, uint32_t rate) {
  return std::any_of(o.rates.begin(), o.rates.end(), [&](const BoxRate& r) { return r.rate == rate; });
}

}  // namespace

BoxSession::BoxSession(const BoxOptions& options, emu::IDatagramOut& out)
    : options_(options),
      out_(out),
      status_builder_(options),
      ownership_(int64_t(options.owner_timeout_ms) * kNsPerMs, options.foreign_owner),
      faults_(options.faults, options.seed, kMaxHeldCaptureDatagram),
      pacer_(options.frames, options.skew_ppm, options.jitter_us, options.seed),
      sender_(options.frames, options.mtu, options.tone_hz, max_inputs(options)),
      data_port_(options.data_port),
      rate_(options.rate),
      low_latency_(options.low_latency) {
  // A negative delay means no loopback, while 0 still makes one. The frame count is taken at the
  // highest rate: 20 ms with a top rate of 96000 gives 1920 frames.
  if (options.loopback_delay_ms >= 0) {
    loopback_ = std::make_unique<LoopbackDelay>(max_inputs(options),
                                                uint64_t(options.loopback_delay_ms) * max_rate(options) / 1000);
  }
  known_hosts_.reserve(kMaxKnownHosts);
  targets_.reserve(BoxOwnership::kMaxClaimants + 2 * kMaxKnownHosts);
}

uint64_t BoxSession::delay_frames_at(uint32_t rate) const {
  return options_.loopback_delay_ms < 0 ? 0 : uint64_t(options_.loopback_delay_ms) * rate / 1000;
}

void BoxSession::start(int64_t now_ns) {
  start_ns_ = now_ns;
  sender_.set_format(rate_, options_.send_inputs ? options_.send_inputs : options_.counts_at(rate_).inputs);
  pacer_.restart(now_ns, rate_);
  if (loopback_) loopback_->set_delay_frames(delay_frames_at(rate_));
  next_status_ns_ = now_ns;
  if (options_.pause_ms > 0) {
    // The pause is a half-open window: 2.5 s and 100 ms give start + 2500 ms up to, but not
    // including, start + 2600 ms.
    pause_start_ns_ = now_ns + int64_t(std::llround(options_.pause_at_s * 1e9));
    pause_end_ns_ = pause_start_ns_ + int64_t(options_.pause_ms) * kNsPerMs;
  }
}

void BoxSession::handle_datagram(const uint8_t* data, size_t length, const emu::Endpoint& from, int64_t now_ns) {
  if (data == nullptr) return;
  ++counters_.rx_datagrams;
  counters_.rx_bytes += length;
  ControlDatagram record;
  if (kel::driver::parse_control(data, length, &record) == kel::driver::ControlParseStatus::Ok) {
    handle_control(record, from, now_ns);
    return;
  }
  uint32_t magic = 0;
  if (length >= 4) std::memcpy(&magic, data, 4);
  if (kel::driver::is_audio_magic(magic)) {
    handle_playback(data, length, from, now_ns);
  } else if (magic == kel::driver::kNodeStatusMagic) {
    ++counters_.rx_status;
  } else {
    ++counters_.rx_unknown;
  }
}

void BoxSession::handle_control(const ControlDatagram& r, const emu::Endpoint& from, int64_t now_ns) {
  // Noted before the record is judged, so a host whose claim is denied still gets the status.
  note_host(from, now_ns);
  if (r.is(ControlType::Claim)) {
    ++counters_.claims;
    if (port_moved_ns_ != 0 && first_claim_after_move_ns_ == 0) first_claim_after_move_ns_ = now_ns;
    const uint16_t port = uint16_t(r.value & 0xFFFF);
    if (port != from.port) ++counters_.claim_port_mismatches;
    // Granted and denied claims ask for a status at the next tick so the outcome shows soon;
    // refreshes do not, or each renewal would send one.
    switch (ownership_.claim(from, port, r.high(), now_ns)) {
      case ClaimResult::Granted:
        ++counters_.claims_granted;
        status_now_ = true;
        break;
      case ClaimResult::Refreshed:
        ++counters_.claims_refreshed;
        break;
      case ClaimResult::Denied:
        ++counters_.claims_denied;
        status_now_ = true;
        break;
      case ClaimResult::TableFull:
        ++counters_.claims_table_full;
        break;
    }
  } else if (r.is(ControlType::Release)) {
    ++counters_.releases;
    last_release_ns_ = now_ns;
    switch (ownership_.release(from, uint16_t(r.value & 0xFFFF), r.high())) {
      case ReleaseResult::Released:
        ++counters_.releases_honoured;
        status_now_ = true;
        break;
      case ReleaseResult::Unsubscribed:
        ++counters_.releases_unsubscribed;
        break;
      case ReleaseResult::Ignored:
        ++counters_.releases_ignored;
        break;
    }
  } else if (r.is(ControlType::RateRequest)) {
    ++counters_.rate_requests;
    const uint32_t rate = r.low();
    // A request during a pending switch is rejected, even for the same rate, so the running switch
    // keeps its target and time. The current rate is compared last, so it too must be in the list
    // to count as current.
    if (!ownership_.may_configure(from) || !supported(options_, rate) || pending_rate_ != 0) {
      ++counters_.rate_requests_rejected;
    } else if (rate == rate_) {
      ++counters_.rate_requests_current;
    } else {
      ++counters_.rate_requests_honoured;
      pending_rate_ = rate;
      switch_at_ns_ = now_ns + int64_t(options_.rate_switch_ms) * kNsPerMs;
    }
  } else if (r.is(ControlType::EchoRequest)) {
    ++counters_.echo_requests;
    uint8_t reply[kel::driver::kControlDatagramSize];
    kel::driver::write_control(kel::driver::make_echo_reply(r.low()), reply);
    if (send_to(reply, sizeof reply, from)) ++counters_.echo_replies_sent;
  } else if (r.is(ControlType::LatencyMode)) {
    ++counters_.latency_mode_requests;
    low_latency_ = r.value == 1;
    status_now_ = true;
  } else if (r.is(ControlType::ResetPlayout)) {
    ++counters_.playout_resets;
  } else {
    ++counters_.control_other;
  }
}

void BoxSession::handle_playback(const uint8_t* data, size_t length, const emu::Endpoint& from, int64_t now_ns) {
  if (!ownership_.is_owner(from)) {
    ++counters_.playback_foreign;
    return;
  }
  playback_.push(data, length, rate_, [&](const PlaybackBlock& b) {
    // Samples are placed at the box's own frame position on arrival. While a switch is pending the
    // receiver still gets the datagram, but the loopback is left alone.
    if (loopback_ && pending_rate_ == 0) {
      loopback_->write(pacer_.frame_position(now_ns), b.samples, b.frames, b.channels);
    }
  });
}

void BoxSession::note_host(const emu::Endpoint& from, int64_t now_ns) {
  for (KnownHost& h : known_hosts_) {
    if (h.endpoint == from) {
      h.last_ns = now_ns;
      return;
    }
  }
  if (known_hosts_.size() < kMaxKnownHosts) {
    known_hosts_.push_back(KnownHost{from, now_ns});
    return;
  }
  auto oldest = std::min_element(known_hosts_.begin(), known_hosts_.end(),
                                 [](const KnownHost& a, const KnownHost& b) { return a.last_ns < b.last_ns; });
  *oldest = KnownHost{from, now_ns};
}

void BoxSession::set_data_port(uint16_t port, int64_t now_ns) {
  data_port_ = port;
  port_moved_ns_ = now_ns;
  // Cleared so that the next claim is taken as the first after this move; handle_control() reads a
  // move time of 0 as no move.
  first_claim_after_move_ns_ = 0;
  ++counters_.port_moves;
  status_now_ = true;
}

void BoxSession::set_announced_hosts(const std::vector<emu::Endpoint>& hosts) {
  announced_hosts_.assign(hosts.begin(), hosts.begin() + std::ptrdiff_t(std::min(hosts.size(), kMaxKnownHosts)));
}

bool BoxSession::send_to(const uint8_t* data, size_t length, const emu::Endpoint& to) {
  if (out_.send(data, length, to)) return true;
  ++counters_.send_failures;
  return false;
}

void BoxSession::send_status() {
  const StatusBytes bytes = status_builder_.build(BoxStatusState{data_port_, rate_, low_latency_, ownership_.report()});
  targets_.clear();
  // Skips endpoints without an address or port and those already listed, so a host that is both
  // claimant and known gets one copy.
  const auto add = [&](const emu::Endpoint& e) {
    if (e.address != 0 && e.port != 0 && std::find(targets_.begin(), targets_.end(), e) == targets_.end())
      targets_.push_back(e);
  };
  for (const Claimant& c : ownership_.claimants()) add(c.endpoint);
  for (const emu::Endpoint& e : options_.capture_to) add(e);
  for (const KnownHost& h : known_hosts_) add(h.endpoint);
  for (const emu::Endpoint& e : announced_hosts_) add(e);
  for (const emu::Endpoint& e : targets_) {
    if (!send_to(bytes.data(), bytes.size(), e)) continue;
    ++counters_.status_sent;
    if (std::any_of(ownership_.claimants().begin(), ownership_.claimants().end(),
                    [&](const Claimant& c) { return c.endpoint == e; }))
      ++claimant_datagrams_;
  }
}

bool BoxSession::in_pause(int64_t now_ns) {
  if (options_.pause_ms == 0 || now_ns < pause_start_ns_ || now_ns >= pause_end_ns_) return false;
  // send_capture() asks only when a block is due, so the pause is counted once, at the first block
  // it holds back.
  if (!pause_counted_) {
    pause_counted_ = true;
    ++counters_.pauses;
  }
  return true;
}

void BoxSession::send_capture_datagram(const uint8_t* d, size_t n) {
  bool to_claimant = false;
  for (const Claimant& c : ownership_.claimants()) {
    if (send_to(d, n, c.endpoint)) {
      ++counters_.capture_datagrams;
      ++claimant_datagrams_;
      to_claimant = true;
    }
  }
  // Counts the datagram once however many claimants took it: with two claimants, one datagram adds
  // 2 to claimant_datagrams_ and 1 here. CaptureMark::sent_through() relies on this.
  if (to_claimant) ++claimant_capture_datagrams_;
  for (const emu::Endpoint& e : options_.capture_to) {
    const bool claimant = std::any_of(ownership_.claimants().begin(), ownership_.claimants().end(),
                                      [&](const Claimant& c) { return c.endpoint == e; });
    if (!claimant && send_to(d, n, e)) ++counters_.capture_datagrams;
  }
}

bool BoxSession::has_capture_listener() const {
  return !ownership_.claimants().empty() || !options_.capture_to.empty();
}

void BoxSession::arm_scripted_losses(int64_t now_ns) {
  const auto due = [&](double at_s) { return now_ns >= start_ns_ + int64_t(std::llround(at_s * 1e9)); };
  // The scripts are read front to back, so their times must ascend: an entry not yet due holds
  // back those behind it. Block losses add up, while a slice loss replaces one still armed.
  while (next_block_loss_ < options_.lose_blocks.size() && due(options_.lose_blocks[next_block_loss_].at_s))
    blocks_to_lose_ += options_.lose_blocks[next_block_loss_++].blocks;
  while (next_slice_loss_ < options_.lose_slices.size() && due(options_.lose_slices[next_slice_loss_].at_s))
    slice_channel_to_lose_ = options_.lose_slices[next_slice_loss_++].channel;
}

void BoxSession::send_capture(int64_t now_ns) {
  const auto to_listeners = [this](const uint8_t* d, size_t n) { send_capture_datagram(d, n); };
  uint16_t block_slice_channels = 0;
  const auto through_faults = [&](const uint8_t* d, size_t n, uint16_t first, uint16_t count) {
    // Taken from the block's first datagram, before a loss or fault can remove it, because the
    // last one may hold fewer channels.
    if (block_slice_channels == 0) block_slice_channels = count;
    // The slice that carries the armed channel is lost, then the loss is disarmed: channel 10 hits
    // a datagram with first 8 and count 8, which covers 8 to 15.
    if (slice_channel_to_lose_ >= first && slice_channel_to_lose_ < int32_t(first) + count) {
      slice_channel_to_lose_ = -1;
      ++counters_.scripted_lost_slices;
      return;
    }
    faults_.pass(d, n, to_listeners);
  };
  // In a pause the loop ends without advancing the pacer, so blocks that came due are still
  // waiting afterwards and leave late, up to kMaxBlocksPerTick a tick.
  for (size_t n = 0; n < kMaxBlocksPerTick && pacer_.due(now_ns) && !in_pause(now_ns); ++n) {
    const uint64_t first_frame = pacer_.next_block_frame();
    // How late the machine let this block leave: a test tells the box's lateness from a fault.
    const uint64_t late_us = uint64_t(std::max<int64_t>(0, now_ns - pacer_.next_due_ns()) / 1000);
    counters_.capture_late_max_us = std::max(counters_.capture_late_max_us, late_us);
    pacer_.advance();
    if (!has_capture_listener()) {
      ++counters_.capture_unsent_blocks;
      // Stands in for send_block(), so the sender is told of a block the pacer passed even though
      // nothing is sent.
      sender_.skip_block();
      continue;
    }
    ++counters_.capture_blocks;
    // Armed only with a listener present, so a loss that came due earlier hits the first blocks
    // somebody would have received.
    arm_scripted_losses(now_ns);
    if (blocks_to_lose_ > 0) {
      --blocks_to_lose_;
      ++counters_.scripted_lost_blocks;
      sender_.skip_block();
      continue;
    }
    if (faults_.drop_block()) {
      sender_.skip_block();
      continue;
    }
    CaptureMark mark;
    // Sequence and capture_before are read before send_block() changes them; the total and the
    // slice size are known only after it.
    mark.sequence = sender_.next_sequence();
    mark.capture_before = claimant_capture_datagrams_;
    block_slice_channels = 0;
    sender_.send_block(first_frame, loopback_.get(), through_faults);
    mark.at_ns = now_ns;
    mark.sent = claimant_datagrams_;
    mark.slice_channels = block_slice_channels;
    capture_marks_[capture_mark_count_++ % kCaptureMarks] = mark;
  }
}

std::vector<CaptureMark> BoxSession::capture_marks() const {
  std::vector<CaptureMark> out;
  const size_t kept = std::min(capture_mark_count_, kCaptureMarks);
  // After 1030 marks i runs from 6 to 1029, so slots 6 to 1023 come first and the overwritten
  // slots 0 to 5 last.
  for (size_t i = capture_mark_count_ - kept; i < capture_mark_count_; ++i) out.push_back(capture_marks_[i % kCaptureMarks]);
  return out;
}

void BoxSession::apply_rate(uint32_t rate, int64_t now_ns) {
  rate_ = rate;
  sender_.set_format(rate, options_.send_inputs ? options_.send_inputs : options_.counts_at(rate).inputs);
  pacer_.restart(now_ns, rate);
  playback_.reset();
  if (loopback_) loopback_->set_delay_frames(delay_frames_at(rate));
  ++counters_.rate_switches;
  status_now_ = true;
}

void BoxSession::tick(int64_t now_ns) {
  // Expiry and the rate switch come before the status, so one sent in this tick already shows
  // their outcome.
  if (ownership_.expire(now_ns)) {
    ++counters_.owner_expired;
    status_now_ = true;
  }
  const int64_t lease = int64_t(options_.owner_timeout_ms) * kNsPerMs;
  known_hosts_.erase(std::remove_if(known_hosts_.begin(), known_hosts_.end(),
                                    [&](const KnownHost& h) { return now_ns - h.last_ns > lease; }),
                     known_hosts_.end());
  if (pending_rate_ != 0 && now_ns >= switch_at_ns_) {
    apply_rate(pending_rate_, now_ns);
    pending_rate_ = 0;
  }
  if (status_now_ || now_ns >= next_status_ns_) {
    send_status();
    status_now_ = false;
    // An early status leaves the schedule alone, and missed periods are skipped, not made up: due
    // at 1000 ms with a period of 1000, a tick at 3200 sends one and sets 4000.
    const int64_t period = int64_t(options_.status_ms) * kNsPerMs;
    while (next_status_ns_ <= now_ns) next_status_ns_ += period;
  }
  if (pending_rate_ == 0) send_capture(now_ns);
  // With nobody listening a held datagram is thrown away, so it cannot reach a later claimant as
  // stale audio.
  if (!has_capture_listener()) faults_.flush([](const uint8_t*, size_t) {});
}

int64_t BoxSession::next_deadline_ns() const {
  int64_t t = next_status_ns_;
  // The start time is already past, so the caller ticks at once.
  if (status_now_) return start_ns_;
  if (pending_rate_ != 0) return std::min(t, switch_at_ns_);
  int64_t audio = pacer_.next_due_ns();
  // Without this the caller would keep waking for a block that in_pause() refuses.
  if (options_.pause_ms > 0 && audio >= pause_start_ns_ && audio < pause_end_ns_) audio = pause_end_ns_;
  return std::min(t, audio);
}

void BoxSession::finish() {
  // Goes straight to the listeners there are now, without passing the faults again.
  faults_.flush([this](const uint8_t* d, size_t n) { send_capture_datagram(d, n); });
}

BoxReport BoxSession::report(int64_t now_ns) const {
  BoxReport r;
  const BoxRate counts = options_.counts_at(rate_);
  r.name = options_.name;
  r.model = options_.model;
  r.card = options_.card;
  r.data_port = data_port_;
  r.rate = rate_;
  r.inputs = counts.inputs;
  r.outputs = counts.outputs;
  r.low_latency = low_latency_;
  r.frames = options_.frames;
  r.capture_sequence = sender_.next_sequence();
  r.elapsed_ms = (now_ns - start_ns_) / kNsPerMs;
  r.owner = ownership_.report();
  r.claimants = ownership_.claimants();
  r.counters = counters_;
  r.faults = faults_.counts();
  r.playback = playback_.counts();
  r.playback_shape = playback_.shape();
  r.loopback = loopback_ != nullptr;
  if (loopback_) {
    r.loopback_delay_frames = loopback_->delay_frames();
    r.loopback_frames_written = loopback_->frames_written();
    r.loopback_resyncs = loopback_->resyncs();
  }
  r.last_release_ns = last_release_ns_;
  r.port_moved_ns = port_moved_ns_;
  r.first_claim_after_move_ns = first_claim_after_move_ns_;
  r.capture_marks = capture_marks();
  return r;
}

}  // namespace kel::boxemu
