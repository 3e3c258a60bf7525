// links: kel_stagebox
// Cost of StageboxInputPlayout::read_frames, the IO thread's only call into the input playout, for one
// IO cycle of interleaved frames (18 channels x 256 frames is the default stagebox device), against a
// memcpy of the same bytes measured the same way in the same run. Between two reads the box's side
// pushes exactly one IO cycle of 64-frame blocks (frame-major channel slices, as the MTU cuts them), so
// the ring level before every read sits at the setpoint and no trim, flush or underrun path runs; only
// the read itself is timed (manual time, per call, minus the clock's own cost). Reports ns_per_read,
// memcpy_ns, read_vs_memcpy, allocs_in_reads (must be 0) and the path counters that must stay 0. The
// receive side's pushes of one cycle, one by one and in receive batches, are measured the same way,
// in two forms: BM_PlayoutPushOneCycle18ch256f[Batched] times building the test's datagram records
// together with the pushes; the FromWire forms build the datagrams' wire bytes outside the timed
// section and time only what the receive thread does with each one: decoding its header into the
// record it hands over, and the pushes. Each push form also reports the floor under it: the same
// cycle's slice rows copied to their block columns through a ring-sized buffer with no bookkeeping
// (rows_floor_median_ns, floor_vs_memcpy), and the floor of the same blocks written frame by frame,
// each frame's 72-byte row from all of a block's slices at once (whole_rows_floor_median_ns,
// whole_rows_floor_vs_memcpy), as the push writes a block whose slices all come in one batch.
#include <benchmark/benchmark.h>

#include "bench/bench_alloc_counter.h"
#include "bench/bench_block_feeder.h"
#include "bench/bench_manual_time.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "common/wire/audio_datagram.h"
#include "driver/stagebox/stagebox_input_playout.h"
#include "driver/stagebox/stagebox_receiver.h"

using kel::bench::t_allocations;
using kel::bench::t_counting;

