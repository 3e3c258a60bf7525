#pragma once
#include <array>
#include <string_view>

namespace kel::driver {

// Every vendor:model id a profile row may carry; the id map compares against these exactly.
inline constexpr std::array<std::string_view, 43> kProfileModelIds = {
    "motu:m2",
    "motu:m4",
    "motu:m6",
    "motu:octalite",
    "motu:microbook_iic",
    "motu:stage_b16",
    "motu:ultralite_avb",
    "motu:828mk3",
    "motu:896mk3",
    "motu:828_gen5",
    "motu:8pre",
    "motu:4pre",
    "motu:audio_express",
    "motu:ultralite_mk5",
    "motu:ultralite_mk3_hybrid",
    "motu:ultralite_mk3",
    "motu:24ai",
    "motu:24ao",
    "tascam:us16x08",
    "rme:babyface_pro",
    "rme:fireface_ucx_ii",
    "rme:fireface_ucx",
    "rme:fireface_uc",
    "rme:fireface_ufx",
    "rme:fireface_802",
    "rme:digiface_usb",
    "rme:madiface_pro",
    "rme:madiface_usb",
    "rme:hdspe_raydat",
    "rme:hdspe_aio",
    "rme:hdspe_madi",
    "rme:fireface_800",
    "rme:fireface_400",
    "focusrite:scarlett_4i4",
    "focusrite:scarlett_2i2",
    "focusrite:scarlett_18i20",
    "behringer:umc202hd",
    "behringer:umc204hd",
    "behringer:umc404hd",
    "behringer:umc1820",
    "behringer:x32",
    "behringer:wing",
    "roland:octa_capture",
};

// True when id is exactly (case included) one of kProfileModelIds.
constexpr bool is_profile_model_id(std::string_view id) {
  for (std::string_view key : kProfileModelIds) {
    if (key == id) return true;
  }
  return false;
}

}  // namespace kel::driver
