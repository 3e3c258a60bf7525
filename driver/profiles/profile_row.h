#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "common/wire/stagebox_geometry.h"
#include "driver/profiles/profile_run.h"

namespace kel::driver {

// The six sample rates of the reset record.
inline constexpr std::span<const uint32_t> kAllProfileRates{StageboxGeometry::kRateTable};

// How many words of each kind one set of match keywords can hold.
inline constexpr size_t kMaxProfileWords = 10;
inline constexpr size_t kMaxProfileWordPairs = 2;
inline constexpr size_t kMaxProfileExactNames = 2;

// Two words that must both appear in a model text.
struct ProfileWordPair {
  std::string_view first{};
  std::string_view second{};
};

// Channel counts of a box that select a row: inputs and outputs each within their bounds. A range
// whose inputs_max is 0 selects nothing.
struct ProfileChannelRange {
  uint16_t inputs_min = 0;
  uint16_t inputs_max = 0;
  uint16_t outputs_min = 0;
  uint16_t outputs_max = UINT16_MAX;
};

// Keywords that recognise a box's model text (case ignored unless said): any of the words, or both
// words of a pair, or the whole text equal to an exact name (case kept), or channel counts within
// the range. Unused places stay empty.
struct ProfileKeywords {
  std::array<std::string_view, kMaxProfileWords> any{};
  std::array<ProfileWordPair, kMaxProfileWordPairs> both{};
  std::array<std::string_view, kMaxProfileExactNames> exact{};
  ProfileChannelRange channels{};

  constexpr bool empty() const {
    for (size_t i = 0; i < any.size(); ++i)
      if (any[i].size() != 0) return false;
    for (size_t i = 0; i < both.size(); ++i)
      if (both[i].first.size() != 0) return false;
    for (size_t i = 0; i < exact.size(); ++i)
      if (exact[i].size() != 0) return false;
    return channels.inputs_max == 0;
  }
};

// When the matcher picks a row for a model text. The matcher tries every row in ascending
// priority; the first row whose family keywords (when it has a family) and own keywords (when it
// has any) hold, and whose variant (when set) is the box's variant or a word of its text, wins. A
// row of a family with no keywords of its own is the family's choice when none before it holds.
struct ProfileMatch {
  uint16_t priority = 0;
  const ProfileKeywords* family = nullptr;
  ProfileKeywords keywords{};
  std::string_view variant{};
};

// One interface of a profile table, as data: its texts, rates, channel runs and how the matcher
// recognises it. The runs of both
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
  ProfileMatch match{};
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

// True for a "vendor:model" id: two non-empty parts of lower-case letters, digits and '_'.
constexpr bool is_model_id_form(std::string_view id) {
  const size_t colon = id.find(':');
  if (colon == 0 || colon == std::string_view::npos || colon + 1 == id.size()) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (i == colon) continue;
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// True when a row is one the matcher may return: a "vendor:model" id, names that fail the generic
// test, a HAL name "Kelvane Audio Stagebox (...)", ascending rates, well-formed runs and keywords or
// a family to be matched by.
constexpr bool profile_row_is_well_formed(const ProfileRow& row) {
  if (!is_model_id_form(row.model_id)) return false;
  if (row.match.family == nullptr && row.match.keywords.empty()) return false;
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

// True when every row is well formed and no model id or match priority appears twice.
constexpr bool profile_rows_are_well_formed(std::span<const ProfileRow> rows) {
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!profile_row_is_well_formed(rows[i])) return false;
    for (size_t j = 0; j < i; ++j) {
      if (rows[j].model_id == rows[i].model_id) return false;
      if (rows[j].match.priority == rows[i].match.priority) return false;
    }
  }
  return true;
}

}  // namespace kel::driver
