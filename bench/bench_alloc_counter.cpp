/*
 * Routes the replaced global operator new forms through one helper, which bumps a count when the
 * calling thread's flag is set. Flag and count are both thread-local, so allocations on other
 * threads stay out of a benchmark's figure.
 */
#include "bench/bench_alloc_counter.h"

#include <cstddef>
#include <cstdlib>
#include <new>

namespace kel::bench {
thread_local bool t_counting = false;
thread_local uint64_t t_allocations = 0;
}  // namespace kel::bench

namespace {

void* counted_alloc(std::size_t n, std::size_t align) {
  if (kel::bench::t_counting) ++kel::bench::t_allocations;
  void* p = nullptr;
  // The plain forms pass 0 and take malloc; an alignment of 64 exceeds max_align_t and needs
  // posix_memalign.
  if (align <= alignof(std::max_align_t)) {
    // malloc(0) may return null, which would end as bad_alloc below, so zero bytes become one.
    p = std::malloc(n ? n : 1);
  } else if (posix_memalign(&p, align, n ? n : 1) != 0) {
    p = nullptr;
  }
  if (!p) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(std::size_t n) { return counted_alloc(n, 0); }
void* operator new[](std::size_t n) { return counted_alloc(n, 0); }
void* operator new(std::size_t n, std::align_val_t a) { return counted_alloc(n, std::size_t(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return counted_alloc(n, std::size_t(a)); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  // An exception leaving this noexcept function would terminate the program, so failure becomes
  // null here.
  try {
    return counted_alloc(n, 0);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return counted_alloc(n, 0);
  } catch (...) {
    return nullptr;
  }
}
// free accepts memory from malloc and posix_memalign alike, so every delete form can ignore size
// and alignment.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
