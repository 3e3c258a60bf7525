/*
 * Runs the card writer from the command line: it picks the options out of the arguments, passes
 * the writer a callback that records throttled progress, and turns the outcome into an exit
 * status.
 */
#include "panel/flash/write_image_cli.h"

#include <cstdio>

#include "panel/flash/image_writer.h"
#include "panel/flash/progress_file.h"
#include "panel/flash/progress_throttle.h"

namespace kel::driver::flash {

int run_write_image_cli(const std::vector<std::string>& args) {
  return run_write_image_cli(args, [] { return std::chrono::steady_clock::now(); });
}

int run_write_image_cli(const std::vector<std::string>& args,
                        const std::function<std::chrono::steady_clock::time_point()>& now) {
  std::string image, device, progress_path;
  // Stopping one short of the end guarantees each option a value; when an option is repeated, the
  // last value wins.
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--write-image") image = args[i + 1];
    else if (args[i] == "--device") device = args[i + 1];
    else if (args[i] == "--progress") progress_path = args[i + 1];
  }
  if (image.empty() || device.empty()) return 2;
  ProgressThrottle throttle(now);
  const ProgressFn progress = [&](uint64_t done, uint64_t total, const std::string& stage) {
    if (progress_path.empty() || !throttle.should_write(done, total)) return;
    write_progress_file(progress_path, std::to_string(done) + " " + std::to_string(total) + " " + stage);
  };
  std::string error;
  if (write_image_to_device(image, device, progress, &error)) return 0;
  // The failure line bypasses the throttle, which could otherwise drop it within 200 ms of the
  // last report. Without a progress path the call does nothing.
  write_progress_file(progress_path, "0 0 ошибка: " + error);
  std::fprintf(stderr, "%s\n", error.c_str());
  return 1;
}

}  // namespace kel::driver::flash
