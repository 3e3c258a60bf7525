#pragma once
// Kernels that copy or compute many samples may come in a second version for AVX2 (wider loads,
// stores and shuffles), chosen at run time where the processor has it. FMA is never enabled, so both
// versions compute bit for bit alike.
//
// KEL_VECTOR_CLONES before a function's definition builds it for the baseline and for AVX2 and picks
// one when the program loads; KEL_HAVE_AVX2_KERNELS says whether a function may be written with
// __attribute__((target("avx2"))) and chosen with kel_cpu_has_avx2().
//
// Sanitizer builds keep the baseline alone: the choice runs in the loader, before a sanitizer's
// runtime is up, and an instrumented chooser crashes the program there.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__ELF__) && \
    !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define KEL_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#define KEL_HAVE_AVX2_KERNELS 1
// True when the processor runs AVX2.
inline bool kel_cpu_has_avx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}
#else
#define KEL_VECTOR_CLONES
#define KEL_HAVE_AVX2_KERNELS 0
#endif
