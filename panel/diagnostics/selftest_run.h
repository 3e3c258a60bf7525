#pragma once
// One staged self-test run: preflight, network burst per box, the local and per-box bit-exact
// PRBS checks, the host audio stage, then the verdict.
#include <cstdint>
#include <functional>
#include <string>

#include "panel/diagnostics/selftest_config.h"
#include "observation/selftest_report.h"

namespace kel::driver::selftest {

using ProgressCallback = std::function<void(const std::string& stage, int percent)>;
using CancelCallback = std::function<bool()>;

// The gap the box keeps between burst datagrams for a sample rate: 16000000 / rate below 128001
// Hz, else 125 (rates below 44100 count as 48000).
uint32_t burst_pace_us(uint32_t sample_rate);

// Runs every stage with config and returns the report; either callback may be empty. Never fails.
SelfTestReport run_selftest(const SelfTestConfig& config, const ProgressCallback& progress,
                            const CancelCallback& cancel);

}  // namespace kel::driver::selftest
