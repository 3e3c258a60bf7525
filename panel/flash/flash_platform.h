#pragma once
// The hooks through which the card-flashing code reaches the operating system. The application
// fills the table once at start; the flashing code owns it afterwards and calls copies of its
// members from its own threads.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "panel/flash/disk_info.h"

namespace kel::driver::flash {

struct Platform {
  std::function<std::string()> pick_image;              // chosen image path, empty when cancelled
  std::function<std::vector<DiskInfo>()> list_disks;    // external USB disks
  std::function<bool(const std::string& image, const std::string& disk, const std::string& progress_path,
                     std::string* error)>
      write_image;                                      // whole image onto a disk
  std::function<void(const std::string& disk)> eject;
  std::string ssh_path;                                 // program for ssh connections to boxes
  std::function<std::string()> update_key_path;         // private key for box updates, empty when none
  std::function<bool(const std::string& ip)> box_ip_known;
  std::string temp_dir;
};

// Moves the table into the flashing code's process-wide state, replacing any earlier one.
void set_platform(Platform platform);
// A copy of the installed table; none before the first set_platform.
std::optional<Platform> installed_platform();

}  // namespace kel::driver::flash
