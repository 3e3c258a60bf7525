/*
 * Numbers audio blocks and sends them as datagrams through a fault injector. send_block() takes
 * the next sequence number, builds either one whole datagram or the packetizer's slices in a
 * shared buffer, and passes each to the injector, which calls back into emit() for what is really
 * sent. Counts of blocks are therefore kept apart from counts of datagrams.
 */
#include "tools/kel-mixer-emu/audio_sender.h"

#include <cstring>

#include "common/wire/audio_datagram.h"
#include "common/wire/audio_packetizer.h"

namespace kel::mixeremu {
namespace kd = kel::driver;

AudioSender::AudioSender(const MixerOptions& options, emu::IDatagramOut& out)
    : options_(options), out_(out), faults_(options.faults, options.seed, kMaxDatagram), buffer_(kMaxDatagram) {}

void AudioSender::emit(const uint8_t* data, size_t length, const emu::Endpoint& to) {
  if (out_.send(data, length, to)) {
    ++counts_.datagrams;
    counts_.bytes += length;
  } else {
    ++counts_.send_failures;
  }
}

void AudioSender::restart_sequence() {
  sequence_ = 0;
  ++counts_.restarts;
}

// Adds to the number not yet used: with 10 next, a step of 5 makes it 15. Unsigned arithmetic
// wraps past the maximum.
void AudioSender::jump_sequence(uint32_t step) {
  sequence_ += step;
  ++counts_.jumps;
}

// A held datagram goes to the endpoint given here, whatever address its block was sent with.
void AudioSender::flush(const emu::Endpoint& to) {
  faults_.flush([&](const uint8_t* d, size_t n) { emit(d, n, to); });
}

void AudioSender::send_block(const float* samples, uint16_t channels, uint16_t frames, uint64_t timestamp_ns,
                             const emu::Endpoint& to) {
  // A block without a destination uses up no sequence number, so the stream has no gap once the
  // address is known.
  if (!to.valid()) {
    ++counts_.unsent_blocks;
    return;
  }
  if (samples == nullptr || channels == 0 || frames == 0) return;
  // The number is taken before the drop and size checks, so a lost block shows up as a gap: if 5
  // is dropped, the next one sent is 6.
  const uint32_t sequence = sequence_++;
  ++counts_.blocks;
  if (faults_.drop_block()) return;
  const auto sink = [&](const uint8_t* d, size_t n) { emit(d, n, to); };
  const uint32_t magic = options_.ker1 ? kd::kAudioMagicKer1 : kd::kAudioMagicKel2;
  const uint8_t flags = timestamp_ns != 0 ? kd::FLAG_TIMESTAMP_VALID : 0;
  if (options_.legacy) {
    const size_t length = kd::audio_datagram_length(channels, frames);
    if (length > buffer_.size()) {
      ++counts_.oversized_blocks;
      return;
    }
    kd::AudioDatagramHeader h{};
    h.magic = magic;
    h.sequence = sequence;
    h.timestamp_ns = timestamp_ns;
    h.sample_rate = options_.rate;
    h.version = 1;
    h.flags = flags;
    h.channels = channels;
    h.frames = frames;
    // The datagram carries the whole block, so its slice starts at channel 0 and covers all
    // channels.
    h.first_channel = 0;
    h.total_channels = channels;
    h.sender_mtu = options_.mtu;
    kd::write_audio_header(h, buffer_.data());
    std::memcpy(buffer_.data() + kd::kAudioHeaderSize, samples, length - kd::kAudioHeaderSize);
    faults_.pass(buffer_.data(), length, sink);
    return;
  }
  kd::AudioBlockSource block;
  block.samples = samples;
  block.layout = kd::kLayoutInterleaved;
  block.magic = magic;
  block.total_channels = channels;
  block.frames = frames;
  block.mtu = options_.mtu;
  block.sequence = sequence;
  block.sample_rate = options_.rate;
  block.timestamp_ns = timestamp_ns;
  block.extra_flags = flags;
  kd::packetize_audio(block, buffer_.data(), kd::kDatagramBufferSize,
                      [&](const uint8_t* d, size_t n, uint16_t, uint16_t) { faults_.pass(d, n, sink); });
}

}  // namespace kel::mixeremu
