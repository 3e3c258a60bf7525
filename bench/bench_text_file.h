#pragma once
// Whole small files for benchmarks that build their inputs.
#include <fstream>
#include <iterator>
#include <string>

namespace kel::bench {

// Writes the text as the whole file; false on failure.
inline bool bench_write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return bool(out.flush());
}

// The whole file; empty when it cannot be read.
inline std::string bench_read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace kel::bench
