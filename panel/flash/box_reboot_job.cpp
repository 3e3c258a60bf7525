/*
 * Runs one remote reboot command and reports the outcome through finish_job exactly once on each
 * return path. The command's output goes to a temporary file, whose tail explains a failure.
 */
#include "panel/flash/box_reboot_job.h"

#include "panel/flash/box_ssh_argv.h"
#include "panel/flash/flash_state.h"

namespace kel::driver::flash {

void reboot_box_job(const std::string& ip, std::chrono::milliseconds time_limit) {
  std::string error;
  const std::vector<std::string> argv = box_ssh_argv(ip, "reboot", &error);
  if (argv.empty()) {
    finish_job(error, "", {});
    return;
  }
  const std::string output = temp_file("kel-flash-reboot.txt");
  if (output.empty()) {
    finish_job(kNoTempDirError, "", {});
    return;
  }
  if (run_process_within(argv, "", output, time_limit) == 0) {
    finish_job("", "box_rebooting", {});
    return;
  }
  finish_job("коробка не перезагрузилась: " + read_output_tail(output), "", {});
}

}  // namespace kel::driver::flash
