/*
 * Supplies the usage text and option rows for the module routes. Each row writes straight into the
 * caller's MixerModuleOptions, which must outlive the use of the table.
 */
#include "tools/kel-mixer-emu/mixer_module_options.h"

namespace kel::mixeremu {

std::string mixer_module_usage() {
  // Written by hand, not built from the table, so a new row or a changed range needs its line here
  // as well.
  return "  --modules-root DIR      module store listed by GET /api/modules\n"
         "  --signers FILE          allowed signers that the store's packages are checked against\n"
         "  --token TEXT            module routes demand this x-kel-token header (else 403)\n"
         "  --http-status N         module routes answer status N with an error body\n"
         "  --http-delay-ms MS      module routes wait MS before answering\n"
         "  --http-trickle MS       module routes send their reply one byte every MS\n"
         "  --http-garbage          module routes answer bytes that are not HTTP\n"
         "  --other-root            the module list names another modules root\n";
}

emu::OptionTable mixer_module_options(MixerModuleOptions* out) {
  // A delay of 0 is accepted, but a trickle starts at 1 ms. The status may go up to 999, beyond
  // the 599 that --http-fault allows.
  emu::OptionTable t = {
      emu::flag_option({"--http-garbage"}, &out->garbage),
      emu::flag_option({"--other-root"}, &out->other_root),
      emu::text_option("--modules-root", &out->modules_root, "empty path", 1),
      emu::text_option("--signers", &out->signers_path, "empty path", 1),
      emu::text_option("--token", &out->token, "empty token", 1),
      emu::whole_option<uint16_t>("--http-status", 100, 999, &out->status, "not a status"),
      emu::whole_option<uint32_t>("--http-delay-ms", 0, 600'000, &out->delay_ms, "not 0..600000"),
      emu::whole_option<uint32_t>("--http-trickle", 1, 10'000, &out->trickle_byte_ms, "not 1..10000"),
  };
  // Gives the rows that require a value one shared message for its absence. It runs over the
  // finished table, so a row added above is covered too, and flags are left alone.
  for (emu::CommandOption& option : t)
    if (option.value == emu::OptionValue::kRequired) option.missing_why = "missing value";
  return t;
}

}  // namespace kel::mixeremu
