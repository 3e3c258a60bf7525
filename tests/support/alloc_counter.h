#pragma once
#include <cstdint>

namespace kel::test {

// Counts heap allocations made by the calling thread while it is alive. Real-time paths are run
// inside one and must leave count() at zero.
class AllocationCounter {
 public:
  AllocationCounter();
  ~AllocationCounter();
  AllocationCounter(const AllocationCounter&) = delete;
  AllocationCounter& operator=(const AllocationCounter&) = delete;
  uint64_t count() const;

 private:
  uint64_t start_;
  bool outer_active_;
};

// Total allocations the calling thread has made so far through operator new or malloc.
uint64_t thread_allocations();

}  // namespace kel::test