namespace {

using kel::bench::BlockFeeder;
using kel::bench::CallTimes;
using kel::bench::Clock;
using kel::bench::clock_overhead_ns;
using kel::bench::ns_between;
using kel::driver::StageboxInputPlayout;
using kel::driver::StageboxReceiver;

constexpr uint16_t kPacketFrames = BlockFeeder::kBlockFrames;

// The box's samples: a ramp over the block plus the channel number.
float ramp_sample(uint32_t frame, uint32_t channel) { return float(frame) * 1e-3f + float(channel); }

// The cost of one warm memcpy of bytes, timed call by call with the same clock as the reads: the
// mean and the median call.
struct MemcpyCost {
  double mean_ns = 0.0;
  double median_ns = 0.0;
};
MemcpyCost memcpy_ns(size_t bytes, int64_t overhead) {
  std::vector<float> src(bytes / sizeof(float), 0.25f);
  std::vector<float> dst(bytes / sizeof(float));
  int64_t total = 0;
  const int runs = 4000;
  CallTimes times(runs);
  for (int i = 0; i < runs; ++i) {
    src[size_t(i) % src.size()] = float(i);
    const auto a = Clock::now();
    std::memcpy(dst.data(), src.data(), bytes);
    benchmark::ClobberMemory();
    const auto b = Clock::now();
    const int64_t ns = std::max<int64_t>(0, ns_between(a, b) - overhead);
    total += ns;
    times.add(ns);
  }
  benchmark::DoNotOptimize(dst.data());
  return MemcpyCost{double(total) / runs, times.median()};
}

// One slice's rows of W samples to their columns of a block channels wide; the width known at
// compile time and the loop unrolled, as the assembler's own copy has them for the usual widths.
template <size_t W>
void copy_rows(float* dst, size_t channels, const float* src) {
#pragma GCC unroll 8
  for (size_t f = 0; f < kPacketFrames; ++f) std::memcpy(dst + f * channels, src + f * W, W * sizeof(float));
}

// The cycle's slices for a floor: frame-major, slice channels wide (the last one narrower), 64 frames.
std::vector<std::vector<float>> cycle_payloads(uint16_t channels, uint16_t slice) {
  std::vector<std::vector<float>> payloads;
  for (uint32_t first = 0; first < channels; first += slice)
    payloads.emplace_back(size_t(std::min<uint32_t>(slice, channels - first)) * kPacketFrames, 0.25f);
  return payloads;
}

// Times write_block(dst) for each block of one IO cycle, the blocks moving through a buffer the size
// of the playout's ring; the median call, timed as the pushes are.
template <class WriteBlock>
double floor_ns(uint16_t channels, uint32_t frames, int64_t overhead, WriteBlock write_block) {
  const size_t block = size_t(channels) * kPacketFrames;
  std::vector<float> ring(size_t(channels) * StageboxInputPlayout::kRingFrames);
  size_t at = 0;
  const int runs = 4000;
  CallTimes times(runs);
  for (int i = 0; i < runs; ++i) {
    const auto a = Clock::now();
    for (uint32_t b = 0; b < frames / kPacketFrames; ++b) {
      if (at + block > ring.size()) at = 0;
      write_block(ring.data() + at);
      at += block;
    }
    benchmark::ClobberMemory();
    const auto b = Clock::now();
    times.add(std::max<int64_t>(0, ns_between(a, b) - overhead));
  }
  benchmark::DoNotOptimize(ring.data());
  return times.median();
}

// The floor under a push of one IO cycle: the cycle's slices copied row by row into their columns of
// consecutive blocks, with no bookkeeping at all.
double rows_floor_ns(uint16_t channels, uint16_t slice, uint32_t frames, int64_t overhead) {
  const std::vector<std::vector<float>> payloads = cycle_payloads(channels, slice);
  return floor_ns(channels, frames, overhead, [&](float* dst) {
    uint32_t first = 0;
    for (const std::vector<float>& p : payloads) {
      const size_t w = p.size() / kPacketFrames;
      if (w == 4)
        copy_rows<4>(dst + first, channels, p.data());
      else if (w == 2)
        copy_rows<2>(dst + first, channels, p.data());
      else
        for (uint32_t f = 0; f < kPacketFrames; ++f)
          std::memcpy(dst + size_t(f) * channels + first, p.data() + f * w, w * sizeof(float));
      first += uint32_t(w);
    }
  });
}

// One block's rows written frame by frame from N slices of 4 channels and a last one of T, the shape
// known at compile time (as the playout's own kernel has it for 18 channels).
template <size_t N, size_t T>
void whole_rows(float* dst, size_t channels, const float* const* sources, const float* tail_source) {
  const float* from[N];
  for (size_t k = 0; k < N; ++k) from[k] = sources[k];
  for (uint32_t f = 0; f < kPacketFrames; ++f) {
    float* row = dst + size_t(f) * channels;
    for (size_t k = 0; k < N; ++k) std::memcpy(row + 4 * k, from[k] + f * 4, 4 * sizeof(float));
    std::memcpy(row + 4 * N, tail_source + f * T, T * sizeof(float));
  }
}

// The same floor with each block written frame by frame: every frame's row from the rows of all of the
// block's slices in turn (slices of 4 channels only; 0 for other widths).
double whole_rows_floor_ns(uint16_t channels, uint16_t slice, uint32_t frames, int64_t overhead) {
  if (slice != 4) return 0.0;
  const std::vector<std::vector<float>> payloads = cycle_payloads(channels, slice);
  // Slices of 4 channels and a narrower last one, as the 1500-byte MTU cuts 64-frame blocks.
  std::vector<const float*> from;
  const float* tail_from = nullptr;
  size_t tail = 0;
  for (const std::vector<float>& p : payloads) {
    if (p.size() / kPacketFrames == 4) {
      from.push_back(p.data());
    } else {
      tail_from = p.data();
      tail = p.size() / kPacketFrames;
    }
  }
  const size_t full = from.size();
  return floor_ns(channels, frames, overhead, [&](float* dst) {
    if (full == 4 && tail == 2) {
      whole_rows<4, 2>(dst, channels, from.data(), tail_from);
      return;
    }
    for (uint32_t f = 0; f < kPacketFrames; ++f) {
      float* row = dst + size_t(f) * channels;
      for (size_t k = 0; k < full; ++k) std::memcpy(row + 4 * k, from[k] + f * 4, 4 * sizeof(float));
      if (tail != 0) std::memcpy(row + 4 * full, tail_from + f * tail, tail * sizeof(float));
    }
  });
}

void run_read(benchmark::State& state) {
  const auto channels = uint16_t(state.range(0));
  const auto frames = uint32_t(state.range(1));
  if (frames % kPacketFrames != 0 || size_t(channels) * frames > kel::driver::PlayoutRing::kSamples / 2) {
    state.SkipWithError("geometry does not fit the ring twice over");
    return;
  }
  StageboxInputPlayout p(channels, kPacketFrames, 1500);
  p.tuning().set_sample_rate(48000);
  p.tuning().set_box_margin_pair(kel::driver::MarginPair::for_mode(false));  // as the transport starts it
  BlockFeeder box(channels, p.slice_channels(), 100, ramp_sample);
  std::vector<float> out(size_t(channels) * frames);

  // IO start: a start request, silent priming until the setpoint is reached, the start alignment,
  // then steady cycles; afterwards the ring holds the setpoint before every read.
  p.arm_start_trace();
  p.read_frames(out.data(), frames, channels);
  for (int i = 0; i < 64; ++i) {
    box.send_frames(p, frames);
    p.read_frames(out.data(), frames, channels);
  }
  const auto& c = p.counters();
  const uint64_t trims0 = c.drift_trims.load(), rebases0 = c.underrun_rebases.load(),
                 skips0 = c.host_skipped_frames_playout.load(), busy0 = c.rx_busy_drops.load();
  const int64_t overhead = clock_overhead_ns();

  uint64_t reads = 0, short_reads = 0;
  int64_t read_ns = 0;
  float sink = 0.0f;
  t_allocations = 0;
  for (auto _ : state) {
    box.send_frames(p, frames);
    t_counting = true;
    const auto t0 = Clock::now();
    const size_t got = p.read_frames(out.data(), frames, channels);
    const auto t1 = Clock::now();
    t_counting = false;
    const int64_t ns = std::max<int64_t>(0, ns_between(t0, t1) - overhead);
    state.SetIterationTime(double(ns) * 1e-9);
    read_ns += ns;
    ++reads;
    if (got != frames) ++short_reads;
    sink += out[out.size() - 1];
  }
  benchmark::DoNotOptimize(sink);
  const uint64_t allocations = t_allocations;
  const double per_read = reads ? double(read_ns) / double(reads) : 0.0;
  const double copy = memcpy_ns(out.size() * sizeof(float), overhead).mean_ns;
  state.SetBytesProcessed(int64_t(reads * out.size() * sizeof(float)));
  state.counters["ns_per_read"] = benchmark::Counter(per_read);
  state.counters["memcpy_ns"] = benchmark::Counter(copy);
  state.counters["read_vs_memcpy"] = benchmark::Counter(copy > 0.0 ? per_read / copy : 0.0);
  state.counters["clock_overhead_ns"] = benchmark::Counter(double(overhead));
  state.counters["allocs_in_reads"] = benchmark::Counter(double(allocations));
  state.counters["short_reads"] = benchmark::Counter(double(short_reads));
  state.counters["trims"] = benchmark::Counter(double(c.drift_trims.load() - trims0));
  state.counters["rebases"] = benchmark::Counter(double(c.underrun_rebases.load() - rebases0));
  state.counters["skipped_frames"] = benchmark::Counter(double(c.host_skipped_frames_playout.load() - skips0));
  state.counters["rx_busy_drops"] = benchmark::Counter(double(c.rx_busy_drops.load() - busy0));
  if (allocations != 0) state.SkipWithError("read_frames allocated");
  if (short_reads != 0) state.SkipWithError("a read came back short: the feed did not keep the level");
}

// The default stagebox device's IO cycle, and a small and a wide one for scale.
BENCHMARK(run_read)
    ->Name("BM_PlayoutReadFrames")
    ->ArgNames({"ch", "frames"})
    ->Args({18, 256})
    ->Args({18, 64})
    ->Args({64, 256})
    ->UseManualTime();

// Pushes cycles into p as the receive thread would: prepare() (outside the timed section) makes the
// next cycle's datagrams, push() hands them to p; after each cycle the IO thread reads one cycle out.
template <typename Prepare, typename Push>
void time_push_cycles(benchmark::State& state, StageboxInputPlayout& p, Prepare prepare, Push push) {
  std::vector<float> out(18 * 256);
  p.arm_start_trace();
  p.read_frames(out.data(), 256, 18);
  for (int i = 0; i < 64; ++i) {
    prepare();
    push();
    p.read_frames(out.data(), 256, 18);
  }
  const uint64_t busy0 = p.counters().rx_busy_drops.load();
  const uint64_t rebases0 = p.counters().underrun_rebases.load();
  const int64_t overhead = clock_overhead_ns();
  int64_t push_ns = 0;
  uint64_t cycles = 0, short_reads = 0;
  CallTimes times;
  t_allocations = 0;
  for (auto _ : state) {
    prepare();
    t_counting = true;
    const auto t0 = Clock::now();
    push();
    const auto t1 = Clock::now();
    t_counting = false;
    const int64_t ns = std::max<int64_t>(0, ns_between(t0, t1) - overhead);
    state.SetIterationTime(double(ns) * 1e-9);
    push_ns += ns;
    times.add(ns);
    ++cycles;
    if (p.read_frames(out.data(), 256, 18) != 256) ++short_reads;
  }
  const uint64_t allocations = t_allocations;
  const double median_push = times.median();
  const double copy = memcpy_ns(out.size() * sizeof(float), overhead).median_ns;
  const double floor = rows_floor_ns(p.channels(), p.slice_channels(), 256, overhead);
  state.counters["ns_per_cycle_push"] = benchmark::Counter(cycles ? double(push_ns) / double(cycles) : 0.0);
  state.counters["median_ns_per_cycle_push"] = benchmark::Counter(median_push);
  state.counters["memcpy_median_ns"] = benchmark::Counter(copy);
  state.counters["push_vs_memcpy"] = benchmark::Counter(copy > 0.0 ? median_push / copy : 0.0);
  state.counters["rows_floor_median_ns"] = benchmark::Counter(floor);
  state.counters["floor_vs_memcpy"] = benchmark::Counter(copy > 0.0 ? floor / copy : 0.0);
  const double whole = whole_rows_floor_ns(p.channels(), p.slice_channels(), 256, overhead);
  state.counters["whole_rows_floor_median_ns"] = benchmark::Counter(whole);
  state.counters["whole_rows_floor_vs_memcpy"] = benchmark::Counter(copy > 0.0 ? whole / copy : 0.0);
  state.counters["allocs_in_pushes"] = benchmark::Counter(double(allocations));
  state.counters["rx_busy_drops"] = benchmark::Counter(double(p.counters().rx_busy_drops.load() - busy0));
  state.counters["rebases"] = benchmark::Counter(double(p.counters().underrun_rebases.load() - rebases0));
  if (allocations != 0) state.SkipWithError("a push allocated");
  if (short_reads != 0) state.SkipWithError("a read came back short: the datagrams did not keep the level");
}

// The box's side of one IO cycle (18 channels x 256 frames = 4 blocks of 5 slices): the receive
// thread's pushes of its 20 datagrams (block assembly and the ring write), timed the same way as the
// reads, against a memcpy of the cycle's bytes in the same run: push_vs_memcpy compares the median
// calls, so another process taking the core in the middle of a call does not count. floor_vs_memcpy
// is the same ratio for the bare row copies the push cannot do without (rows_floor_median_ns). batch 0 pushes
// the datagrams one by one; otherwise batch datagrams go per push, as the receive thread hands over
// each received batch.
void run_push_one_cycle(benchmark::State& state, size_t batch) {
  StageboxInputPlayout p(18, kPacketFrames, 1500);
  p.tuning().set_sample_rate(48000);
  BlockFeeder box(18, p.slice_channels(), 100, ramp_sample);
  time_push_cycles(
      state, p, [] {},
      [&] {
        if (batch == 0)
          box.send_frames(p, 256);
        else
          box.send_frames_batched(p, 256, batch);
      });
}

void BM_PlayoutPushOneCycle18ch256f(benchmark::State& state) { run_push_one_cycle(state, 0); }
BENCHMARK(BM_PlayoutPushOneCycle18ch256f)->UseManualTime();

// The same cycle handed over in the receive thread's batches (its recvmmsg batch size).
void BM_PlayoutPushOneCycle18ch256fBatched(benchmark::State& state) {
  run_push_one_cycle(state, StageboxReceiver::kBatch);
}
BENCHMARK(BM_PlayoutPushOneCycle18ch256fBatched)->UseManualTime();

// The box's datagrams of one IO cycle as wire bytes (header and frame-major samples), made once; only
// the sequence numbers are rewritten for each cycle, outside the timed section.
class WireCycle {
 public:
  WireCycle(uint16_t channels, uint16_t slice, uint32_t frames, uint32_t first_sequence)
      : blocks_(frames / kPacketFrames), sequence_(first_sequence) {
    for (uint32_t b = 0; b < blocks_; ++b)
      for (uint32_t first = 0; first < channels; first += slice) {
        const auto w = uint16_t(std::min<uint32_t>(slice, channels - first));
        std::vector<uint8_t> d(kel::driver::audio_datagram_length(w, kPacketFrames));
        kel::driver::AudioDatagramHeader h{};
        h.magic = kel::driver::kAudioMagicKel2;
        h.sample_rate = 48000;
        h.version = kel::driver::kAudioDatagramVersion;
        h.flags = kel::driver::FLAG_FRAME_MAJOR;
        h.channels = w;
        h.frames = kPacketFrames;
        h.first_channel = uint16_t(first);
        h.total_channels = channels;
        h.sender_mtu = 1500;
        kel::driver::write_audio_header(h, d.data());
        for (uint32_t f = 0; f < kPacketFrames; ++f)
          for (uint32_t k = 0; k < w; ++k) {
            const float v = ramp_sample(f, first + k);
            std::memcpy(d.data() + kel::driver::kAudioHeaderSize + 4 * (size_t(f) * w + k), &v, sizeof v);
          }
        block_of_.push_back(b);
        datagrams_.push_back(std::move(d));
      }
  }

