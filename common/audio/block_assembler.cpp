#include "common/audio/block_assembler.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "common/audio/sample_transpose.h"
#include "common/audio/sample_transpose_kernels.h"
#include "common/audio/vector_clones.h"

namespace kel::driver {

static_assert(std::endian::native == std::endian::little, "slice payloads are copied as little-endian f32");

namespace {

bool slice_bit(const std::array<uint64_t, 4>& mask, size_t slice) { return (mask[slice / 64] >> (slice % 64)) & 1u; }

using transpose_kernels::InRangeWatch;
using transpose_kernels::Unwatched;

// Copies a piece of W floats from src to dst, the watch seeing every word: unwatched one move,
// watched in 4-word vectors (single words for a width under 4).
template <size_t W, class Watch>
[[gnu::always_inline]] inline void copy_piece(float* dst, const unsigned char* src, Watch& watch) {
  if constexpr (!Watch::kWatches) {
    std::memcpy(dst, src, W * sizeof(float));
  } else if constexpr (W % 4 == 0) {
    auto* out = reinterpret_cast<uint8_t*>(dst);
    for (size_t k = 0; k < W / 4; ++k)
      transpose_kernels::store4(out + 16 * k, transpose_kernels::load4(src + 16 * k, watch));
  } else {
    for (size_t k = 0; k < W; ++k)
      transpose_kernels::copy_word(reinterpret_cast<uint8_t*>(dst + k), src + 4 * k, watch);
  }
}

// A piece of n floats, the watch seeing every word.
template <class Watch>
[[gnu::always_inline]] inline void copy_piece_n(float* dst, const unsigned char* src, size_t n, Watch& watch) {
  if constexpr (!Watch::kWatches) {
    std::memcpy(dst, src, n * sizeof(float));
  } else {
    for (size_t k = 0; k < n; ++k)
      transpose_kernels::copy_word(reinterpret_cast<uint8_t*>(dst + k), src + 4 * k, watch);
  }
}

// Copies rows rows of W floats, src_stride bytes apart in src, to rows dst_stride floats apart in dst;
// a width known at compile time turns each row into a few register moves.
template <size_t W, class Watch>
void copy_rows_fixed(float* dst, size_t dst_stride, const unsigned char* src, size_t src_stride, size_t rows,
                     Watch& outer) {
  Watch watch = outer;  // in registers while the loop runs
#pragma GCC unroll 8
  for (size_t r = 0; r < rows; ++r) copy_piece<W>(dst + r * dst_stride, src + r * src_stride, watch);
  outer = watch;
}

// The same for rows of width floats.
template <class Watch>
void copy_rows_as(float* dst, size_t dst_stride, const unsigned char* src, size_t src_stride, size_t width,
                  size_t rows, Watch& watch) {
  switch (width) {
    case 1: return copy_rows_fixed<1>(dst, dst_stride, src, src_stride, rows, watch);
    case 2: return copy_rows_fixed<2>(dst, dst_stride, src, src_stride, rows, watch);
    case 4: return copy_rows_fixed<4>(dst, dst_stride, src, src_stride, rows, watch);
    case 8: return copy_rows_fixed<8>(dst, dst_stride, src, src_stride, rows, watch);
    case 16: return copy_rows_fixed<16>(dst, dst_stride, src, src_stride, rows, watch);
    case 32: return copy_rows_fixed<32>(dst, dst_stride, src, src_stride, rows, watch);
    default:
      for (size_t r = 0; r < rows; ++r) copy_piece_n(dst + r * dst_stride, src + r * src_stride, width, watch);
  }
}

void copy_rows(float* dst, size_t dst_stride, const unsigned char* src, size_t src_stride, size_t width,
               size_t rows) {
  Unwatched none;
  copy_rows_as(dst, dst_stride, src, src_stride, width, rows, none);
}

// copy_rows that tells whether every sample it copied is in range (see InRangeWatch).
bool copy_rows_in_range(float* dst, size_t dst_stride, const unsigned char* src, size_t src_stride, size_t width,
                        size_t rows) {
  InRangeWatch watch;
  copy_rows_as(dst, dst_stride, src, src_stride, width, rows, watch);
  return watch.in_range();
}

// Copies n floats (1 to 31) with at most two fixed-size moves that may overlap; the branch goes the
// same way for every row of a block.
template <class Watch>
[[gnu::always_inline]] inline void copy_short_row(float* dst, const unsigned char* src, size_t n, Watch& watch) {
  if constexpr (Watch::kWatches) return copy_piece_n(dst, src, n, watch);
  const auto pair = [&](size_t k) {
    std::memcpy(dst, src, k * sizeof(float));
    std::memcpy(dst + n - k, src + (n - k) * sizeof(float), k * sizeof(float));
  };
  if (n >= 16) pair(16);
  else if (n >= 8) pair(8);
  else if (n >= 4) pair(4);
  else if (n >= 2) pair(2);
  else std::memcpy(dst, src, sizeof(float));
}

// Writes a run of count slices of W channels lying side by side from the first column of block (slice
// k's frame-major payload at sources[k]) and, when tail is not 0, a narrower last slice of tail
// channels right after them, frame by frame: each frame's row is written across every slice of the run
// before the next frame's.
template <size_t W, class Watch>
[[gnu::always_inline]] inline void copy_whole_rows_fixed(float* block, size_t total, size_t frames,
                                                        const unsigned char* const* sources, size_t count,
                                                        const unsigned char* tail_source, size_t tail,
                                                        Watch& watch) {
  for (size_t f = 0; f < frames; ++f) {
    float* row = block + f * total;
    const size_t at = f * W * sizeof(float);
    for (size_t k = 0; k < count; ++k) copy_piece<W>(row + k * W, sources[k] + at, watch);
    if (tail != 0) copy_short_row(row + count * W, tail_source + f * tail * sizeof(float), tail, watch);
  }
}

// The same for count slices of 4 channels side by side from column 0, two slices' pieces of a row
// joined into one 8-word store (tail_column is the narrower last slice's column).
template <class Watch>
[[gnu::always_inline]] inline void copy_whole_rows_paired4(float* block, size_t total, size_t frames,
                                                          const unsigned char* const* sources, size_t count,
                                                          const unsigned char* tail_source, size_t tail_column,
                                                          size_t tail, Watch& watch) {
  using transpose_kernels::Words8;
  for (size_t f = 0; f < frames; ++f) {
    float* row = block + f * total;
    auto* out = reinterpret_cast<uint8_t*>(row);
    const size_t at = f * 4 * sizeof(float);
    size_t k = 0;
    for (; k + 2 <= count; k += 2) {
      Words8 pair;
      transpose_kernels::join(pair, transpose_kernels::load4(sources[k] + at), transpose_kernels::load4(sources[k + 1] + at));
      watch.see(pair);
      transpose_kernels::store8(out + k * 16, pair);
    }
    if (k < count) transpose_kernels::store4(out + k * 16, transpose_kernels::load4(sources[k] + at, watch));
    if (tail != 0) copy_short_row(row + tail_column, tail_source + f * tail * sizeof(float), tail, watch);
  }
}

// The same for N slices of 4 channels side by side from the first column of block and, when T is not 0,
// a last slice of T channels after them: every row one fixed run of moves.
template <size_t N, size_t T, class Watch>
void copy_whole_rows_side4(float* block, size_t total, size_t frames, const unsigned char* const* sources,
                           const unsigned char* tail_source, Watch& outer) {
  Watch watch = outer;  // in registers while the loop runs
  std::array<const unsigned char*, N> from;
  for (size_t k = 0; k < N; ++k) from[k] = sources[k];
  for (size_t f = 0; f < frames; ++f) {
    float* row = block + f * total;
#pragma GCC unroll 8
    for (size_t k = 0; k < N; ++k) copy_piece<4>(row + 4 * k, from[k] + f * 16, watch);
    if constexpr (T != 0) copy_piece<T>(row + 4 * N, tail_source + f * T * sizeof(float), watch);
  }
  outer = watch;
}

template <class Watch>
using SideRowsFn = void (*)(float*, size_t, size_t, const unsigned char* const*, const unsigned char*, Watch&);

template <size_t N, class Watch>
constexpr SideRowsFn<Watch> side4_for_tail(size_t tail) {
  switch (tail) {
    case 1: return copy_whole_rows_side4<N, 1, Watch>;
    case 2: return copy_whole_rows_side4<N, 2, Watch>;
    case 3: return copy_whole_rows_side4<N, 3, Watch>;
    default: return copy_whole_rows_side4<N, 0, Watch>;
  }
}

// The kernel for count (0 to 8) slices of 4 channels side by side and a last one of tail (0 to 3)
// channels.
template <class Watch>
SideRowsFn<Watch> side4_kernel(size_t count, size_t tail) {
  switch (count) {
    case 0: return side4_for_tail<0, Watch>(tail);
    case 1: return side4_for_tail<1, Watch>(tail);
    case 2: return side4_for_tail<2, Watch>(tail);
    case 3: return side4_for_tail<3, Watch>(tail);
    case 4: return side4_for_tail<4, Watch>(tail);
    case 5: return side4_for_tail<5, Watch>(tail);
    case 6: return side4_for_tail<6, Watch>(tail);
    case 7: return side4_for_tail<7, Watch>(tail);
    default: return side4_for_tail<8, Watch>(tail);
  }
}

// Writes one run of held slices: count slices of width channels side by side from first_column on and,
// when tail is not 0, the narrower last slice of tail channels right after them (alone when count is
// 0).
template <class Watch>
[[gnu::always_inline]] inline void copy_run_rows_as(float* block, size_t total, size_t frames, size_t width,
                                                   const unsigned char* const* sources, size_t first_column,
                                                   size_t count, const unsigned char* tail_source, size_t tail,
                                                   Watch& watch) {
  float* first = block + first_column;
  if (width == 4) {
    // Joined stores only where every row puts them at the same place relative to 32-byte steps: rows a
    // multiple of 32 bytes long and a run that starts a whole number of such steps into the row.
    if (count >= 2 && total % 8 == 0 && first_column % 8 == 0)
      return copy_whole_rows_paired4(first, total, frames, sources, count, tail_source, count * 4, tail, watch);
    for (; count > 8; count -= 8, sources += 8, first += 32)
      side4_kernel<Watch>(8, 0)(first, total, frames, sources, nullptr, watch);
    return side4_kernel<Watch>(count, tail)(first, total, frames, sources, tail_source, watch);
  }
  if (count + (tail != 0 ? 1 : 0) == 1) {
    // One slice: its rows alone.
    if (count == 1) return copy_rows_as(first, total, sources[0], width * sizeof(float), width, frames, watch);
    return copy_rows_as(first, total, tail_source, tail * sizeof(float), tail, frames, watch);
  }
  switch (width) {
    case 1: return copy_whole_rows_fixed<1>(first, total, frames, sources, count, tail_source, tail, watch);
    case 2: return copy_whole_rows_fixed<2>(first, total, frames, sources, count, tail_source, tail, watch);
    case 8: return copy_whole_rows_fixed<8>(first, total, frames, sources, count, tail_source, tail, watch);
    case 16: return copy_whole_rows_fixed<16>(first, total, frames, sources, count, tail_source, tail, watch);
    case 32: return copy_whole_rows_fixed<32>(first, total, frames, sources, count, tail_source, tail, watch);
    default:
      for (size_t k = 0; k < count; ++k)
        copy_rows_as(first + k * width, total, sources[k], width * sizeof(float), width, frames, watch);
      if (tail != 0) copy_rows_as(first + count * width, total, tail_source, tail * sizeof(float), tail, frames, watch);
  }
}

KEL_VECTOR_CLONES void copy_run_rows(float* block, size_t total, size_t frames, size_t width,
                                     const unsigned char* const* sources, size_t first_column, size_t count,
                                     const unsigned char* tail_source, size_t tail) {
  Unwatched none;
  copy_run_rows_as(block, total, frames, width, sources, first_column, count, tail_source, tail, none);
}

// copy_run_rows that tells whether every sample it copied is in range (see InRangeWatch).
KEL_VECTOR_CLONES bool copy_run_rows_in_range(float* block, size_t total, size_t frames, size_t width,
                                              const unsigned char* const* sources, size_t first_column, size_t count,
                                              const unsigned char* tail_source, size_t tail) {
  InRangeWatch watch;
  copy_run_rows_as(block, total, frames, width, sources, first_column, count, tail_source, tail, watch);
  return watch.in_range();
}

// Writes two channel-major slices of 4 channels (payloads a and b, plane bytes per channel) to 8
// columns side by side at out (rows row bytes apart): four frames at a time, each frame's 8 samples
// gathered from both slices into one 32-byte store.
template <class Watch>
[[gnu::always_inline]] inline void transpose_pair4(uint8_t* out, size_t row, const unsigned char* a,
                                                   const unsigned char* b, size_t plane, size_t frames, Watch& watch) {
  using transpose_kernels::Words8;
  using transpose_kernels::join;
  using transpose_kernels::load4;
  using transpose_kernels::store8;
  size_t f = 0;
  for (; f + 4 <= frames; f += 4, a += 16, b += 16, out += 4 * row) {
    Words8 r0, r1, r2, r3;
    join(r0, load4(a), load4(b));
    join(r1, load4(a + plane), load4(b + plane));
    join(r2, load4(a + 2 * plane), load4(b + 2 * plane));
    join(r3, load4(a + 3 * plane), load4(b + 3 * plane));
    watch.see(r0);
    watch.see(r1);
    watch.see(r2);
    watch.see(r3);
    transpose_kernels::transpose_halves(r0, r1, r2, r3);
    store8(out, r0);
    store8(out + row, r1);
    store8(out + 2 * row, r2);
    store8(out + 3 * row, r3);
  }
  for (; f < frames; ++f, a += 4, b += 4, out += row)
    for (size_t j = 0; j < 4; ++j) {
      transpose_kernels::copy_word(out + 4 * j, a + j * plane, watch);
      transpose_kernels::copy_word(out + 16 + 4 * j, b + j * plane, watch);
    }
}

// Writes a run of count channel-major slices of 4 channels side by side from first_column on (a
// multiple of 4, in rows a multiple of 8 samples long): two slices at a time as whole 32-byte pieces of
// each row, starting at a multiple of 8 columns so that every such piece lies the same way in its
// row; a slice before that and an odd last one alone.
template <class Watch>
[[gnu::always_inline]] inline void copy_planar_run_as(float* block, size_t total, size_t frames,
                                                     const unsigned char* const* sources, size_t first_column,
                                                     size_t count, Watch& outer) {
  Watch watch = outer;  // in registers while the loops run
  auto* out = reinterpret_cast<uint8_t*>(block + first_column);
  const size_t row = total * sizeof(float);
  const size_t plane = frames * sizeof(float);
  size_t k = 0;
  if (first_column % 8 != 0 && count != 0) {
    transpose_kernels::transpose<false>(sources[0], plane, out, row, 4, frames, watch);
    k = 1;
  }
  for (; k + 2 <= count; k += 2) transpose_pair4(out + 16 * k, row, sources[k], sources[k + 1], plane, frames, watch);
  if (k < count) transpose_kernels::transpose<false>(sources[k], plane, out + 16 * k, row, 4, frames, watch);
  outer = watch;
}

KEL_VECTOR_CLONES void copy_planar_run(float* block, size_t total, size_t frames, const unsigned char* const* sources,
                                       size_t first_column, size_t count) {
  Unwatched none;
  copy_planar_run_as(block, total, frames, sources, first_column, count, none);
}

// copy_planar_run that tells whether every sample it copied is in range (see InRangeWatch).
KEL_VECTOR_CLONES bool copy_planar_run_in_range(float* block, size_t total, size_t frames,
                                                const unsigned char* const* sources, size_t first_column,
                                                size_t count) {
  InRangeWatch watch;
  copy_planar_run_as(block, total, frames, sources, first_column, count, watch);
  return watch.in_range();
}

}  // namespace

BlockAssembler::BlockAssembler(size_t max_block_samples)
    : capacity_(max_block_samples),
      blocks_{std::unique_ptr<float[]>(new float[max_block_samples ? max_block_samples : 1]()),
              std::unique_ptr<float[]>(new float[max_block_samples ? max_block_samples : 1]())} {}

bool BlockAssembler::configure(const BlockGeometry& g) {
  if (g.total_channels == 0 || g.slice_channels == 0 || g.frames == 0) return false;
  const size_t slices = (size_t(g.total_channels) + g.slice_channels - 1) / g.slice_channels;
  if (slices > kMaxSlices) return false;
  const size_t samples = size_t(g.frames) * g.total_channels;
  if (samples > capacity_) return false;
  geometry_ = g;
  slices_per_block_ = uint16_t(slices);
  all_slices_ = {};
  for (size_t i = 0; i < slices; ++i) all_slices_[i / 64] |= uint64_t(1) << (i % 64);
  slice_is_power_of_two_ = std::has_single_bit(g.slice_channels);
  slice_shift_ = uint8_t(std::countr_zero(g.slice_channels));
  std::fill_n(blocks_[0].get(), samples, 0.0f);
  std::fill_n(blocks_[1].get(), samples, 0.0f);
  collecting_ = 0;
  target_ = nullptr;
  sequence_ = 0;
  timestamp_ = 0;
  flags_ = 0;
  last_taken_sequence_ = 0;
  pending_ = false;
  pending_result_ = {};
  present_ = {};
  present_count_ = 0;
  frame_major_present_ = {};
  channel_major_present_ = {};
  taken_mask_ = {};
  held_mask_ = {};
  held_planar_ = {};
  hold_planar_ = g.slice_channels == 4 && g.total_channels % 8 == 0;
  return true;
}

void BlockAssembler::clear_collection() {
  present_ = {};
  present_count_ = 0;
  frame_major_present_ = {};
  channel_major_present_ = {};
  held_mask_ = {};
  held_planar_ = {};
  timestamp_ = 0;
  flags_ = 0;
  target_ = nullptr;
}

void BlockAssembler::release_payloads() {
  holding_ = false;
  if (any_held()) write_held(target_ ? target_ : blocks_[collecting_].get());
}

void BlockAssembler::write_held(float* block) {
  const size_t total = geometry_.total_channels;
  const size_t width = geometry_.slice_channels;
  // The held slices in column order, the narrower last one apart.
  const unsigned char* sources[kMaxSlices];
  uint16_t columns[kMaxSlices];
  size_t count = 0;
  const unsigned char* tail_source = nullptr;
  size_t tail_column = 0, tail = 0;
  std::array<uint64_t, 4> frame_major;
  for (size_t word = 0; word < frame_major.size(); ++word) frame_major[word] = held_mask_[word] & ~held_planar_[word];
  for_each_slice(frame_major, [&](size_t i) {
    const size_t column = i * width;
    if (total - column < width) {
      tail_source = held_[i];
      tail_column = column;
      tail = total - column;
    } else {
      sources[count] = held_[i];
      columns[count] = uint16_t(column);
      ++count;
    }
  });
  // Each run of slices side by side in one pass; the narrower last slice goes with the run it ends.
  for (size_t k = 0; k < count;) {
    size_t end = k + 1;
    while (end < count && columns[end] == columns[end - 1] + width) ++end;
    const bool ends_with_tail = tail != 0 && end == count && tail_column == columns[end - 1] + width;
    write_run(block, sources + k, columns[k], end - k, ends_with_tail ? tail_source : nullptr,
              ends_with_tail ? tail : 0);
    if (ends_with_tail) tail = 0;
    k = end;
  }
  if (tail != 0) write_run(block, sources, tail_column, 0, tail_source, tail);
  // Held channel-major slices, unless a frame-major one made the block its own.
  if ((flags_ & kFlagFrameMajor) == 0 && any_slice(held_planar_))
    write_planar_held(block);
  held_mask_ = {};
  held_planar_ = {};
}

void BlockAssembler::write_planar_held(float* block) {
  const size_t total = geometry_.total_channels;
  const size_t frames = geometry_.frames;
  const unsigned char* sources[kMaxSlices];
  uint16_t columns[kMaxSlices];
  size_t count = 0;
  for_each_slice(held_planar_, [&](size_t i) {
    sources[count] = held_[i];
    columns[count] = uint16_t(i * 4);
    ++count;
  });
  for (size_t k = 0; k < count;) {
    size_t end = k + 1;
    while (end < count && columns[end] == columns[end - 1] + 4) ++end;
    if (!guard_) {
      copy_planar_run(block, total, frames, sources + k, columns[k], end - k);
    } else if (!copy_planar_run_in_range(block, total, frames, sources + k, columns[k], end - k)) {
      guard_columns(block, columns[k], (end - k) * 4);
    }
    k = end;
  }
}

void BlockAssembler::write_run(float* block, const unsigned char* const* sources, size_t first_column, size_t count,
                               const unsigned char* tail_source, size_t tail) {
  const size_t total = geometry_.total_channels;
  const size_t width = geometry_.slice_channels;
  const size_t frames = geometry_.frames;
  if (!guard_) return copy_run_rows(block, total, frames, width, sources, first_column, count, tail_source, tail);
  if (!copy_run_rows_in_range(block, total, frames, width, sources, first_column, count, tail_source, tail))
    guard_columns(block, first_column, count * width + tail);
}

void BlockAssembler::copy_guarded(float* block, const AudioSlice& s) {
  const size_t total = geometry_.total_channels;
  const size_t frames = geometry_.frames;
  const auto* samples = static_cast<const unsigned char*>(s.payload);
  const bool in_range =
      (s.flags & kFlagFrameMajor)
          ? copy_rows_in_range(block + s.first_channel, total, samples, s.channels * sizeof(float), s.channels, frames)
          : transpose_samples_in_range(samples, frames, block + s.first_channel, total, s.channels, frames);
  if (!in_range) guard_columns(block, s.first_channel, s.channels);
}

void BlockAssembler::guard_columns(float* block, size_t first_column, size_t width) {
  const size_t total = geometry_.total_channels;
  for (size_t f = 0; f < geometry_.frames; ++f) {
    const GuardedSamples changed = guard_network_samples(block + f * total + first_column, width);
    guarded_.non_finite += changed.non_finite;
    guarded_.limited += changed.limited;
  }
}

void BlockAssembler::detach_target() {
  if (target_ == nullptr) return;
  std::memcpy(blocks_[collecting_].get(), target_, block_samples() * sizeof(float));
  target_ = nullptr;
}

void BlockAssembler::restart_at(uint32_t sequence) {
  sequence_ = sequence;
  pending_ = false;
  clear_collection();
}

inline size_t BlockAssembler::slice_of(uint16_t first_channel, bool* on_grid) const {
  if (slice_is_power_of_two_) {
    *on_grid = (first_channel & (geometry_.slice_channels - 1u)) == 0;
    return size_t(first_channel) >> slice_shift_;
  }
  const size_t index = first_channel / geometry_.slice_channels;
  *on_grid = index * geometry_.slice_channels == first_channel;
  return index;
}

bool BlockAssembler::taken_slice_present(size_t slice) const {
  if (slice >= kMaxSlices) return false;
  return slice_bit(taken_mask_, slice);
}

BlockPushResult BlockAssembler::push_slice(const AudioSlice& s) {
  const size_t need = size_t(s.channels) * s.frames * sizeof(float);
  if (s.payload == nullptr || s.payload_bytes < need) {
    BlockPushResult r;
    r.sequence = s.sequence;
    return r;
  }
  if (s.total_channels != 0) return push_bytes(s);
  AudioSlice whole = s;
  whole.total_channels = s.channels;
  return push_bytes(whole);
}

BlockPushResult BlockAssembler::push_bytes(const AudioSlice& s) {
  const uint32_t sequence = s.sequence;
  BlockPushResult stored;
  stored.sequence = sequence;
  if (s.frames == 0 || s.channels == 0 || s.payload == nullptr) return stored;

  // A configured geometry has no zero field, so a slice that matches it has none either.
  const BlockGeometry& g = geometry_;
  const uint16_t first_channel = s.first_channel;
  bool on_grid = false;
  size_t slice = 0;
  const bool fits = slices_per_block_ != 0 && s.frames == g.frames && s.total_channels == g.total_channels &&
                    first_channel < g.total_channels &&
                    s.channels == std::min<unsigned>(g.total_channels - first_channel, g.slice_channels);
  if (fits) slice = slice_of(first_channel, &on_grid);
  if (!fits || !on_grid) {
    BlockPushResult r;
    r.kind = BlockPushKind::GeometryMismatch;
    r.sequence = sequence;
    return r;
  }

  bool flushed = false;
  BlockPushResult flush;
  const bool empty = present_count() == 0;
  bool compare = true;
  if (sequence_ != 0 && sequence < sequence_) {
    if (sequence_ - sequence <= kLateWindow) return stored;
    restart_at(sequence);
    compare = false;
  } else if (sequence_ == 0 && empty && last_taken_sequence_ == 0) {
    sequence_ = sequence;
    compare = false;
  }
  if (compare && sequence > sequence_) {
    if (empty) {
      restart_at(sequence);
    } else {
      const unsigned have = present_count();
      flush.kind = BlockPushKind::IncompleteFlushed;
      flush.sequence = sequence_;
      flush.missing_slices = uint16_t(slices_per_block_ > have ? slices_per_block_ - have : 0);
      flush.samples = take_block(true);
      flush.sample_count = block_samples();
      last_taken_sequence_ = sequence_;
      flushed = true;
      restart_at(sequence);
    }
  }

  if (present_count() == 0 && !flushed && target_source_ != nullptr)
    target_ = target_source_->block_target(sequence, block_samples());
  store_slice(slice, s);

  const bool complete = present_count() >= slices_per_block_;
  if (flushed && complete) {
    pending_result_ = {BlockPushKind::Complete, sequence, 0, take_block(false), block_samples()};
    pending_ = true;
    finish_block(sequence);
    return flush;
  }
  if (flushed) return flush;
  if (complete) {
    const float* block = take_block(false);
    finish_block(sequence);
    return {BlockPushKind::Complete, sequence, 0, block, block_samples()};
  }
  return stored;
}

void BlockAssembler::finish_block(uint32_t sequence) {
  last_taken_sequence_ = sequence;
  sequence_ = sequence + 1;
  clear_collection();
}

[[gnu::always_inline]] inline void BlockAssembler::store_slice(size_t index, const AudioSlice& s) {
  if (index >= kMaxSlices) return;
  if (s.timestamp_ns != 0) timestamp_ = s.timestamp_ns;
  const size_t frames = geometry_.frames;
  const size_t channels = s.channels;
  const size_t row_bytes = channels * sizeof(float);
  const auto* samples = static_cast<const unsigned char*>(s.payload);
  const uint64_t bit = uint64_t(1) << (index % 64);
  float* block = target_ ? target_ : blocks_[collecting_].get();
  if (s.flags & kFlagFrameMajor) {
    if (holding_) {
      held_[index] = samples;
      held_mask_[index / 64] |= bit;
      held_planar_[index / 64] &= ~bit;
    } else if (guard_) {
      copy_guarded(block, s);
    } else {
      copy_rows(block + s.first_channel, geometry_.total_channels, samples, row_bytes, channels, frames);
    }
    frame_major_present_[index / 64] |= bit;
  } else if ((flags_ & kFlagFrameMajor) == 0) {
    // The slice's channel runs become its columns of the block; a block that holds a frame-major
    // slice is made of those alone, so a channel-major one then leaves its columns alone.
    if (holding_ && hold_planar_) {
      held_[index] = samples;
      held_mask_[index / 64] |= bit;
      held_planar_[index / 64] |= bit;
    } else if (guard_) {
      copy_guarded(block, s);
    } else {
      transpose_samples(samples, frames, block + s.first_channel, geometry_.total_channels, channels, frames);
    }
    channel_major_present_[index / 64] |= bit;
  }
  flags_ |= s.flags;
  if ((present_[index / 64] & bit) == 0) ++present_count_;
  present_[index / 64] |= bit;
}

float* BlockAssembler::take_block(bool collect_on) {
  float* block = target_;
  if (block == nullptr) {
    block = blocks_[collecting_].get();
    if (collect_on) collecting_ ^= 1u;
  }
  if (any_held()) write_held(block);
  target_ = nullptr;
  taken_mask_ = present_;
  if (slices_per_block_ == 0) return block;
  // A block with any frame-major slice is made of its frame-major columns alone.
  const std::array<uint64_t, 4>& written = (flags_ & kFlagFrameMajor) ? frame_major_present_ : channel_major_present_;
  if (written != all_slices_) clear_columns_except(block, written);
  return block;
}

void BlockAssembler::clear_columns_except(float* block, const std::array<uint64_t, 4>& keep) const {
  const size_t frames = geometry_.frames;
  const size_t total = geometry_.total_channels;
  const size_t slice = geometry_.slice_channels;
  const size_t slices = std::min<size_t>(slices_per_block_, kMaxSlices);
  for (size_t i = 0; i < slices; ++i) {
    if (slice_bit(keep, i)) continue;
    const size_t col0 = i * slice;
    const size_t width = std::min(slice, total - col0);
    for (size_t f = 0; f < frames; ++f) std::fill_n(block + f * total + col0, width, 0.0f);
  }
}

bool BlockAssembler::take_pending(BlockPushResult& out) {
  if (!pending_) return false;
  out = pending_result_;
  pending_ = false;
  return true;
}

}  // namespace kel::driver
