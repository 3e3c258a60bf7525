/*
 * Chooses a profile for a box and fills its names from it. The model text is matched first and the
 * card name is a second try; the winning profile decides the channel and device names, while the
 * identity comes from the model text alone.
 */
#include "driver/stagebox/stagebox_naming.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "driver/profiles/stagebox_profile_matcher.h"

namespace kel::driver {
namespace {

// The length is bounded by the array, so a text that fills it without a NUL is not read past its
// end.
std::string_view fixed_text(const char* text, size_t size) { return std::string_view(text, strnlen(text, size)); }

}  // namespace

StageboxNaming name_stagebox(const StageboxGeometry& g, const EffectiveGeometry& e) {
  const std::string_view model = fixed_text(g.model, sizeof g.model);
  const std::string_view card = fixed_text(g.card_name, sizeof g.card_name);
  const uint16_t inputs = uint16_t(e.inputs);
  const uint16_t outputs = uint16_t(e.outputs);

  StageboxProfile profile = match_stagebox_profile(model.empty() ? "UltraLiteMk3" : model, e.rate, inputs, outputs);
  if (is_generic_profile(profile) && !card.empty()) {
    StageboxProfile by_card = match_stagebox_profile(card, e.rate, inputs, outputs);
    // With 18 inputs and 14 outputs in effect, a card profile of 14 and 14 is refused and the
    // generic one stays.
    if (!is_generic_profile(by_card) && by_card.inputs.size() == inputs && by_card.outputs.size() == outputs)
      profile = std::move(by_card);
  }

  StageboxNaming naming;
  for (uint32_t n = 0; n < StageboxNaming::kSlots; ++n) {
    // With 18 inputs and 10 profile names, n = 9 takes the last profile name and n = 10 becomes
    // "In 11".
    if (n < e.inputs && n < profile.inputs.size())
      std::snprintf(naming.input_names[n], StageboxNaming::kNameBytes, "%s", profile.inputs[n].name.c_str());
    else
      std::snprintf(naming.input_names[n], StageboxNaming::kNameBytes, "In %u", n + 1);
    if (n < e.outputs && n < profile.outputs.size())
      std::snprintf(naming.output_names[n], StageboxNaming::kNameBytes, "%s", profile.outputs[n].name.c_str());
    else
      std::snprintf(naming.output_names[n], StageboxNaming::kNameBytes, "Out %u", n + 1);
  }
  if (is_generic_profile(profile))
    naming.device_name = "Kelvane Audio Stagebox (" + std::string(card.empty() ? model : card) + ")";
  else
    naming.device_name = profile.hal_name;
  naming.identity = model.empty() ? std::string("motu") : std::string(model);
  return naming;
}

}  // namespace kel::driver
