// links: kel_bridge pkg:samplerate pkg:soxr pkg:speexdsp
// The bridge's drift resampler against the reference resamplers, in one run, at the bridge's load:
// 80 channels in blocks of 512 frames at 48 kHz, ratio 1.0001 (100 ppm of drift). Every entry
// reports its throughput in input frames per second (frames_per_s, one frame = 80 samples), the
// multiple of real time at 48 kHz (x_realtime_48k), and its SNR in dB for 1 kHz and 10 kHz sines
// (snr_1k_db, snr_10k_db): the output is compared with the ideal resampled sine of the source's
// amplitude, aligned in time by a least-squares fit of its phase, after skipping the first 8192
// output frames (every resampler's start-up transient and filter delay). The like-for-like
// comparison is ours vs libsamplerate SRC_LINEAR; SRC_SINC_BEST_QUALITY, soxr (HQ, one thread)
// and speexdsp (quality 5) are the high-quality references. Ours runs twice: as the bridge's
// transmit side calls it (process_delayed: the output positions at or after a block's last frame
// carried into the next call and interpolated there, one frame late, as libsamplerate does) and
// in the plain form (process: those positions extrapolated from the block's last two frames).
// allocs_in_loop counts the heap allocations of our resampler inside the timed loop (must be 0). Our
// entries also time themselves and SRC_LINEAR on the same blocks right after their loop, the same
// way (best of seven passes over the blocks): x_src_linear is how many times faster ours is.
#include <benchmark/benchmark.h>

#include "bench/bench_alloc_counter.h"

#include <samplerate.h>
#include <soxr.h>
#include <speex/speex_resampler.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "driver/bridge/drift_resampler.h"

using kel::bench::t_allocations;
using kel::bench::t_counting;

namespace {

constexpr uint32_t kChannels = 80;
constexpr uint32_t kFrames = 512;
constexpr double kRatio = 1.0001;
constexpr double kRate = 48000.0;
constexpr double kAmplitude = 0.5;
constexpr uint32_t kOutCapacity = 2 * kFrames + 64;  // output frames room per block
constexpr uint32_t kSnrBlocks = 200;                 // 102,400 input frames per SNR measurement
constexpr size_t kSkipFrames = 8192;
constexpr double kPi = 3.14159265358979323846;

// One streaming resampler behind a common call: takes frames interleaved frames, writes what it
// produces to out (capacity kOutCapacity frames) or its own buffer, points result at it and
// returns the frame count.
class Engine {
 public:
  virtual ~Engine() = default;
  virtual bool ok() const = 0;
  virtual uint32_t run(const float* in, uint32_t frames, float* out, const float** result) = 0;
};

// The bridge's transmit form: one frame late, every output interpolated.
class OurEngine : public Engine {
 public:
  OurEngine() : rs_(kChannels) {}
  bool ok() const override { return true; }
  uint32_t run(const float* in, uint32_t frames, float*, const float** result) override {
    *result = rs_.process_delayed(in, frames, kRatio);
    return rs_.out_frames();
  }

 private:
  kel::driver::DriftResampler rs_;
};

// The plain form: no delay, the positions after a block's last frame extrapolated.
class OurExtrapolatingEngine : public Engine {
 public:
  OurExtrapolatingEngine() : rs_(kChannels) {}
  bool ok() const override { return true; }
  uint32_t run(const float* in, uint32_t frames, float*, const float** result) override {
    *result = rs_.process(in, frames, kRatio);
    return rs_.out_frames();
  }

 private:
  kel::driver::DriftResampler rs_;
};

class SrcEngine : public Engine {
 public:
  explicit SrcEngine(int type) {
    int err = 0;
    state_ = src_new(type, int(kChannels), &err);
  }
  ~SrcEngine() override {
    if (state_) src_delete(state_);
  }
  bool ok() const override { return state_ != nullptr; }
  uint32_t run(const float* in, uint32_t frames, float* out, const float** result) override {
    *result = out;
    uint32_t produced = 0;
    while (frames > 0 && produced < kOutCapacity) {
      SRC_DATA d{};
      d.data_in = in;
      d.input_frames = long(frames);
      d.data_out = out + size_t(produced) * kChannels;
      d.output_frames = long(kOutCapacity - produced);
      d.src_ratio = kRatio;
      d.end_of_input = 0;
      if (src_process(state_, &d) != 0) break;
      produced += uint32_t(d.output_frames_gen);
      in += size_t(d.input_frames_used) * kChannels;
      frames -= uint32_t(d.input_frames_used);
      if (d.input_frames_used == 0 && d.output_frames_gen == 0) break;
    }
    return produced;
  }

