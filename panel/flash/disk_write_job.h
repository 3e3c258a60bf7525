#pragma once
// The card jobs: the whole loaded image written onto a card through the application's privileged
// writer (its progress read from the writer's progress file), or the changed release files copied
// onto a card's mounted STAGEBOX volume. Run on the flash job thread; each ends with finish_job.
#include <atomic>
#include <chrono>
#include <string>

#include "panel/flash/disk_info.h"

namespace kel::driver::flash {

// How often the progress poller reads the writer's progress file.
inline constexpr std::chrono::milliseconds kProgressPollInterval{300};

// full: writes the loaded image whole onto disk through the write_image hook ("flash_written"),
// handing it the inflated copy that the inspection checked.
// Otherwise: updates the card mounted at disk.stagebox from the loaded release and ejects it
// ("flash_updated", or "flash_up_to_date" when nothing had to be written).
void write_disk_job(const DiskInfo& disk, bool full);

// While keep_going holds: reads "<done> <total> <stage>" from the progress file and reports it
// with set_progress, then pauses interval. A missing file or an incomplete line changes nothing.
void poll_progress_file(const std::atomic<bool>& keep_going, const std::string& path,
                        std::chrono::milliseconds interval = kProgressPollInterval);

}  // namespace kel::driver::flash
