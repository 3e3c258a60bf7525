/*
 * Replaces the global operator new and delete so that allocations made through them are counted
 * per thread. The replaced forms of new go through two helpers, which add to a thread-local total
 * while the thread's active flag is set. An AllocationCounter sets that flag and reports the
 * growth of the total since its construction.
 */
#include "tests/support/alloc_counter.h"

#include <cstdlib>
#include <new>

namespace {
thread_local uint64_t t_allocations = 0;
thread_local bool t_active = false;

void* counted_alloc(std::size_t n) {
  if (t_active) ++t_allocations;
  // malloc(0) may return null, which would look like exhausted memory here, so an empty request
  // takes one byte.
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  return p;
}

void* counted_aligned_alloc(std::size_t n, std::size_t align) {
  if (t_active) ++t_allocations;
  void* p = nullptr;
  // posix_memalign rejects alignments smaller than a pointer: with 8-byte pointers, a request for
  // 4 is raised to 8.
  if (posix_memalign(&p, align < sizeof(void*) ? sizeof(void*) : align, n ? n : 1) != 0) throw std::bad_alloc();
  return p;
}
}  // namespace

void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return counted_alloc(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return counted_alloc(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(std::size_t n, std::align_val_t a) { return counted_aligned_alloc(n, std::size_t(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return counted_aligned_alloc(n, std::size_t(a)); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace kel::test {

AllocationCounter::AllocationCounter() : start_(t_allocations), outer_active_(t_active) { t_active = true; }

// Restoring the earlier flag lets counters nest: when an inner one ends, the outer one goes on
// counting.
AllocationCounter::~AllocationCounter() { t_active = outer_active_; }

uint64_t AllocationCounter::count() const { return t_allocations - start_; }

uint64_t thread_allocations() { return t_allocations; }

}  // namespace kel::test
