#pragma once
// Waiting in tests: a condition polled until it holds or a time limit passes; and whether the test
// runs inside the private network namespace that tests/netns-run makes (KEL_NETNS=1).
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

namespace kel::test {

// True as soon as cond holds, polling every step; false when it still does not hold at the limit.
inline bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds limit,
                     std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return cond();
    std::this_thread::sleep_for(step);
  }
  return true;
}

inline bool in_test_namespace() {
  const char* v = std::getenv("KEL_NETNS");
  return v != nullptr && std::string(v) == "1";
}

}  // namespace kel::test
