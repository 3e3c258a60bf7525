#pragma once
// Writes a whole boot-card image onto a disk and reads it back: one streaming pass through the
// image reader for the write, a second one for the check, aligned 1 MiB buffers.
#include <cstdint>
#include <memory>
#include <string>

#include "panel/flash/gzip_reader.h"
#include "platform/raw_device.h"

namespace kel::driver::flash {

// Opens the device argument: "fd:N" (a duplicate of descriptor N), a "/dev/" path (an existing
// block device, never created) or any other path (a plain file, created and truncated). Null with
// "не открыть <argument>: <system text>" in error on failure.
std::unique_ptr<platform::IRawDevice> open_image_target(const std::string& device, std::string* error);

// The refusal of an image larger than the card, naming both sizes in bytes.
std::string image_too_large_text(uint64_t image_bytes, uint64_t device_bytes);

// Writes the image to the device named by the argument and reads it back; true when every byte
// written was read back identical. False with the reason in error (passed empty).
bool write_image_to_device(const std::string& image, const std::string& device, const ProgressFn& progress,
                           std::string* error);

// The same on a device already opened; the device is flushed and synced on every path out of the
// write and check, and left open for its owner. Nothing is written unless the image reads whole
// (a gzip image is inflated once and its checksum checked first) and fits the device's known size.
bool write_image_to(const std::string& image, platform::IRawDevice& device, const ProgressFn& progress,
                    std::string* error);

}  // namespace kel::driver::flash
