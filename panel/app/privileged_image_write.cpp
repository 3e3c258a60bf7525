/*
 * Writes an image to a USB disk through a descriptor supplied by the opener hook. The disk must
 * first pass the external USB check and be unmounted; only then is it opened and handed to the
 * write-image command, which reports through the progress file. The eject hook runs after a
 * refused open as well as after the write, but not when the disk was turned down before opening.
 */
#include <unistd.h>

#include <fstream>

#include "panel/app/flash_hooks.h"
#include "panel/flash/write_image_cli.h"
#include "platform/disk_eject.h"
#include "platform/disk_partitions.h"
#include "platform/disks.h"

namespace kel::driver {

// Only a name found in the current whole-disk list reaches the platform call; for another name
// nothing happens.
void eject_disk(const std::string& disk) {
  for (const std::string& name : platform::disks::whole_disk_names())
    if (name == disk) return platform::disks::eject_disk(disk);
}

bool write_image_privileged(const std::string& image, const std::string& disk, const std::string& progress_path,
                            std::string* error, const platform::RawDiskOpener& opener,
                            const std::function<void(const std::string&)>& eject) {
  std::string why;
  if (!platform::disks::is_external_usb_disk(disk)) {
    why = "диск " + disk + " не внешняя USB-флешка";
  } else if (!platform::disks::unmount_disk(disk, nullptr)) {
    why = "не удалось отмонтировать диск " + disk;
  }
  if (!why.empty()) {
    if (error) *error = why;
    return false;
  }
  platform::RawDiskOpenResult opened;
  if (opener) opened = opener("/dev/" + disk);
  else opened.text = "no disk opener";
  if (opened.fd < 0) {
    if (error)
      *error = opened.text.empty() ? "запись отменена (окно пароля закрыто)"
                                   : "запись отменена или доступ к диску не выдан: " + opened.text;
    if (eject) eject(disk);
    return false;
  }
  // The command receives the open descriptor as text, so descriptor 7 is passed as "fd:7"; it has
  // to stay open until the command returns.
  const int status = flash::run_write_image_cli(
      {"--write-image", image, "--device", "fd:" + std::to_string(opened.fd), "--progress", progress_path});
  ::close(opened.fd);
  if (eject) eject(disk);
  if (status == 0) return true;
  std::ifstream in(progress_path);
  std::string line;
  std::getline(in, line);
  const std::string marker = "ошибка: ";
  const size_t at = line.find(marker);
  // A missing or empty progress file leaves the line empty, so the marker is not found and the
  // general message is given.
  if (error) *error = at == std::string::npos ? "запись не удалась" : line.substr(at + marker.size());
  return false;
}

}  // namespace kel::driver
