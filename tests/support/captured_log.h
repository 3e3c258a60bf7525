#pragma once
// A driver log of its own in a temporary folder, read back as the texts of its lines.
#include <memory>
#include <string>
#include <vector>

#include "driver/core/driver_log.h"
#include "tests/support/temp_dir.h"

namespace kel::test {

class CapturedLog {
 public:
  CapturedLog() : log_(std::make_unique<kel::driver::DriverLog>(options(dir_))) {}

  kel::driver::DriverLog& log() { return *log_; }

  // Every line written so far, without its time-stamp prefix.
  std::vector<std::string> lines() {
    log_->drain();
    std::vector<std::string> out;
    const std::string text = read_file(dir_.file("driver.log"));
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(start, end - start);
      const size_t cut = line.find("] ");
      out.push_back(cut == std::string::npos ? line : line.substr(cut + 2));
      start = end + 1;
    }
    return out;
  }
  // How many lines are exactly text.
  size_t count(const std::string& text) {
    size_t n = 0;
    for (const auto& line : lines())
      if (line == text) ++n;
    return n;
  }
  bool has(const std::string& text) { return count(text) > 0; }

 private:
  static kel::driver::DriverLog::Options options(const TempDir& dir) {
    kel::driver::DriverLog::Options o;
    o.path = dir.file("driver.log");
    o.start_writer = false;
    return o;
  }

  TempDir dir_;
  std::unique_ptr<kel::driver::DriverLog> log_;
};

}  // namespace kel::test
