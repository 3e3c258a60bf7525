#pragma once
// The address the panel prints as the first line of its standard output.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "tests/support/temp_dir.h"
#include "tests/support/wait_for.h"

namespace kel::test {

// The port of the "http://localhost:PORT/" line the panel printed first into out_path; 0 (and a
// test failure naming the line) when no such line came within the limit.
inline uint16_t printed_panel_port(const std::string& out_path,
                                   std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  std::string line;
  wait_for(
      [&] {
        const std::string text = read_file(out_path);
        const size_t end = text.find('\n');
        if (end == std::string::npos) return false;
        line = text.substr(0, end);
        return true;
      },
      limit);
  const std::string prefix = "http://localhost:";
  if (line.compare(0, prefix.size(), prefix) != 0 || line.back() != '/') {
    ADD_FAILURE() << "first line: " << line;
    return 0;
  }
  return static_cast<uint16_t>(std::stoi(line.substr(prefix.size())));
}

}  // namespace kel::test