 private:
  SRC_STATE* state_ = nullptr;
};

class SoxrEngine : public Engine {
 public:
  SoxrEngine() {
    soxr_error_t err = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
    const soxr_runtime_spec_t rt = soxr_runtime_spec(1);
    soxr_ = soxr_create(kRate, kRate * kRatio, kChannels, &err, &io, &q, &rt);
    if (err) soxr_ = nullptr;
  }
  ~SoxrEngine() override {
    if (soxr_) soxr_delete(soxr_);
  }
  bool ok() const override { return soxr_ != nullptr; }
  uint32_t run(const float* in, uint32_t frames, float* out, const float** result) override {
    *result = out;
    size_t idone = 0;
    size_t odone = 0;
    if (soxr_process(soxr_, in, frames, &idone, out, kOutCapacity, &odone) != nullptr) return 0;
    return uint32_t(odone);
  }

 private:
  soxr_t soxr_ = nullptr;
};

class SpeexEngine : public Engine {
 public:
  SpeexEngine() {
    int err = 0;
    // Ratio in/out = 10000/10001; the integer rates only set the filter's cut-off.
    st_ = speex_resampler_init_frac(kChannels, 10000, 10001, 48000, 48005, 5, &err);
    if (err != RESAMPLER_ERR_SUCCESS && st_) {
      speex_resampler_destroy(st_);
      st_ = nullptr;
    }
  }
  ~SpeexEngine() override {
    if (st_) speex_resampler_destroy(st_);
  }
  bool ok() const override { return st_ != nullptr; }
  uint32_t run(const float* in, uint32_t frames, float* out, const float** result) override {
    *result = out;
    uint32_t produced = 0;
    while (frames > 0 && produced < kOutCapacity) {
      spx_uint32_t in_len = frames;
      spx_uint32_t out_len = kOutCapacity - produced;
      speex_resampler_process_interleaved_float(st_, in, &in_len, out + size_t(produced) * kChannels, &out_len);
      produced += out_len;
      in += size_t(in_len) * kChannels;
      frames -= in_len;
      if (in_len == 0 && out_len == 0) break;
    }
    return produced;
  }

