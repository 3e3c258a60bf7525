#pragma once
// The self-test's verdict: one code of a fixed table with its name, suspect category, the Russian
// sentence shown to the user and the machine-readable findings that led to it.
#include <cstdint>
#include <string>
#include <vector>

namespace kel::driver::selftest {

struct SelfTestVerdict {
  uint8_t code = 0;
  std::string code_name;  // written to the report under "code"
  std::string suspect;
  std::string text;
  std::vector<std::string> findings;
};

struct SelfTestReport;
struct HostAudioProbeReport;
struct NetworkBurstReport;
struct PrbsBitExactReport;

// Stores code, its name and suspect (codes outside 1..10: "clean" and "none") and text; returns a copy.
SelfTestVerdict set_selftest_verdict(SelfTestVerdict& verdict, uint8_t code, std::string text);
// The value with "%.*f" and that many decimals, at most 47 characters.
std::string format_fixed(double value, int decimals);
// The verdict of a report whose three sections are passed alongside; never fails.
SelfTestVerdict classify_selftest(const SelfTestReport& report, const HostAudioProbeReport& host,
                                  const NetworkBurstReport& burst, const PrbsBitExactReport& prbs);

}  // namespace kel::driver::selftest
