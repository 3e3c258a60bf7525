/*
 * Builds a fallback profile from just a name and two channel counts, numbering both lists from 1
 * through one shared helper.
 */
#include "driver/profiles/generic_profile.h"

#include <cstdio>

namespace kel::driver {
namespace {

constexpr uint32_t kChannelsWhenUnannounced = 80;

void append_generic_channels(std::vector<ProfileChannel>& list, uint16_t count, char label_letter,
                             const char* name_prefix, const char* connector) {
  // Widened to 32 bits so the loop ends: with a count of 65535, a 16-bit i could never exceed n.
  const uint32_t n = count != 0 ? count : kChannelsWhenUnannounced;
  list.reserve(n);
  char label[16];
  char name[24];
  for (uint32_t i = 1; i <= n; ++i) {
    std::snprintf(label, sizeof label, "%c%02u", label_letter, static_cast<unsigned>(i));
    std::snprintf(name, sizeof name, "%s%u", name_prefix, static_cast<unsigned>(i));
    list.push_back(ProfileChannel{label, name, connector});
  }
}

}  // namespace

StageboxProfile build_generic_profile(std::string_view name, uint16_t input_count,
                                      uint16_t output_count) {
  StageboxProfile p;
  p.short_name = name.empty() ? std::string_view("generic") : name;
  p.display_name = name.empty() ? std::string_view("Generic Audio") : name;
  // Leaves hal_name equal to short_name, or short_name "generic" for an empty name.
  // profile_row_is_well_formed bars table rows from both, which keeps the two kinds
  // distinguishable.
  p.hal_name = p.display_name;
  p.value_a = 64;
  p.value_b = 32;
  append_generic_channels(p.inputs, input_count, 'I', "In ", "Input");
  append_generic_channels(p.outputs, output_count, 'O', "Out ", "Output");
  return p;
}

}  // namespace kel::driver
