#pragma once
// Byte-for-byte conversions between the UTF-8 texts of the panel API and filesystem paths.
#include <filesystem>
#include <string>

namespace kel::driver::flash {

// A path whose native string is exactly the given bytes (no normalisation, no conversion).
inline std::filesystem::path u8_to_path(const std::string& text) { return std::filesystem::path(text); }
// The path's native string, bytes unchanged.
inline std::string path_to_u8(const std::filesystem::path& path) { return path.native(); }

}  // namespace kel::driver::flash
