#pragma once
#include <cstddef>
#include <cstdint>

namespace kel::driver {

// Transposes a rows x cols matrix of 32-bit samples: dst[c * dst_stride + r] = src[r * src_stride + c]
// for r < rows, c < cols (strides in samples; neither pointer needs any alignment). The bits are
// moved unchanged. The source and the destination must not overlap. Allocates nothing.
void transpose_samples(const void* src, size_t src_stride, void* dst, size_t dst_stride, size_t rows, size_t cols);

// transpose_samples that also tells, from the same pass, whether every sample it moved is one
// guard_network_samples leaves alone (finite and within +-kNetworkSampleLimit). Allocates nothing.
bool transpose_samples_in_range(const void* src, size_t src_stride, void* dst, size_t dst_stride, size_t rows,
                                size_t cols);

// The versions of the transpose a build may carry; transpose_samples runs the best one the processor
// has. Every version moves the same bits.
enum class TransposeVersion : uint8_t { kBaseline, kAvx2 };
// True when this build carries version and this processor runs it.
bool transpose_version_runs(TransposeVersion version);
// transpose_samples with the given version; does nothing when the version does not run here.
void transpose_samples_as(TransposeVersion version, const void* src, size_t src_stride, void* dst, size_t dst_stride,
                          size_t rows, size_t cols);

}  // namespace kel::driver
