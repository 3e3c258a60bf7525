#include "driver/profiles/stagebox_profile_matcher.h"

#include <initializer_list>

#include "driver/profiles/contains_ignoring_case.h"
#include "driver/profiles/generic_profile.h"
#include "driver/profiles/profile_model_ids.h"
#include "driver/profiles/profile_row_builder.h"
#include "driver/profiles/profile_tables.h"

namespace kel::driver {
namespace {

bool has_any(std::string_view name, std::initializer_list<std::string_view> needles) {
  for (std::string_view needle : needles) {
    if (contains_ignoring_case(name, needle)) return true;
  }
  return false;
}

bool has_both(std::string_view name, std::string_view a, std::string_view b) {
  return contains_ignoring_case(name, a) && contains_ignoring_case(name, b);
}

std::string_view rme_model_id(std::string_view name, uint16_t input_count) {
  if (has_any(name, {"babyface"})) return "rme:babyface_pro";
  if (has_any(name, {"ucx ii", "ucxii"})) return "rme:fireface_ucx_ii";
  if (has_any(name, {"ucx"})) return "rme:fireface_ucx";
  if (has_any(name, {"fireface uc", "firefaceuc"})) return "rme:fireface_uc";
  if (has_any(name, {"ufx"})) return "rme:fireface_ufx";
  if (has_any(name, {"802"})) return "rme:fireface_802";
  if (has_any(name, {"digiface"})) return "rme:digiface_usb";
  if (has_any(name, {"madiface pro", "madifacepro"})) return "rme:madiface_pro";
  if (has_any(name, {"madiface"})) return "rme:madiface_usb";
  if (has_any(name, {"raydat"})) return "rme:hdspe_raydat";
  if (has_any(name, {"aio"})) return "rme:hdspe_aio";
  if (has_any(name, {"hdspe madi", "hdspmadi"})) return "rme:hdspe_madi";
  if (has_any(name, {"800"}) || input_count > 20) return "rme:fireface_800";
  return "rme:fireface_400";
}

std::string_view scarlett_model_id(std::string_view name, uint16_t input_count) {
  if (input_count == 3 || input_count == 4 || has_any(name, {"4i4"})) {
    return "focusrite:scarlett_4i4";
  }
  if (input_count == 1 || input_count == 2 || has_any(name, {"2i2"})) {
    return "focusrite:scarlett_2i2";
  }
  return "focusrite:scarlett_18i20";
}

std::string_view umc_model_id(std::string_view name, uint16_t in, uint16_t out) {
  if (has_any(name, {"202"}) || (in == 2 && out == 2)) return "behringer:umc202hd";
  if (has_any(name, {"204"}) || (in == 2 && out == 4)) return "behringer:umc204hd";
  if (has_any(name, {"404"}) || (in == 4 && out == 4)) return "behringer:umc404hd";
  return "behringer:umc1820";
}

// The keyword steps, first hit wins; empty when none holds.
std::string_view keyword_model_id(std::string_view name, uint16_t in, uint16_t out,
                                  std::string_view variant) {
  if (has_any(name, {"m2"})) return "motu:m2";
  if (has_any(name, {"m4"})) return "motu:m4";
  if (has_any(name, {"m6"})) return "motu:m6";
  if (has_any(name, {"octalite"})) return "motu:octalite";
  if (has_any(name, {"microbook"}) || name == "IIc" || name == "iic") return "motu:microbook_iic";
  if (has_any(name, {"stage-b16", "stageb16"})) return "motu:stage_b16";
  if (has_any(name, {"ultralite avb", "ultraliteavb"})) return "motu:ultralite_avb";
  if (has_any(name, {"828mk3"})) return "motu:828mk3";
  if (has_any(name, {"896mk3"})) return "motu:896mk3";
  if (has_both(name, "828", "gen5")) return "motu:828_gen5";
  if (has_any(name, {"8pre"})) return "motu:8pre";
  if (has_any(name, {"4pre"})) return "motu:4pre";
  if (has_any(name, {"audio express", "audioexpress"})) return "motu:audio_express";
  if (has_any(name, {"mk5"})) return "motu:ultralite_mk5";
  if (has_any(name, {"ultralite"}) || has_both(name, "motu", "mk3") ||
      has_both(name, "motu", "firewire")) {
    if (variant == "hybrid" || has_any(name, {"hybrid"})) return "motu:ultralite_mk3_hybrid";
    return "motu:ultralite_mk3";
  }
  if (has_any(name, {"24ai"}) || has_both(name, "motu", "24a")) return "motu:24ai";
  if (has_any(name, {"24ao"})) return "motu:24ao";
  if (has_any(name, {"us16x08", "us-16x08"}) || has_both(name, "tascam", "16x08")) {
    return "tascam:us16x08";
  }
  if (has_any(name, {"octa-capture", "octacapture", "ua-1010", "ua1010", "rdusb0120"}) ||
      has_both(name, "roland", "octa")) {
    return "roland:octa_capture";
  }
  if (has_any(name, {"fireface", "babyface", "ufx", "ucx", "digiface", "madiface", "hdspe",
                     "raydat"}) ||
      has_both(name, "rme", "ff")) {
    return rme_model_id(name, in);
  }
  if (has_any(name, {"scarlett", "focusrite", "18i20"})) return scarlett_model_id(name, in);
  if (has_any(name, {"umc"})) return umc_model_id(name, in, out);
  if (has_any(name, {"wing", "w-live", "wlive", "ngc-rack", "ngc-full", "ngc-compact"})) {
    return "behringer:wing";
  }
  if (has_any(name, {"x32", "m32", "xr18", "x-usb", "xusb", "x-uf", "xuf", "x-live", "xlive",
                     "dn32"}) ||
      has_both(name, "behringer", "usb")) {
    return "behringer:x32";
  }
  return {};
}

}  // namespace

std::string_view resolve_stagebox_profile_id(std::string_view name, uint16_t input_count,
                                             uint16_t output_count, std::string_view variant) {
  if (name.empty()) return {};
  // Only an exact id names a row through the id map (every row fails the generic test); any
  // other text with a ':' falls through to the keyword steps.
  if (name.find(':') != std::string_view::npos) {
    for (std::string_view key : kProfileModelIds) {
      if (key == name) return key;
    }
  }
  return keyword_model_id(name, input_count, output_count, variant);
}

StageboxProfile build_profile_by_id(std::string_view id, uint32_t rate, uint16_t input_count,
                                    uint16_t output_count) {
  if (const ProfileRow* row = find_profile_row(id)) return build_profile_row(*row, rate);
  return build_generic_profile(id, input_count, output_count);
}

StageboxProfile match_stagebox_profile(std::string_view name, uint32_t rate, uint16_t input_count,
                                       uint16_t output_count, std::string_view variant) {
  const std::string_view id = resolve_stagebox_profile_id(name, input_count, output_count, variant);
  if (id.empty()) return build_generic_profile(name, input_count, output_count);
  return build_profile_by_id(id, rate, input_count, output_count);
}

}  // namespace kel::driver
