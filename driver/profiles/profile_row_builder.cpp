/*
 * Expands a constant table row into a profile that owns its strings, copying the fixed values and
 * then appending each run's channels to the input or output list.
 */
#include "driver/profiles/profile_row_builder.h"

#include <string>

namespace kel::driver {
namespace {

std::string entry_text(const ProfileText& text, uint32_t first_number, uint16_t index) {
  if (text.numbered) {
    std::string out(text.prefix);
    // Added in 64 bits so a large first_number cannot wrap; 3 with index 5 gives "8".
    out += std::to_string(static_cast<uint64_t>(first_number) + index);
    return out;
  }
  return index < ProfileText::kMaxLiterals ? std::string(text.literals[index]) : std::string();
}

}  // namespace

StageboxProfile build_profile_row(const ProfileRow& row, uint32_t rate) {
  StageboxProfile p;
  p.short_name = row.short_name;
  p.display_name = row.display_name;
  p.hal_name = row.hal_name;
  p.model_id = row.model_id;
  p.has_adat = row.has_adat;
  p.rates.assign(row.rates.begin(), row.rates.end());
  p.default_rate = row.default_rate;
  p.value_a = row.value_a;
  p.value_b = row.value_b;

  // Only the band matters, so a rate absent from row.rates still builds. A run of {8, 4, 0} adds
  // nothing in the last band.
  const RateBand band = rate_band(rate);
  for (const ProfileRun& run : row.runs) {
    auto& list = run.list == ChannelList::Inputs ? p.inputs : p.outputs;
    const uint16_t count = run.count(band);
    list.reserve(list.size() + count);
    for (uint16_t i = 0; i < count; ++i) {
      list.push_back(ProfileChannel{entry_text(run.label, run.first_number, i),
                                    entry_text(run.name, run.first_number, i),
                                    std::string(run.connector)});
    }
  }
  return p;
}

}  // namespace kel::driver
