#include "panel/flash/write_image_cli.h"

#include <cstdio>
#include <fstream>

namespace kel::driver::flash {

int run_write_image_cli(const std::vector<std::string>& args) {
  std::string image, device, progress;
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--write-image") image = args[i + 1];
    else if (args[i] == "--device") device = args[i + 1];
    else if (args[i] == "--progress") progress = args[i + 1];
  }
  if (image.empty() || device.empty()) return 2;
  // This build carries no image writer: every write fails without touching the device.
  const std::string error = "запись образа в этой сборке недоступна";
  if (!progress.empty()) {
    std::ofstream out(progress, std::ios::trunc);
    out << "0 0 ошибка: " << error << "\n";
  }
  std::fprintf(stderr, "%s\n", error.c_str());
  return 1;
}

}  // namespace kel::driver::flash
