#pragma once
#include <cstdint>
#include <span>
#include <string_view>

#include "common/wire/stagebox_geometry.h"
#include "driver/profiles/profile_model_ids.h"
#include "driver/profiles/profile_run.h"

namespace kel::driver {

// The six sample rates of the reset record.
inline constexpr std::span<const uint32_t> kAllProfileRates{StageboxGeometry::kRateTable};

// One interface of a profile table, as data: its texts, rates and channel runs. The runs of both
// lists stand in one sequence in list order; each appends to its own list. Rows that share their
// channel lists point at the same runs.
struct ProfileRow {
  std::string_view model_id{};
  std::string_view short_name{};
  std::string_view display_name{};
  std::string_view hal_name{};
  uint8_t has_adat = 0;
  std::span<const uint32_t> rates = kAllProfileRates;
  uint32_t default_rate = 48000;
  uint16_t value_a = 32;
  uint16_t value_b = 16;
  std::span<const ProfileRun> runs{};
};

inline constexpr std::string_view kProfileHalNamePrefix = "Kelvane Audio Stagebox (";

// True when a run can produce every entry it counts: a literal text holds at least as many
// literals as the largest band count, a numbered text has a prefix, and the connector is set.
constexpr bool profile_run_is_well_formed(const ProfileRun& run) {
  if (run.connector.empty()) return false;
  for (uint16_t count : run.count_per_band) {
    for (const ProfileText* text : {&run.label, &run.name}) {
      if (text->numbered ? text->prefix.empty() : text->literal_count() < count) return false;
    }
  }
  return true;
}

// True when a row is one the matcher may return: a known model id, names that fail the generic
// test, a HAL name "Kelvane Audio Stagebox (...)", ascending rates and well-formed runs.
constexpr bool profile_row_is_well_formed(const ProfileRow& row) {
  if (!is_profile_model_id(row.model_id)) return false;
  if (row.short_name.empty() || row.display_name.empty()) return false;
  if (row.short_name == "generic" || row.hal_name == row.short_name) return false;
  if (!row.hal_name.starts_with(kProfileHalNamePrefix) || !row.hal_name.ends_with(")")) {
    return false;
  }
  if (row.has_adat > 1 || row.rates.empty()) return false;
  for (size_t i = 1; i < row.rates.size(); ++i) {
    if (row.rates[i - 1] >= row.rates[i]) return false;
  }
  for (const ProfileRun& run : row.runs) {
    if (!profile_run_is_well_formed(run)) return false;
  }
  return true;
}

// True when every row is well formed and no model id appears twice.
constexpr bool profile_rows_are_well_formed(std::span<const ProfileRow> rows) {
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!profile_row_is_well_formed(rows[i])) return false;
    for (size_t j = 0; j < i; ++j) {
      if (rows[j].model_id == rows[i].model_id) return false;
    }
  }
  return true;
}

}  // namespace kel::driver