  // Numbers the datagrams for the next cycle (not timed: the sender's work).
  void next_cycle() {
    for (size_t i = 0; i < datagrams_.size(); ++i) {
      const uint32_t sequence = sequence_ + block_of_[i];
      std::memcpy(datagrams_[i].data() + 4, &sequence, sizeof sequence);
    }
    sequence_ += blocks_;
  }

  // Decodes each datagram's header as the receive thread does and hands the cycle over, one by one
  // (batch 0) or batch datagrams per push.
  void receive(StageboxInputPlayout& p, size_t batch) {
    size_t n = 0;
    for (const std::vector<uint8_t>& d : datagrams_) {
      kel::driver::AudioDatagram audio;
      if (kel::driver::parse_audio_datagram(d.data(), d.size(), &audio) != kel::driver::AudioParseStatus::Ok) continue;
      kel::net::DecodedPacket& packet = packets_[n];
      kel::net::decode_packet(audio, packet);
      if (batch == 0) {
        p.push_packet(packet);
      } else if (++n == batch) {
        p.push_packets(packets_, n);
        n = 0;
      }
    }
    if (n != 0) p.push_packets(packets_, n);
  }

 private:
  uint32_t blocks_;
  uint32_t sequence_;
  std::vector<std::vector<uint8_t>> datagrams_;
  std::vector<uint32_t> block_of_;
  kel::net::DecodedPacket packets_[StageboxReceiver::kBatch];
};

// The same cycle from wire bytes: the timed section decodes each datagram's header into the record
// the receive thread hands over and pushes it (one by one for batch 0, else batch per push); making
// and numbering the test's datagrams happens outside it. Counters as for the cycle above.
void run_push_one_cycle_from_wire(benchmark::State& state, size_t batch) {
  StageboxInputPlayout p(18, kPacketFrames, 1500);
  p.tuning().set_sample_rate(48000);
  WireCycle box(18, p.slice_channels(), 256, 100);
  time_push_cycles(state, p, [&] { box.next_cycle(); }, [&] { box.receive(p, batch); });
}

void BM_PlayoutPushOneCycle18ch256fFromWire(benchmark::State& state) { run_push_one_cycle_from_wire(state, 0); }
BENCHMARK(BM_PlayoutPushOneCycle18ch256fFromWire)->UseManualTime();

void BM_PlayoutPushOneCycle18ch256fFromWireBatched(benchmark::State& state) {
  run_push_one_cycle_from_wire(state, StageboxReceiver::kBatch);
}
BENCHMARK(BM_PlayoutPushOneCycle18ch256fFromWireBatched)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
