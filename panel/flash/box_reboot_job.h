#pragma once
// The job that reboots a running box: the remote command "reboot" over ssh.
#include <chrono>
#include <string>

#include "panel/flash/process_runner.h"

namespace kel::driver::flash {

// Runs "reboot" on the box at ip (already checked by the caller) within time_limit; ends with
// "box_rebooting" on exit status 0, else with "коробка не перезагрузилась: " and the output's tail.
void reboot_box_job(const std::string& ip, std::chrono::milliseconds time_limit = kBoxCommandTimeLimit);

}  // namespace kel::driver::flash
