#pragma once
#include <cstdint>
#include <string>

namespace kel::driver::flash {

inline constexpr uint64_t kMaxStageboxPartitionBytes = 0x80000000ULL;

// True when the mounted partition (its mount path and size in bytes) looks like a stagebox card:
// at most 2 GiB, with the release list, the EFI loader and the kernel as regular files and no
// apks/.boot_repository; false for an empty path.
bool is_valid_stagebox_mount(const std::string& mount, uint64_t size);

}  // namespace kel::driver::flash
