#pragma once
// The box update job: the box lists the digests of its installed release files ("manifest"), the
// changed files of the loaded release are packed into a payload and handed to its installer
// ("install"). Run on the flash job thread; ends with finish_job on every path.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "panel/flash/box_payload.h"
#include "panel/flash/process_runner.h"

namespace kel::driver::flash {

// The time limits of the two remote commands, and a tap through which every payload byte passes
// on its way to the payload file (tests hold the build there).
struct BoxUpdateLimits {
  std::chrono::milliseconds manifest = kBoxCommandTimeLimit;
  std::chrono::milliseconds install = kBoxInstallTimeLimit;
  std::function<bool(const uint8_t* data, size_t len, const PayloadSink& next)> payload_tap;
};

// Updates the box at ip (already checked by the caller) from the loaded image: "box_up_to_date"
// when nothing differs, else "box_written" with the written paths; the Russian error otherwise.
void write_box(const std::string& ip, const BoxUpdateLimits& limits = {});

// The box's digest map from the output of "manifest": lines of at least 67 bytes with a space at
// byte 64; the digest is bytes 0-63, the path bytes 66 to the end of the line; later lines win.
std::map<std::string, std::string> parse_box_manifest(const std::string& text);

}  // namespace kel::driver::flash
