#pragma once
#include <cstddef>

namespace kel::driver {

// Transposes a rows x cols matrix of 32-bit samples: dst[c * dst_stride + r] = src[r * src_stride + c]
// for r < rows, c < cols (strides in samples; neither pointer needs any alignment). The bits are
// moved unchanged. The source and the destination must not overlap. Allocates nothing.
void transpose_samples(const void* src, size_t src_stride, void* dst, size_t dst_stride, size_t rows, size_t cols);

}  // namespace kel::driver
