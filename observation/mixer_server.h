#pragma once
// Where the local mixer server answers HTTP: 127.0.0.1 at a port taken from the environment.
#include <cstdint>
#include <string_view>

namespace kel::driver {

constexpr std::string_view kMixerServerHost = "127.0.0.1";
constexpr uint16_t kMixerServerDefaultPort = 6110;

constexpr std::string_view kMixerDashboardSnapshotPath = "/api/v1/system/get-dashboard-snapshot";
constexpr std::string_view kMixerSystemStatsPath = "/api/v1/system/get-system-stats";
constexpr std::string_view kMixerDiagnosticsPath = "/api/v1/system/get-diagnostics";
constexpr std::string_view kMixerDiagSnapshotPath = "/api/v1/diag/snapshot";
constexpr std::string_view kMixerGlitchDiagnosticsPath = "/api/v1/system/get-glitch-diagnostics";
constexpr std::string_view kMixerXrunLedgerPath = "/api/v1/system/get-xrun-ledger";
constexpr std::string_view kMixerClockSlipPath = "/api/v1/system/get-clock-slip";
constexpr std::string_view kMixerPacingStatusPath = "/api/v1/system/get-pacing-status";

// The leading decimal number of text when it lies in 1..65535; 0 otherwise (null, empty, no
// leading digit, out of range).
uint16_t leading_port_number(const char* text);

// The port of KEL_HTTP_PORT when valid, else that of KEL_MIXER_HTTP_PORT, else 6110.
uint16_t mixer_http_port_from(const char* http_port, const char* mixer_http_port);
// The same from this process's environment.
uint16_t mixer_http_port();

}  // namespace kel::driver
