#include "cli/inspect/suspect_category.h"

namespace kel::cli {
namespace {

struct CodeRow {
  std::string_view code;
  SuspectCategory category;
};

constexpr CodeRow kVerdictCodes[] = {
    {"clean", SuspectCategory::kClean},
    {"aborted_audio_active", SuspectCategory::kAbortedAudioActive},
    {"prbs_bit_error", SuspectCategory::kPrbsBitError},
    {"offline_stagebox_boot_report", SuspectCategory::kOfflineStageboxBootReport},
    {"stagebox_kernel_irq_or_rt_pinning", SuspectCategory::kStageboxKernelIrqOrRtPinning},
    {"box_kernel_or_alsa", SuspectCategory::kStageboxKernelIrqOrRtPinning},
    {"mixer_fault", SuspectCategory::kMixerFault},
    {"network_burst_loss_or_jitter", SuspectCategory::kNetworkBurstLossOrJitter},
    {"network_loss", SuspectCategory::kNetworkBurstLossOrJitter},
    {"host_callback_stall", SuspectCategory::kHostCallbackStall},
    {"host_stall", SuspectCategory::kHostCallbackStall},
    {"version_mismatch", SuspectCategory::kVersionMismatch},
    {"stagebox_unreachable", SuspectCategory::kStageboxUnreachable},
    {"no_box", SuspectCategory::kStageboxUnreachable},
    {"unreadable_archive", SuspectCategory::kUnreadableArchive},
};

}  // namespace

std::optional<SuspectCategory> suspect_category(std::string_view code) {
  for (const CodeRow& row : kVerdictCodes) {
    if (row.code == code) return row.category;
  }
  return std::nullopt;
}

}  // namespace kel::cli
