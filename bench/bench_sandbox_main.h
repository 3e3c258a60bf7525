#pragma once
// The main function of a benchmark that must run inside tests/netns-run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace kel::bench {

// The sandbox's private temporary folder; empty outside tests/netns-run.
inline std::string sandbox_dir() {
  const char* sandboxed = std::getenv("KEL_NETNS");
  const char* tmp = std::getenv("KEL_TMP_DIR");
  if (!sandboxed || std::strcmp(sandboxed, "1") != 0 || !tmp || !*tmp) return "";
  return tmp;
}

// Runs the benchmarks named on the command line; exit status 2 (with a line naming the program)
// outside tests/netns-run.
inline int run_in_sandbox(const char* program, int argc, char** argv) {
  if (sandbox_dir().empty()) {
    std::fprintf(stderr, "%s: run it inside tests/netns-run\n", program);
    return 2;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace kel::bench
