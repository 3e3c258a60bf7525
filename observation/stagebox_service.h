#pragma once
// Where a stagebox's own software answers: its HTTP service and its control port.
#include <cstdint>
#include <string_view>

namespace kel::driver {

constexpr uint16_t kStageboxHttpPort = 5106;
constexpr uint16_t kStageboxControlPort = 6138;  // UDP, 16-byte control datagrams, no reply

constexpr std::string_view kStageboxTelemetryPath = "/api/v1/telemetry";
constexpr std::string_view kStageboxHealthPath = "/api/v1/health";
constexpr std::string_view kStageboxCardPath = "/api/v1/card";
constexpr std::string_view kStageboxLogsPath = "/api/v1/logs";
constexpr std::string_view kStageboxDiagPath = "/api/v1/diag";
constexpr std::string_view kStageboxMixerPath = "/api/v1/mixer";
// Probes (POST): the mode and its parameters follow as a query.
constexpr std::string_view kStageboxProbePath = "/api/v1/probe";
constexpr std::string_view kStageboxClockAnchorProbe = "/api/v1/probe?mode=clock_anchor&t0=";
constexpr std::string_view kStageboxUdpEchoProbe = "/api/v1/probe?mode=udp_echo&target_port=";
constexpr std::string_view kStageboxPrbsLoopbackProbe = "/api/v1/probe?mode=prbs_loopback&target_port=";
// Reboot (POST): optionally followed by "&force=1" and "&token=".
constexpr std::string_view kStageboxRebootPath = "/api/v1/reboot?confirm=1";

// Statuses by which a box tells it has no such probe, and that it refuses one while it carries audio.
constexpr bool is_missing_probe_status(int status) { return status == 404 || status == 405 || status == 503; }
constexpr int kStageboxBusyStatus = 409;

}  // namespace kel::driver
