#pragma once
// The command line of the mixer emulator's module routes: the store they list, the token they
// demand and their scripted faults.
#include <cstdint>
#include <string>

#include "tools/emu-support/option_table.h"

namespace kel::mixeremu {

struct MixerModuleOptions {
  std::string modules_root;     // the module store GET /api/modules lists; empty: an empty list
  std::string signers_path;     // allowed signers of the store's packages; empty: none verify
  std::string token;            // required x-kel-token value; empty: no check
  uint16_t status = 0;          // > 0: every module route answers this status with an error body
  uint32_t delay_ms = 0;        // wait before answering
  uint32_t trickle_byte_ms = 0; // > 0: send the reply one byte this often
  bool garbage = false;         // answer bytes that are not HTTP
  bool other_root = false;      // the list names another modules root than the store's
};

// The usage lines of the module options.
std::string mixer_module_usage();

// The rows of the module options, storing into *out; a missing value is worded "missing value".
emu::OptionTable mixer_module_options(MixerModuleOptions* out);

}  // namespace kel::mixeremu
