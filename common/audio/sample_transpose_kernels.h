#pragma once
// The transpose kernels, inline, for the code that wants them built into its own loop in each
// version (see vector_clones.h): transpose<false> is the baseline, transpose<true> the version for a
// function built with __attribute__((target("avx2"))). Both move the same bits. Use
// transpose_samples (sample_transpose.h) everywhere else.
//
// Each kernel takes a watch last (none given: Unwatched) that sees every word it loads, so that a
// check of the samples rides on the one pass that moves them.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/audio/network_sample_guard.h"

namespace kel::driver::transpose_kernels {

typedef uint32_t Words4 __attribute__((vector_size(16)));
typedef uint32_t Words8 __attribute__((vector_size(32)));

[[gnu::always_inline]] inline Words4 load4(const uint8_t* p) {
  Words4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
// The 8-word helpers take and give their vectors by reference, so that the baseline build passes no
// 32-byte vector by value.
[[gnu::always_inline]] inline void load8(Words8& v, const uint8_t* p) { std::memcpy(&v, p, sizeof v); }
[[gnu::always_inline]] inline void store4(uint8_t* p, Words4 v) { std::memcpy(p, &v, sizeof v); }
[[gnu::always_inline]] inline void store8(uint8_t* p, const Words8& v) { std::memcpy(p, &v, sizeof v); }
[[gnu::always_inline]] inline void store2(uint8_t* p, Words4 v) { std::memcpy(p, &v, 8); }
[[gnu::always_inline]] inline void copy_word(uint8_t* dst, const uint8_t* src) { std::memcpy(dst, src, 4); }

// The watch of a kernel that checks nothing: every call compiles away.
struct Unwatched {
  static constexpr bool kWatches = false;
  void see(Words4) {}
  void see(const Words8&) {}
  void see_word(const uint8_t*) {}
};

// Sees whether every word moved is a sample guard_network_samples leaves alone (finite, within
// +-kNetworkSampleLimit): with its sign cleared such a word is at most the limit's bits as an
// integer, and NaN and the infinities lie above them. One AND, one compare and one OR a vector.
struct InRangeWatch {
  static constexpr bool kWatches = true;
  typedef int32_t Ints4 __attribute__((vector_size(16)));
  typedef int32_t Ints8 __attribute__((vector_size(32)));
  static constexpr int32_t kLimitBits = int32_t(std::bit_cast<uint32_t>(kNetworkSampleLimit));
  static constexpr uint32_t kMagnitude = 0x7FFFFFFFu;

  Ints4 over4{};  // lanes not 0 where a word beyond the limit was seen
  Ints8 over8{};
  uint32_t over_word = 0;

  [[gnu::always_inline]] void see(Words4 v) { over4 |= (Ints4)(v & kMagnitude) > kLimitBits; }
  [[gnu::always_inline]] void see(const Words8& v) { over8 |= (Ints8)(v & kMagnitude) > kLimitBits; }
  [[gnu::always_inline]] void see_word(const uint8_t* p) {
    uint32_t w;
    std::memcpy(&w, p, sizeof w);
    over_word |= uint32_t((w & kMagnitude) > uint32_t(kLimitBits));
  }
  // True when every word seen was in range.
  bool in_range() const {
    const Ints4 any = over4 | __builtin_shufflevector(over8, over8, 0, 1, 2, 3) |
                      __builtin_shufflevector(over8, over8, 4, 5, 6, 7);
    return (any[0] | any[1] | any[2] | any[3] | int32_t(over_word)) == 0;
  }
};

// load4, load8 and copy_word with the watch seeing the words.
template <class Watch>
[[gnu::always_inline]] inline Words4 load4(const uint8_t* p, Watch& watch) {
  const Words4 v = load4(p);
  watch.see(v);
  return v;
}
template <class Watch>
[[gnu::always_inline]] inline void load8(Words8& v, const uint8_t* p, Watch& watch) {
  load8(v, p);
  watch.see(v);
}
template <class Watch>
[[gnu::always_inline]] inline void copy_word(uint8_t* dst, const uint8_t* src, Watch& watch) {
  watch.see_word(src);
  copy_word(dst, src);
}

// The 4 x 4 transpose inside each 128-bit half of four 8-word rows, in place: half h of row j then
// holds word j of half h of the rows before.
[[gnu::always_inline]] inline void transpose_halves(Words8& a, Words8& b, Words8& c, Words8& d) {
  const Words8 t0 = __builtin_shufflevector(a, b, 0, 8, 1, 9, 4, 12, 5, 13);
  const Words8 t1 = __builtin_shufflevector(a, b, 2, 10, 3, 11, 6, 14, 7, 15);
  const Words8 t2 = __builtin_shufflevector(c, d, 0, 8, 1, 9, 4, 12, 5, 13);
  const Words8 t3 = __builtin_shufflevector(c, d, 2, 10, 3, 11, 6, 14, 7, 15);
  a = __builtin_shufflevector(t0, t2, 0, 1, 8, 9, 4, 5, 12, 13);
  b = __builtin_shufflevector(t0, t2, 2, 3, 10, 11, 6, 7, 14, 15);
  c = __builtin_shufflevector(t1, t3, 0, 1, 8, 9, 4, 5, 12, 13);
  d = __builtin_shufflevector(t1, t3, 2, 3, 10, 11, 6, 7, 14, 15);
}

// Two 4-word rows side by side in one 8-word row.
[[gnu::always_inline]] inline void join(Words8& out, Words4 lo, Words4 hi) {
  out = __builtin_shufflevector(lo, hi, 0, 1, 2, 3, 4, 5, 6, 7);
}

[[gnu::always_inline]] inline void transpose4(Words4& a, Words4& b, Words4& c, Words4& d) {
  const Words4 t0 = __builtin_shufflevector(a, b, 0, 4, 1, 5);
  const Words4 t1 = __builtin_shufflevector(a, b, 2, 6, 3, 7);
  const Words4 t2 = __builtin_shufflevector(c, d, 0, 4, 1, 5);
  const Words4 t3 = __builtin_shufflevector(c, d, 2, 6, 3, 7);
  a = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
  b = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
  c = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
  d = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
}

// Four source rows of eight words (ss bytes apart), each 4 x 4 half transposed in place.
template <class Watch>
[[gnu::always_inline]] inline void load_transposed_halves(const uint8_t* src, size_t ss, Words8& a, Words8& b,
                                                          Words8& c, Words8& d, Watch& watch) {
  load8(a, src, watch);
  load8(b, src + ss, watch);
  load8(c, src + 2 * ss, watch);
  load8(d, src + 3 * ss, watch);
  transpose_halves(a, b, c, d);
}

// One 4 x 4 block: four source rows (ss bytes apart) of four words to four destination rows (ds
// bytes apart).
template <class Watch = Unwatched>
[[gnu::always_inline]] inline void column_block4(const uint8_t* src, size_t ss, uint8_t* dst, size_t ds,
                                                 Watch&& watch = Watch{}) {
  Words4 a = load4(src, watch), b = load4(src + ss, watch), c = load4(src + 2 * ss, watch),
         d = load4(src + 3 * ss, watch);
  transpose4(a, b, c, d);
  store4(dst, a);
  store4(dst + ds, b);
  store4(dst + 2 * ds, c);
  store4(dst + 3 * ds, d);
}

// The rows (or columns) one step of a strip's loop moves in each version.
template <bool Wide>
inline constexpr size_t kStripRows = Wide ? 8 : 4;

// Four source columns starting at src (rows rows, ss bytes apart) to four destination rows at dst
// (ds bytes apart), for rows a multiple of kStripRows<Wide>: Wide makes eight rows at a time into
// 32-byte stores. No tail to handle, so the loop stays as small as it can be.
template <bool Wide, class Watch = Unwatched>
[[gnu::always_inline]] inline void column_strip_whole(const uint8_t* src, size_t ss, uint8_t* dst, size_t ds,
                                                      size_t rows, Watch&& watch = Watch{}) {
  if constexpr (Wide) {
    // Rows r..r+3 from src and r+4..r+7 from a second pointer: eight offsets from one pointer would
    // not fit the registers, and the loop would reload them from the stack.
    const uint8_t* upper = src + 4 * ss;
    const size_t ss3 = 3 * ss;
    for (size_t r = 0; r < rows; r += 8, src += 8 * ss, upper += 8 * ss, dst += 32) {
      Words8 a, b, c, d;
      join(a, load4(src), load4(upper));
      join(b, load4(src + ss), load4(upper + ss));
      join(c, load4(src + 2 * ss), load4(upper + 2 * ss));
      join(d, load4(src + ss3), load4(upper + ss3));
      watch.see(a);
      watch.see(b);
      watch.see(c);
      watch.see(d);
      transpose_halves(a, b, c, d);
      store8(dst, a);
      store8(dst + ds, b);
      store8(dst + 2 * ds, c);
      store8(dst + 3 * ds, d);
    }
  } else {
    for (size_t r = 0; r < rows; r += 4, src += 4 * ss, dst += 16) {
      column_block4(src, ss, dst, ds, watch);
    }
  }
}

// Four source columns starting at src (rows rows, ss bytes apart) to four destination rows at dst
// (ds bytes apart), for any rows.
template <bool Wide, class Watch = Unwatched>
[[gnu::always_inline]] inline void column_strip(const uint8_t* src, size_t ss, uint8_t* dst, size_t ds, size_t rows,
                                                Watch&& watch = Watch{}) {
  const size_t whole = rows - rows % kStripRows<Wide>;
  column_strip_whole<Wide>(src, ss, dst, ds, whole, watch);
  size_t r = whole;
  src += whole * ss;
  dst += 4 * whole;
  for (; r + 4 <= rows; r += 4, src += 4 * ss, dst += 16) {
    column_block4(src, ss, dst, ds, watch);
  }
  for (; r < rows; ++r, src += ss, dst += 4)
    for (size_t j = 0; j < 4; ++j) copy_word(dst + j * ds, src + 4 * j, watch);
}

// Four source rows at src (ss bytes apart, cols words long) to cols destination rows of four words
// that lie back to back at dst, for cols a multiple of kStripRows<Wide>: Wide makes eight destination
// rows at a time into 32-byte stores. No tail to handle, so the loop stays as small as it can be.
template <bool Wide, class Watch = Unwatched>
[[gnu::always_inline]] inline void row_strip_packed_whole(const uint8_t* src, size_t ss, uint8_t* dst, size_t cols,
                                                          Watch&& watch = Watch{}) {
  if constexpr (Wide) {
    for (size_t c = 0; c < cols; c += 8, src += 32, dst += 128) {
      Words8 a, b, c4, d;
      load_transposed_halves(src, ss, a, b, c4, d, watch);
      const Words8 rows01 = __builtin_shufflevector(a, b, 0, 1, 2, 3, 8, 9, 10, 11);
      const Words8 rows23 = __builtin_shufflevector(c4, d, 0, 1, 2, 3, 8, 9, 10, 11);
      const Words8 rows45 = __builtin_shufflevector(a, b, 4, 5, 6, 7, 12, 13, 14, 15);
      const Words8 rows67 = __builtin_shufflevector(c4, d, 4, 5, 6, 7, 12, 13, 14, 15);
      store8(dst, rows01);
      store8(dst + 32, rows23);
      store8(dst + 64, rows45);
      store8(dst + 96, rows67);
    }
  } else {
    for (size_t c = 0; c < cols; c += 4, src += 16, dst += 64) {
      column_block4(src, ss, dst, 16, watch);
    }
  }
}

// Four source rows at src (ss bytes apart, cols words long) to four destination columns starting at
// dst (cols rows, ds bytes apart), for any cols.
template <bool Wide, class Watch>
[[gnu::always_inline]] inline void row_strip(const uint8_t* src, size_t ss, uint8_t* dst, size_t ds, size_t cols,
                                             Watch& watch) {
  size_t c = 0;
  if (ds == 16) {
    c = cols - cols % kStripRows<Wide>;
    row_strip_packed_whole<Wide>(src, ss, dst, c, watch);
    src += 4 * c;
    dst += 16 * c;
  } else if constexpr (Wide) {
    // Eight columns from 32-byte loads; each half of a transposed row is one destination row, the
    // upper halves' rows reached through a second pointer so that every offset stays in a register.
    const size_t ds3 = 3 * ds;
    for (; c + 8 <= cols; c += 8, src += 32, dst += 8 * ds) {
      Words8 a, b, c4, d;
      load_transposed_halves(src, ss, a, b, c4, d, watch);
      uint8_t* upper = dst + 4 * ds;
      store4(dst, __builtin_shufflevector(a, a, 0, 1, 2, 3));
      store4(dst + ds, __builtin_shufflevector(b, b, 0, 1, 2, 3));
      store4(dst + 2 * ds, __builtin_shufflevector(c4, c4, 0, 1, 2, 3));
      store4(dst + ds3, __builtin_shufflevector(d, d, 0, 1, 2, 3));
      store4(upper, __builtin_shufflevector(a, a, 4, 5, 6, 7));
      store4(upper + ds, __builtin_shufflevector(b, b, 4, 5, 6, 7));
      store4(upper + 2 * ds, __builtin_shufflevector(c4, c4, 4, 5, 6, 7));
      store4(upper + ds3, __builtin_shufflevector(d, d, 4, 5, 6, 7));
    }
  }
  for (; c + 4 <= cols; c += 4, src += 16, dst += 4 * ds) column_block4(src, ss, dst, ds, watch);
  for (; c < cols; ++c, src += 4, dst += ds)
    for (size_t i = 0; i < 4; ++i) copy_word(dst + 4 * i, src + i * ss, watch);
}

// Two source rows to two destination columns, four columns at a time as 8-byte stores.
template <class Watch>
[[gnu::always_inline]] inline void row_pair(const uint8_t* src, size_t ss, uint8_t* dst, size_t ds, size_t cols,
                                            Watch& watch) {
  size_t c = 0;
  for (; c + 4 <= cols; c += 4, src += 16, dst += 4 * ds) {
    const Words4 a = load4(src, watch), b = load4(src + ss, watch);
    const Words4 lo = __builtin_shufflevector(a, b, 0, 4, 1, 5);
    const Words4 hi = __builtin_shufflevector(a, b, 2, 6, 3, 7);
    store2(dst, lo);
    store2(dst + ds, __builtin_shufflevector(lo, lo, 2, 3, 0, 1));
    store2(dst + 2 * ds, hi);
    store2(dst + 3 * ds, __builtin_shufflevector(hi, hi, 2, 3, 0, 1));
  }
  for (; c < cols; ++c, src += 4, dst += ds) {
    copy_word(dst, src, watch);
    copy_word(dst + 4, src + ss, watch);
  }
}

// The transpose for rows >= cols, in strips of four source columns down all the rows (see transpose).
template <bool Wide, class Watch>
[[gnu::always_inline]] inline void transpose_by_columns(const uint8_t* src, size_t ss, uint8_t* dst, size_t ds,
                                                        size_t rows, size_t cols, Watch& watch) {
  size_t c = 0;
  for (; c + 4 <= cols; c += 4) column_strip<Wide>(src + 4 * c, ss, dst + c * ds, ds, rows, watch);
  for (; c < cols; ++c)
    for (size_t r = 0; r < rows; ++r) copy_word(dst + c * ds + 4 * r, src + r * ss + 4 * c, watch);
}

// The transpose for rows < cols, in strips of four source rows along all the columns (see transpose).
template <bool Wide, class Watch>
[[gnu::always_inline]] inline void transpose_by_rows(const uint8_t* src, size_t ss, uint8_t* dst, size_t ds,
                                                     size_t rows, size_t cols, Watch& watch) {
  size_t r = 0;
  for (; r + 4 <= rows; r += 4) row_strip<Wide>(src + r * ss, ss, dst + 4 * r, ds, cols, watch);
  if (r + 2 <= rows) {
    row_pair(src + r * ss, ss, dst + 4 * r, ds, cols, watch);
    r += 2;
  }
  for (; r < rows; ++r)
    for (size_t c = 0; c < cols; ++c) copy_word(dst + c * ds + 4 * r, src + r * ss + 4 * c, watch);
}

// The whole transpose: the word at src + r * ss + 4 * c goes to dst + c * ds + 4 * r for r < rows,
// c < cols (strides in bytes). Either form moves every word; each is quicker on its own shape.
template <bool Wide, class Watch = Unwatched>
[[gnu::always_inline]] inline void transpose(const uint8_t* src, size_t ss, uint8_t* dst, size_t ds, size_t rows,
                                             size_t cols, Watch&& watch = Watch{}) {
  if (rows >= cols)
    transpose_by_columns<Wide>(src, ss, dst, ds, rows, cols, watch);
  else
    transpose_by_rows<Wide>(src, ss, dst, ds, rows, cols, watch);
}

}  // namespace kel::driver::transpose_kernels
