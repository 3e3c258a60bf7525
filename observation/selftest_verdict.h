#pragma once
// The self-test's verdict: one code of a fixed table with its name, suspect category, the Russian
// sentence shown to the user and the machine-readable findings that led to it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kel::driver::selftest {

// The verdict codes: the self-test writes them, the bundle inspector reads them and reaches the same
// categories from the evidence of a whole bundle.
enum class VerdictCode : uint8_t {
  kClean = 0,
  kAbortedAudioActive = 1,
  kPrbsBitError = 2,
  kOfflineStageboxBootReport = 3,
  kStageboxKernelIrqOrRtPinning = 4,
  kMixerFault = 5,
  kNetworkBurstLossOrJitter = 6,
  kHostCallbackStall = 7,
  kVersionMismatch = 8,
  kStageboxUnreachable = 9,
  kUnreadableArchive = 10,
};

struct VerdictCodeRow {
  VerdictCode code;
  std::string_view name;        // the report's "code", the inspector's primary_suspect
  std::string_view suspect;     // the report's "suspect"
  std::string_view alias = {};  // an older name of the code, still read
};

// One row per code; the clean row first.
inline constexpr VerdictCodeRow kVerdictCodes[] = {
    {.code = VerdictCode::kClean, .name = "clean", .suspect = "none"},
    {.code = VerdictCode::kAbortedAudioActive, .name = "aborted_audio_active", .suspect = "active_audio_guard"},
    {.code = VerdictCode::kPrbsBitError, .name = "prbs_bit_error", .suspect = "signal_integrity"},
    {.code = VerdictCode::kOfflineStageboxBootReport, .name = "offline_stagebox_boot_report", .suspect = "stagebox"},
    {.code = VerdictCode::kStageboxKernelIrqOrRtPinning,
     .name = "stagebox_kernel_irq_or_rt_pinning",
     .suspect = "stagebox",
     .alias = "box_kernel_or_alsa"},
    {.code = VerdictCode::kMixerFault, .name = "mixer_fault", .suspect = "mixer"},
    {.code = VerdictCode::kNetworkBurstLossOrJitter,
     .name = "network_burst_loss_or_jitter",
     .suspect = "network",
     .alias = "network_loss"},
    {.code = VerdictCode::kHostCallbackStall, .name = "host_callback_stall", .suspect = "host", .alias = "host_stall"},
    {.code = VerdictCode::kVersionMismatch, .name = "version_mismatch", .suspect = "version"},
    {.code = VerdictCode::kStageboxUnreachable,
     .name = "stagebox_unreachable",
     .suspect = "network_or_power",
     .alias = "no_box"},
    {.code = VerdictCode::kUnreadableArchive, .name = "unreadable_archive", .suspect = "archive"},
};
static_assert(kVerdictCodes[0].code == VerdictCode::kClean);

// The code's row; the clean row for a value no row has.
const VerdictCodeRow& verdict_code_row(uint8_t code);
inline const VerdictCodeRow& verdict_code_row(VerdictCode code) { return verdict_code_row(static_cast<uint8_t>(code)); }

// The code a name or an older alias stands for (compared whole and case-sensitively); nothing for
// any other text, the empty one included.
std::optional<VerdictCode> verdict_code_named(std::string_view name);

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

// Stores code, the name and suspect of its row (those of the clean row for a code no row has) and
// text; returns a copy.
SelfTestVerdict set_selftest_verdict(SelfTestVerdict& verdict, uint8_t code, std::string text);
// The value with "%.*f" and that many decimals, at most 47 characters.
std::string format_fixed(double value, int decimals);
// The verdict of a report whose three sections are passed alongside; never fails.
SelfTestVerdict classify_selftest(const SelfTestReport& report, const HostAudioProbeReport& host,
                                  const NetworkBurstReport& burst, const PrbsBitExactReport& prbs);

}  // namespace kel::driver::selftest
