/*
 * Wraps the inline transpose kernels in ordinary functions, one set for the baseline and, where
 * the build allows, one for AVX2. The public calls pick a version through a function pointer, turn
 * sample strides into byte strides and pass everything on. The checked form differs only in
 * handing the kernel a watch, whose verdict it returns after the move.
 */
#include "common/audio/sample_transpose.h"

#include <cstdint>

#include "common/audio/sample_transpose_kernels.h"
#include "common/audio/vector_clones.h"

namespace kel::driver {

namespace {

using transpose_kernels::InRangeWatch;
using transpose_kernels::transpose;

using TransposeFn = void (*)(const uint8_t*, size_t, uint8_t*, size_t, size_t, size_t);
using CheckedTransposeFn = bool (*)(const uint8_t*, size_t, uint8_t*, size_t, size_t, size_t);

void transpose_baseline(const uint8_t* src, size_t ss, uint8_t* dst, size_t ds, size_t rows, size_t cols) {
  transpose<false>(src, ss, dst, ds, rows, cols);
}

// The verdict is read only after the kernel has finished, so the destination is completely written
// even when the result is false.
bool transpose_in_range_baseline(const uint8_t* src, size_t ss, uint8_t* dst, size_t ds, size_t rows, size_t cols) {
  InRangeWatch watch;
  transpose<false>(src, ss, dst, ds, rows, cols, watch);
  return watch.in_range();
}

#if KEL_HAVE_AVX2_KERNELS
// The target attribute lets AVX2 instructions into this one function while the rest of the file
// stays baseline, so it may run only after kel_cpu_has_avx2() has said yes.
__attribute__((target("avx2"))) void transpose_avx2(const uint8_t* src, size_t ss, uint8_t* dst, size_t ds,
                                                    size_t rows, size_t cols) {
  transpose<true>(src, ss, dst, ds, rows, cols);
}

__attribute__((target("avx2"))) bool transpose_in_range_avx2(const uint8_t* src, size_t ss, uint8_t* dst, size_t ds,
                                                             size_t rows, size_t cols) {
  InRangeWatch watch;
  transpose<true>(src, ss, dst, ds, rows, cols, watch);
  return watch.in_range();
}
#endif

// The version for this processor, chosen once.
TransposeFn chosen_transpose() {
#if KEL_HAVE_AVX2_KERNELS
  if (kel_cpu_has_avx2()) return transpose_avx2;
#endif
  return transpose_baseline;
}

CheckedTransposeFn chosen_checked_transpose() {
#if KEL_HAVE_AVX2_KERNELS
  if (kel_cpu_has_avx2()) return transpose_in_range_avx2;
#endif
  return transpose_in_range_baseline;
}

}  // namespace

void transpose_samples(const void* src, size_t src_stride, void* dst, size_t dst_stride, size_t rows, size_t cols) {
  // The first call runs the processor check; C++ initialises a local static once even when threads
  // arrive together, and later calls reuse the pointer.
  static const TransposeFn fn = chosen_transpose();
  // The kernels step in bytes and a sample is 4 bytes, so a stride of 6 samples becomes 24.
  fn(static_cast<const uint8_t*>(src), 4 * src_stride, static_cast<uint8_t*>(dst), 4 * dst_stride, rows, cols);
}

bool transpose_samples_in_range(const void* src, size_t src_stride, void* dst, size_t dst_stride, size_t rows,
                                size_t cols) {
  static const CheckedTransposeFn fn = chosen_checked_transpose();
  return fn(static_cast<const uint8_t*>(src), 4 * src_stride, static_cast<uint8_t*>(dst), 4 * dst_stride, rows, cols);
}

bool transpose_version_runs(TransposeVersion version) {
  switch (version) {
    case TransposeVersion::kBaseline:
      return true;
    case TransposeVersion::kAvx2:
#if KEL_HAVE_AVX2_KERNELS
      return kel_cpu_has_avx2();
#else
      return false;
#endif
  }
  // Reached only by a value outside the enumerators, which counts as a version that does not run.
  return false;
}

void transpose_samples_as(TransposeVersion version, const void* src, size_t src_stride, void* dst, size_t dst_stride,
                          size_t rows, size_t cols) {
  // Must come before the pointer is chosen: calling the AVX2 function on a processor without it
  // would hit an illegal instruction.
  if (!transpose_version_runs(version)) return;
  TransposeFn fn = transpose_baseline;
#if KEL_HAVE_AVX2_KERNELS
  if (version == TransposeVersion::kAvx2) fn = transpose_avx2;
#endif
  fn(static_cast<const uint8_t*>(src), 4 * src_stride, static_cast<uint8_t*>(dst), 4 * dst_stride, rows, cols);
}

}  // namespace kel::driver
