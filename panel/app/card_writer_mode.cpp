/*
 * Recognises the card-writing command line and checks its target before handing all arguments to
 * the image writer. The last "--device" value is reduced to a disk name, and only an external USB
 * disk gets past the check.
 */
#include "panel/app/card_writer_mode.h"

#include "panel/flash/write_image_cli.h"
#include "platform/disks.h"

namespace kel::driver {

bool is_card_writer_invocation(const std::vector<std::string>& args) {
  for (const std::string& arg : args)
    if (arg == "--write-image") return true;
  return false;
}

std::string card_writer_device(const std::vector<std::string>& args) {
  std::string device;
  // Stopping one short means a trailing "--device" without a value is ignored and an earlier value
  // stands.
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "--device") device = args[i + 1];
  return device;
}

std::string whole_disk_name(const std::string& device) {
  static const std::string kPrefix = "/dev/";
  // "/dev/sdb" gives "sdb", while "/dev/" alone or "sdb" gives an empty name, which the caller
  // refuses.
  if (device.size() <= kPrefix.size() || device.compare(0, kPrefix.size(), kPrefix) != 0) return {};
  return device.substr(kPrefix.size());
}

int run_card_writer_mode(const std::vector<std::string>& args, std::FILE* err) {
  const std::string device = card_writer_device(args);
  const std::string name = whole_disk_name(device);
  if (name.empty() || !platform::disks::is_external_usb_disk(name)) {
    std::fprintf(err, "отказ: %s — не внешняя USB-флешка\n", device.c_str());
    std::fflush(err);
    return 3;
  }
  return flash::run_write_image_cli(args);
}

}  // namespace kel::driver
