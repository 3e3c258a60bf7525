#pragma once
// The operating-system hooks that the panel hands to the card-flashing code at start.
#include <functional>
#include <string>
#include <vector>

#include "panel/flash/disk_info.h"
#include "platform/raw_disk_opener.h"

namespace kel::driver {

// The whole external USB disks in name order, each with the mount of a valid STAGEBOX volume on it
// (a mounted vfat partition labelled STAGEBOX that passes the stagebox-card test); empty when none.
std::vector<flash::DiskInfo> list_usb_disks();

// Asks the user for a card image (*.gz, *.img) with the picker; its path, empty when cancelled.
std::string pick_image_file();

// Unmounts and flushes a whole disk known to the system; other names are ignored.
void eject_disk(const std::string& disk);

// Writes the compressed image onto the whole external USB disk through a descriptor from opener,
// then ejects the disk with eject (also after a failure once the disk was unmounted); false with
// the reason in error (taken from the progress file's line when the writer failed).
bool write_image_privileged(const std::string& image, const std::string& disk, const std::string& progress_path,
                            std::string* error, const platform::RawDiskOpener& opener,
                            const std::function<void(const std::string&)>& eject = eject_disk);

// The key file the update key comes from: the site key system_support_dir()/panel_update_key when
// one is installed, else the packaged resource in resources_dir (empty when there is none).
std::string update_key_source(const std::string& resources_dir);

// True when source is a regular file (no link followed) of 1 byte to 16 KiB: an update key that
// provide_update_key would take.
bool update_key_present(const std::string& source);

// Copies the update key from source into dest_dir/panel_update_key with mode 0600 (written to a
// private temporary file and renamed; rewritten only when its content differs) and returns that
// path; empty when the source is missing, empty, over 16 KiB or not a regular file, or the target
// is a link or cannot be written. The key's content is never logged.
std::string provide_update_key(const std::string& source, const std::string& dest_dir);

}  // namespace kel::driver
