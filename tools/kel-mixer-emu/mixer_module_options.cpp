#include "tools/kel-mixer-emu/mixer_module_options.h"

#include "tools/kel-mixer-emu/whole_number.h"

namespace kel::mixeremu {

std::string mixer_module_usage() {
  return "  --modules-root DIR      module store listed by GET /api/modules\n"
         "  --signers FILE          allowed signers that the store's packages are checked against\n"
         "  --token TEXT            module routes demand this x-kel-token header (else 403)\n"
         "  --http-status N         module routes answer status N with an error body\n"
         "  --http-delay-ms MS      module routes wait MS before answering\n"
         "  --http-trickle MS       module routes send their reply one byte every MS\n"
         "  --http-garbage          module routes answer bytes that are not HTTP\n"
         "  --other-root            the module list names another modules root\n";
}

bool parse_mixer_module_option(std::string_view arg, const std::string_view* value, MixerModuleOptions* out,
                               bool* handled, bool* took_value, std::string* why) {
  *handled = true;
  *took_value = false;
  if (arg == "--http-garbage") return out->garbage = true, true;
  if (arg == "--other-root") return out->other_root = true, true;
  const bool takes_value = arg == "--modules-root" || arg == "--signers" || arg == "--token" ||
                           arg == "--http-status" || arg == "--http-delay-ms" || arg == "--http-trickle";
  if (!takes_value) return *handled = false, true;
  if (value == nullptr) return *why = "missing value", false;
  *took_value = true;
  if (arg == "--modules-root") {
    if (value->empty()) return *why = "empty path", false;
    out->modules_root = std::string(*value);
  } else if (arg == "--signers") {
    if (value->empty()) return *why = "empty path", false;
    out->signers_path = std::string(*value);
  } else if (arg == "--token") {
    if (value->empty()) return *why = "empty token", false;
    out->token = std::string(*value);
  } else if (arg == "--http-status") {
    if (!parse_whole<uint16_t>(*value, 100, 999, &out->status)) return *why = "not a status", false;
  } else if (arg == "--http-delay-ms") {
    if (!parse_whole<uint32_t>(*value, 0, 600'000, &out->delay_ms)) return *why = "not 0..600000", false;
  } else if (!parse_whole<uint32_t>(*value, 1, 10'000, &out->trickle_byte_ms)) {
    return *why = "not 1..10000", false;
  }
  return true;
}

}  // namespace kel::mixeremu
