#pragma once
// The panel's command-line mode that writes a boot-card image onto an external USB disk and exits.
#include <cstdio>
#include <string>
#include <vector>

namespace kel::driver {

// True when one of the arguments (after the program name) is exactly "--write-image".
bool is_card_writer_invocation(const std::vector<std::string>& args);
// The value after the last "--device" that has one; empty when there is none.
std::string card_writer_device(const std::vector<std::string>& args);
// The block device name of a device text "/dev/NAME"; empty when the text has another form.
std::string whole_disk_name(const std::string& device);
// Runs the mode: a device that is not an external USB whole disk is refused with a line on err and
// status 3; otherwise the image writer runs and its status is returned.
int run_card_writer_mode(const std::vector<std::string>& args, std::FILE* err);

}  // namespace kel::driver
