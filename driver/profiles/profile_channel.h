#pragma once
#include <string>

namespace kel::driver {

// One input or output channel of an audio interface as a profile describes it.
struct ProfileChannel {
  std::string label;      // short label, e.g. "Mic 1"
  std::string name;       // channel name shown to the audio server, e.g. "Mic/Line/Inst 1"
  std::string connector;  // where the channel sits on the interface, e.g. "XLR/TRS Front Combo"

  bool operator==(const ProfileChannel&) const = default;
};

}  // namespace kel::driver
