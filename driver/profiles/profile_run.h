#pragma once
#include <array>
#include <cstdint>
#include <string_view>

#include "driver/profiles/profile_text.h"
#include "driver/profiles/rate_band.h"

namespace kel::driver {

// The channel list a run appends to.
enum class ChannelList : uint8_t { Inputs, Outputs };

inline constexpr ChannelList kIn = ChannelList::Inputs;
inline constexpr ChannelList kOut = ChannelList::Outputs;

// A run of consecutive channels of one list sharing a connector. Entry i (0-based) takes literal i
// of a literal text, or prefix + (first_number + i) of a numbered text. The run has
// count_per_band[band] entries, so ADAT and MADI runs shrink with the rate and runs that exist only
// up to 96 kHz have 0 entries in the last band.
struct ProfileRun {
  ChannelList list = ChannelList::Inputs;
  ProfileText label;
  ProfileText name;
  std::string_view connector;
  uint32_t first_number = 1;
  std::array<uint16_t, kRateBandCount> count_per_band{};

  // Number of entries the run adds at a rate band.
  constexpr uint16_t count(RateBand band) const {
    return count_per_band[static_cast<size_t>(band)];
  }
};

// Literal entries, the same at every rate (as many as there are labels).
constexpr ProfileRun literal_run(ChannelList list, ProfileText labels, ProfileText names,
                                 std::string_view connector) {
  const auto n = static_cast<uint16_t>(labels.literal_count());
  return ProfileRun{list, labels, names, connector, 1, {n, n, n}};
}

// Numbered entries prefix + N for N = first_number ... first_number + count - 1 at every rate.
constexpr ProfileRun counter_run(ChannelList list, std::string_view label_prefix,
                                 std::string_view name_prefix, std::string_view connector,
                                 uint32_t first_number, uint16_t count) {
  return ProfileRun{list,         counter_text(label_prefix), counter_text(name_prefix), connector,
                    first_number, {count, count, count}};
}

// Numbered entries from N = 1 whose count depends on the rate band (ADAT 16/8/0, MADI 64/32/16).
constexpr ProfileRun banded_run(ChannelList list, std::string_view label_prefix,
                                std::string_view name_prefix, std::string_view connector,
                                std::array<uint16_t, kRateBandCount> counts) {
  return ProfileRun{list, counter_text(label_prefix), counter_text(name_prefix), connector, 1,
                    counts};
}

// The run with other counts per band (for example 6/6/2 for a two-band interface).
constexpr ProfileRun with_band_counts(ProfileRun run,
                                      std::array<uint16_t, kRateBandCount> counts) {
  run.count_per_band = counts;
  return run;
}

// The run with no entries above 96000 Hz.
constexpr ProfileRun up_to_96k(ProfileRun run) {
  run.count_per_band[static_cast<size_t>(RateBand::Above96k)] = 0;
  return run;
}

}  // namespace kel::driver
