#pragma once
// kel-driver-cli's dashboard: the bench dashboard on the terminal, announced on the LAN, polled
// every 200 ms, until the user quits.
#include <optional>
#include <ostream>
#include <string>

namespace kel::bench {

inline constexpr unsigned kDefaultDashboardChannels = 16;
inline constexpr unsigned kMaxDashboardChannels = 256;

// The channel count of the dashboard's argument: 16 for none or for text that reads as no number;
// the number read as std::stoul does (leading blanks and a sign, up to the first non-digit); no
// value for a number outside 0..256.
std::optional<unsigned> dashboard_channel_count(const std::string& argument);

// Runs the dashboard for the argument (empty: none) until the user quits; returns the exit status:
// 0 after a quit, 1 with a message on err for a channel count out of range or when standard input
// or output is not a terminal.
int run_dashboard(const std::string& argument, std::ostream& err);

}  // namespace kel::bench
