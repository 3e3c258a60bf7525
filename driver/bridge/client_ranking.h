#pragma once
// Which of the main device's clients the node status reports: clients running IO first, then
// applications named by bundle identifier, then plain process names; system audio services and
// unnamed clients last.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "driver/bridge/bridge_config.h"

namespace kel::driver {

// The system audio services that are clients of every device and say nothing about its use.
inline constexpr std::array<std::string_view, 13> kPlumbing = {
    "coreaudiod",
    "com.apple.audio.coreaudiod",
    "AirPlayXPCHelper",
    "com.apple.AirPlayXPCHelper",
    "com.apple.audio.AudioComponentRegistrar",
    "avconferenced",
    "com.apple.avconferenced",
    "universalaccessd",
    "com.apple.universalaccessd",
    "SystemUIServer",
    "com.apple.controlcenter",
    "ControlCenter",
    "Unknown Client",
};

// True when name is exactly one of kPlumbing.
bool is_system_audio_service(std::string_view name);

// 3 when the client runs IO; else 0 for a system service or an empty name, 2 for a name holding
// a "." (a bundle identifier), 1 for any other name.
int client_rank_score(const BridgeClient& client);

// Writes into order the indices of the best n of count clients, highest score first and equal
// scores in list order; returns how many were written (at most n). Never allocates.
size_t rank_client_indices(const BridgeClient* clients, size_t count, size_t n, size_t* order);

// The clients ordered by score (stable) and cut to at most n entries.
std::vector<BridgeClient> rank_clients(const std::vector<BridgeClient>& clients, size_t n);

}  // namespace kel::driver
