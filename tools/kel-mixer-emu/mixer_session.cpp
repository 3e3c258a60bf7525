/*
 * Runs the exchange from the times its caller passes in and reads no clock itself. Incoming
 * datagrams are sorted by their magic: a status sets the destination and the fallback channel
 * count, while audio updates the stream figures and may be looped back. tick() works in a fixed
 * order: sequence changes, controls, names, then the generated blocks due by now. Audio leaves
 * through sender_, whereas controls and names go straight to out_. start() has to come first,
 * because until then tick() does nothing and next_deadline_ns() reports no deadline.
 */
#include "tools/kel-mixer-emu/mixer_session.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "common/wire/audio_datagram.h"
#include "common/wire/control_datagram.h"
#include "common/wire/node_status_datagram.h"
#include "tools/kel-mixer-emu/bridge_layout_check.h"
#include "tools/kel-mixer-emu/channel_name_datagram.h"

namespace kel::mixeremu {
namespace kd = kel::driver;

namespace {

// The largest value, so that std::min in next_deadline_ns() replaces it with the first real
// deadline.
constexpr int64_t kNever = std::numeric_limits<int64_t>::max();

int64_t seconds_to_ns(double s) { return int64_t(std::llround(s * 1e9)); }

// Copies the bytes because the buffer need not be aligned for a uint32_t; fewer than 4 bytes give
// 0.
uint32_t magic_of(const uint8_t* data, size_t length) {
  uint32_t magic = 0;
  if (length >= 4) std::memcpy(&magic, data, 4);
  return magic;
}

// A field filled to its last byte has no terminator, so the length is bounded by size.
std::string text_field(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

}  // namespace

MixerSession::MixerSession(const MixerOptions& options, emu::IDatagramOut& out)
    : options_(options), out_(out), sender_(options, out), tone_(options.tone_hz, options.rate) {}

emu::Endpoint MixerSession::destination() const { return options_.bridge ? *options_.bridge : learned_; }

// The option wins; 0 means follow the bridge's last status, capped at 256. Without either the
// result is 0, and tick() then generates no audio.
uint16_t MixerSession::send_channels() const {
  if (options_.channels != 0) return options_.channels;
  return uint16_t(std::min<uint32_t>(status_.channel_count, 256));
}

uint16_t MixerSession::send_frames() const {
  if (options_.frames != 0) return options_.frames;
  return stream_.frames() != 0 ? stream_.frames() : kDefaultFrames;
}

// A positive skew shortens the period: 64 frames at 48000 Hz last 1333333 ns, and at +100 ppm
// 1333200 ns. The minimum of 1 makes the loop in tick() advance on every pass.
int64_t MixerSession::block_period_ns() const {
  const double nominal = double(send_frames()) * 1e9 / double(options_.rate);
  return std::max<int64_t>(1, int64_t(std::llround(nominal / (1.0 + options_.skew_ppm * 1e-6))));
}

void MixerSession::start(int64_t now_ns) {
  start_ns_ = now_ns;
  started_ = true;
  next_block_ns_ = now_ns;
}

void MixerSession::count_malformed(std::string_view rule) { ++malformed_[std::string(rule)]; }

void MixerSession::handle_datagram(const uint8_t* data, size_t length, const emu::Endpoint& from, int64_t now_ns) {
  ++received_.datagrams;
  received_.bytes += length;
  const uint32_t magic = magic_of(data, length);
  if (magic == kd::kNodeStatusMagic) {
    handle_status(data, length, from);
  } else if (kd::is_audio_magic(magic)) {
    handle_audio(data, length, from, now_ns);
  } else {
    ++received_.unknown;
  }
}

// Both checks come before any field is stored, so a malformed status leaves the previous summary
// and destination as they were.
void MixerSession::handle_status(const uint8_t* data, size_t length, const emu::Endpoint& from) {
  const std::string_view broken = check_bridge_status(data, length);
  if (!broken.empty()) {
    ++received_.malformed_status;
    count_malformed(broken);
    return;
  }
  const kd::NodeStatusReading reading = kd::parse_node_status(data, length);
  if (!reading.ok()) {
    ++received_.malformed_status;
    count_malformed("status_parse");
    return;
  }
  ++received_.status;
  ++status_count_;
  const kd::NodeStatusDatagram& r = reading.record;
  status_.version = r.version;
  status_.flags = r.flags;
  if (r.flags & kd::kNodeStatusFlagGoodbye) ++status_.goodbyes;
  status_.client_count = r.client_count;
  status_.rx_target_ms = r.rx_target_ms;
  status_.node_name = text_field(r.node_name, sizeof r.node_name);
  status_.channel_count = r.channel_count;
  status_.window_first = r.window_first;
  status_.window_last = r.window_last;
  status_.receive_port = r.receive_port;
  status_.server_tag = r.server_tag;
  status_.build = text_field(r.build, sizeof r.build);
  uint32_t hot = 0;
  // Adds the set bits byte by byte; a byte of 0x05 adds 2.
  for (uint8_t byte : r.hot_bitmap) hot += uint32_t(std::popcount(byte));
  status_.hot_channels = hot;
  // The address is the sender's, but the port is the one the status reports, not the one it was
  // sent from; a reported 0 selects the default.
  learned_ = emu::Endpoint{from.address, status_.receive_port != 0 ? status_.receive_port : kDefaultBridgePort};
  learned_from_status_ = true;
}

void MixerSession::handle_audio(const uint8_t* data, size_t length, const emu::Endpoint& from, int64_t now_ns) {
  kd::AudioDatagram d{};
  const std::string_view broken = check_bridge_audio(data, length, &d);
  if (!broken.empty()) {
    ++received_.malformed_audio;
    count_malformed(broken);
    return;
  }
  ++received_.audio;
  stream_.add(d);
  // Audio tells only the address, so the default port is assumed. Once a status has been accepted,
  // audio no longer changes the destination.
  if (!learned_from_status_) learned_ = emu::Endpoint{from.address, kDefaultBridgePort};
  if (!options_.loopback) return;
  const uint64_t timestamp = options_.timestamps ? uint64_t(now_ns) : 0;
  loopback_.add(d, [&](const float* samples, uint16_t channels, uint16_t frames) {
    sender_.send_block(samples, channels, frames, timestamp, destination());
  });
}

// The caller has already moved past the entry, so a failed send is counted and not tried again.
void MixerSession::send_record(const uint8_t* data, size_t length, uint64_t* counter) {
  if (out_.send(data, length, destination())) {
    ++*counter;
  } else {
    ++records_.failures;
  }
}

void MixerSession::tick(int64_t now_ns) {
  if (!started_) return;
  const int64_t elapsed = now_ns - start_ns_;
  // Sequence changes need no destination and come before the audio, so they apply to blocks sent
  // in this same tick. The loop stops at the first entry not yet due, so a later entry waits for
  // those listed before it.
  while (next_change_ < options_.sequence_changes.size() &&
         seconds_to_ns(options_.sequence_changes[next_change_].at_s) <= elapsed) {
    const ScheduledSequenceChange& c = options_.sequence_changes[next_change_++];
    if (c.restart) {
      sender_.restart_sequence();
    } else {
      sender_.jump_sequence(c.step);
    }
  }
  // While no destination is known, due controls and names stay pending; the first tick after one
  // is learned sends them all at once.
  const bool known = destination().valid();
  while (known && next_control_ < options_.controls.size() &&
         seconds_to_ns(options_.controls[next_control_].at_s) <= elapsed) {
    const ScheduledControl& c = options_.controls[next_control_++];
    uint8_t bytes[kd::kControlDatagramSize];
    kd::write_control(kd::make_control(kd::ControlType(c.type), c.value, c.arg), bytes);
    send_record(bytes, sizeof bytes, &records_.controls);
  }
  while (known && next_name_ < options_.names.size() && seconds_to_ns(options_.names[next_name_].at_s) <= elapsed) {
    const ScheduledName& n = options_.names[next_name_++];
    const ChannelNameDatagram bytes = encode_channel_name(n.channel, n.input, n.name);
    send_record(bytes.data(), bytes.size(), &records_.names);
  }
  if (!options_.send_tone) return;
  // A lag of up to 100 ms is caught up block by block: 5 ms late with 64 frames at 48000 Hz sends
  // 4 blocks. Beyond that the missed blocks are skipped rather than sent in a burst.
  if (now_ns - next_block_ns_ > kMaxLagNs) {
    next_block_ns_ = now_ns;
    ++late_resets_;
  }
  while (now_ns >= next_block_ns_) {
    // Counts from the previous due time, not from now, so late ticks add no drift. It must precede
    // the continue below, or the loop would not end.
    next_block_ns_ += block_period_ns();
    const uint16_t channels = send_channels();
    // Without channels or a destination, neither the tone nor the media time advances.
    if (channels == 0 || !known) {
      sender_.send_block(nullptr, 0, 0, 0, emu::Endpoint{});
      continue;
    }
    const uint16_t frames = send_frames();
    block_.resize(size_t(channels) * frames);
    tone_.fill(block_.data(), channels, frames);
    // Timestamps follow the nominal rate without the skew, so a skewed sender's blocks leave
    // faster or slower than their timestamps advance.
    const uint64_t timestamp = options_.timestamps ? uint64_t(start_ns_ + media_ns_) : 0;
    media_ns_ += int64_t(std::llround(double(frames) * 1e9 / double(options_.rate)));
    sender_.send_block(block_.data(), channels, frames, timestamp, destination());
  }
}

int64_t MixerSession::next_deadline_ns() const {
  int64_t next = kNever;
  if (!started_) return next;
  if (options_.send_tone) next = std::min(next, next_block_ns_);
  if (next_change_ < options_.sequence_changes.size())
    next = std::min(next, start_ns_ + seconds_to_ns(options_.sequence_changes[next_change_].at_s));
  if (next_control_ < options_.controls.size())
    next = std::min(next, start_ns_ + seconds_to_ns(options_.controls[next_control_].at_s));
  if (next_name_ < options_.names.size())
    next = std::min(next, start_ns_ + seconds_to_ns(options_.names[next_name_].at_s));
  return next;
}

void MixerSession::finish() { sender_.flush(destination()); }

MixerReport MixerSession::report(int64_t now_ns) const {
  MixerReport r;
  r.name = options_.name;
  r.port = options_.port;
  const emu::Endpoint to = destination();
  r.bridge = to.valid() ? emu::endpoint_string(to) : "";
  r.elapsed_ms = started_ ? (now_ns - start_ns_) / 1'000'000 : 0;
  r.announcing = announcing_;
  r.loopback_enabled = options_.loopback;
  r.tone_enabled = options_.send_tone;
  r.received = received_;
  r.malformed_by_rule = malformed_;
  r.bridge_audio = stream_.counts();
  r.bridge_channels = stream_.total_channels();
  r.bridge_frames = stream_.frames();
  r.bridge_mtu = stream_.mtu();
  r.bridge_rate = stream_.sample_rate();
  r.bridge_last_sequence = stream_.sequence();
  r.status_count = status_count_;
  r.status = status_;
  r.sent = sender_.counts();
  r.next_sequence = sender_.next_sequence();
  r.late_resets = late_resets_;
  r.records = records_;
  // Pending is what the index has not passed yet, so a failed send counts as a failure and not as
  // pending.
  r.records.controls_pending = options_.controls.size() - next_control_;
  r.records.names_pending = options_.names.size() - next_name_;
  r.faults = sender_.fault_counts();
  r.loopback = loopback_.counts();
  return r;
}

}  // namespace kel::mixeremu
