#pragma once
// Every finding and blind-spot code the evidence passes write, declared once, each finding with the
// verdict signals it raises.
#include <string>
#include <string_view>

#include "cli/inspect/inspection_context.h"

namespace kel::cli {

// A finding code and the verdict signals it raises; a code that ends in ':' is followed by a detail.
struct FindingCode {
  std::string_view code;
  bool VerdictSignals::*raises = nullptr;
  bool VerdictSignals::*also_raises = nullptr;
};

namespace finding {

using S = VerdictSignals;

// The bundle manifest, build information and panel state.
inline constexpr FindingCode kBuildMismatch{"build_mismatch"};  // sets the record's build_mismatch
inline constexpr FindingCode kSubnetNoLocalAddress{"subnet_no_local_address", &S::network_fault};
inline constexpr FindingCode kStageboxHttpUnreachable{"stagebox_http_unreachable", &S::box_unreachable};
// The driver's telemetry and log.
inline constexpr FindingCode kDriverShmHostStall{"driver_shm_host_stall", &S::host_fault};
inline constexpr FindingCode kDriverShmRxGap{"driver_shm_rx_gap", &S::network_fault};
inline constexpr FindingCode kDriverLogHostDrops{"driver_log_host_drops", &S::host_fault};
inline constexpr FindingCode kDriverLogRxPause{"driver_log_rx_pause", &S::network_fault};
// The self-test and measurement reports.
inline constexpr FindingCode kSelftestPrbsBitError{"selftest_prbs_bit_error", &S::prbs_bit_errors};
inline constexpr FindingCode kSelftestAbortedAudioActive{"selftest_aborted_audio_active", &S::selftest_aborted};
inline constexpr FindingCode kSelftestStageboxKernel{"selftest_stagebox_kernel_irq_or_rt_pinning", &S::box_side_fault};
inline constexpr FindingCode kSelftestMixerFault{"selftest_mixer_fault", &S::mixer_side_fault};
inline constexpr FindingCode kSelftestNetwork{"selftest_network_burst_loss_or_jitter", &S::network_fault};
inline constexpr FindingCode kSelftestHostCallbackStall{"selftest_host_callback_stall", &S::host_fault};
inline constexpr FindingCode kSelftestStageboxUnreachable{"selftest_stagebox_unreachable", &S::box_unreachable};
inline constexpr FindingCode kMeasurementMixerGaps{"measurement_mixer_gaps", &S::mixer_side_fault};
inline constexpr FindingCode kMeasurementBoxGaps{"measurement_box_gaps", &S::box_side_fault};
inline constexpr FindingCode kMeasurementNetworkGaps{"measurement_network_gaps", &S::network_fault};
inline constexpr FindingCode kMeasurementComputerGaps{"measurement_computer_gaps", &S::host_fault};
// The boxes' diagnostics, mixer passports and the mixer server.
inline constexpr FindingCode kStageboxDiagAlsaRuntimeXruns{"stagebox_diag_alsa_runtime_xruns", &S::box_side_fault};
inline constexpr FindingCode kStageboxDiagAnomaly{"stagebox_diag:", &S::box_side_fault};
inline constexpr FindingCode kStageboxMixerAnomaly{"stagebox_mixer:", &S::mixer_side_fault};
inline constexpr FindingCode kMixerServerFault{"mixer_server_fault", &S::mixer_side_fault};
// The boxes' own reports.
inline constexpr FindingCode kStageboxBerErrors{"stagebox_ber_errors", &S::prbs_bit_errors};
inline constexpr FindingCode kStageboxAlsaXruns{"stagebox_alsa_xruns", &S::box_side_fault};
inline constexpr FindingCode kStageboxLinkErrors{"stagebox_link_errors", &S::network_fault};
inline constexpr FindingCode kStageboxErrCaptureXrunsRun{"stagebox_err_capture_xruns_run", &S::box_side_fault};
// The offline card.
inline constexpr FindingCode kOfflineFlashCorruptSha256{"offline_flash_corrupt_sha256", &S::offline_card_mismatch,
                                                        &S::offline_boot_report};
inline constexpr FindingCode kOfflineFlashBootReport{"offline_flash_boot_report:", &S::offline_boot_report};

}  // namespace finding

namespace blind_spot {

inline constexpr std::string_view kLegacyBundleWithoutManifest = "legacy_bundle_without_manifest";
inline constexpr std::string_view kInvalidBundleManifestJson = "invalid_bundle_manifest_json";
inline constexpr std::string_view kDriverShmUnavailable = "driver_shm_unavailable";
inline constexpr std::string_view kDriverLogMissing = "driver_log_missing";
inline constexpr std::string_view kOfflineFlashManifestUnverifiable = "offline_flash_manifest_unverifiable";
inline constexpr std::string_view kInspectionSizeCapReached = "inspection_size_cap_reached";

}  // namespace blind_spot

// Appends the finding's code (followed by detail) and the evidence sentence, and raises its signals.
void record_finding(InspectionContext& c, const FindingCode& finding, std::string evidence,
                    std::string_view detail = {});

}  // namespace kel::cli