 private:
  SpeexResamplerState* st_ = nullptr;
};

// Input blocks of a sine at hz in every channel, starting at frame first.
void fill_sine(std::vector<float>& block, double hz, uint64_t first) {
  for (uint32_t f = 0; f < kFrames; ++f) {
    const float v = float(kAmplitude * std::sin(2.0 * kPi * hz * double(first + f) / kRate));
    std::fill(block.begin() + size_t(f) * kChannels, block.begin() + size_t(f + 1) * kChannels, v);
  }
}

// SNR in dB of channel 0 of a stream resampled from a sine at hz: the reference is the ideal
// resampled sine of the source's amplitude, its phase fitted by least squares.
template <typename MakeEngine>
double measure_snr(MakeEngine make, double hz) {
  std::unique_ptr<Engine> engine = make();
  if (!engine->ok()) return 0.0;
  std::vector<float> block(size_t(kFrames) * kChannels);
  std::vector<float> out(size_t(kOutCapacity) * kChannels);
  std::vector<double> y;
  for (uint32_t b = 0; b < kSnrBlocks; ++b) {
    fill_sine(block, hz, uint64_t(b) * kFrames);
    const float* o = nullptr;
    const uint32_t n = engine->run(block.data(), kFrames, out.data(), &o);
    for (uint32_t k = 0; k < n; ++k) y.push_back(o[size_t(k) * kChannels]);
  }
  if (y.size() <= kSkipFrames + 1024) return 0.0;
  const double w = 2.0 * kPi * hz / (kRate * kRatio);  // per output frame
  double ss = 0, cc = 0, sc = 0, ys = 0, yc = 0;
  for (size_t k = kSkipFrames; k < y.size(); ++k) {
    const double s = std::sin(w * double(k));
    const double c = std::cos(w * double(k));
    ss += s * s;
    cc += c * c;
    sc += s * c;
    ys += y[k] * s;
    yc += y[k] * c;
  }
  const double det = ss * cc - sc * sc;
  const double a = (ys * cc - yc * sc) / det;
  const double b = (yc * ss - ys * sc) / det;
  const double phase = std::atan2(b, a);
  double signal = 0, noise = 0;
  for (size_t k = kSkipFrames; k < y.size(); ++k) {
    const double ref = kAmplitude * std::sin(w * double(k) + phase);
    signal += ref * ref;
    noise += (y[k] - ref) * (y[k] - ref);
  }
  return noise > 0 ? 10.0 * std::log10(signal / noise) : 300.0;
}

// Input frames per second of engine over the blocks, the best of several timed batches.
double batch_frames_per_s(Engine& engine, const std::vector<std::vector<float>>& blocks, std::vector<float>& out) {
  double best = 0.0;
  for (int trial = 0; trial < 7; ++trial) {
    const auto t0 = std::chrono::steady_clock::now();
    for (const std::vector<float>& block : blocks) {
      const float* o = nullptr;
      engine.run(block.data(), kFrames, out.data(), &o);
      benchmark::DoNotOptimize(o);
      benchmark::ClobberMemory();
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (s > 0.0) best = std::max(best, double(blocks.size()) * kFrames / s);
  }
  return best;
}

template <typename MakeEngine>
void run_engine(benchmark::State& state, MakeEngine make, bool count_allocations) {
  std::unique_ptr<Engine> engine = make();
  if (!engine->ok()) {
    state.SkipWithError("the resampler could not be created");
    return;
  }
  constexpr uint32_t kBlocks = 94;  // about one second of distinct input
  std::vector<std::vector<float>> blocks(kBlocks, std::vector<float>(size_t(kFrames) * kChannels));
  for (uint32_t b = 0; b < kBlocks; ++b) fill_sine(blocks[b], 1000.0, uint64_t(b) * kFrames);
  std::vector<float> out(size_t(kOutCapacity) * kChannels);
  uint64_t frames_in = 0;
  uint64_t frames_out = 0;
  uint32_t b = 0;
  t_allocations = 0;
  t_counting = count_allocations;
  for (auto _ : state) {
    const float* o = nullptr;
    frames_out += engine->run(blocks[b].data(), kFrames, out.data(), &o);
    benchmark::DoNotOptimize(o);
    benchmark::ClobberMemory();
    frames_in += kFrames;
    if (++b == kBlocks) b = 0;
  }
  t_counting = false;
  const uint64_t allocations = t_allocations;
  state.SetItemsProcessed(int64_t(frames_in));
  state.counters["frames_per_s"] = benchmark::Counter(double(frames_in), benchmark::Counter::kIsRate);
  state.counters["x_realtime_48k"] = benchmark::Counter(double(frames_in) / kRate, benchmark::Counter::kIsRate);
  state.counters["out_per_in"] = benchmark::Counter(frames_in ? double(frames_out) / double(frames_in) : 0.0);
  state.counters["snr_1k_db"] = benchmark::Counter(measure_snr(make, 1000.0));
  state.counters["snr_10k_db"] = benchmark::Counter(measure_snr(make, 10000.0));
  if (count_allocations) {
    // Ours against libsamplerate's linear converter, both timed now and the same way.
    SrcEngine linear(SRC_LINEAR);
    std::unique_ptr<Engine> again = make();
    if (linear.ok()) {
      const double ours = batch_frames_per_s(*again, blocks, out);
      const double reference = batch_frames_per_s(linear, blocks, out);
      state.counters["same_run_frames_per_s"] = benchmark::Counter(ours);
      state.counters["src_linear_frames_per_s"] = benchmark::Counter(reference);
      state.counters["x_src_linear"] = benchmark::Counter(reference > 0.0 ? ours / reference : 0.0);
    }
    state.counters["allocs_in_loop"] = benchmark::Counter(double(allocations));
    if (allocations != 0) state.SkipWithError("the drift resampler allocated in the timed loop");
  }
}

void BM_Ours_DriftResampler(benchmark::State& state) {
  run_engine(state, [] { return std::unique_ptr<Engine>(new OurEngine()); }, true);
}
BENCHMARK(BM_Ours_DriftResampler);

void BM_Ours_DriftResamplerExtrapolating(benchmark::State& state) {
  run_engine(state, [] { return std::unique_ptr<Engine>(new OurExtrapolatingEngine()); }, true);
}
BENCHMARK(BM_Ours_DriftResamplerExtrapolating);

void BM_Ref_LibsamplerateLinear(benchmark::State& state) {
  run_engine(state, [] { return std::unique_ptr<Engine>(new SrcEngine(SRC_LINEAR)); }, false);
}
BENCHMARK(BM_Ref_LibsamplerateLinear);

void BM_Ref_LibsamplerateSincBest(benchmark::State& state) {
  run_engine(state, [] { return std::unique_ptr<Engine>(new SrcEngine(SRC_SINC_BEST_QUALITY)); }, false);
}
BENCHMARK(BM_Ref_LibsamplerateSincBest);

void BM_Ref_SoxrHq(benchmark::State& state) {
  run_engine(state, [] { return std::unique_ptr<Engine>(new SoxrEngine()); }, false);
}
BENCHMARK(BM_Ref_SoxrHq);

void BM_Ref_SpeexQuality5(benchmark::State& state) {
  run_engine(state, [] { return std::unique_ptr<Engine>(new SpeexEngine()); }, false);
}
BENCHMARK(BM_Ref_SpeexQuality5);

}  // namespace

BENCHMARK_MAIN();
