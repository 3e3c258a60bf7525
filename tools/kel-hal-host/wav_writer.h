#pragma once
// Writes a WAV file a block at a time: the audio goes to a temporary file next to the target, and
// only a finished file, with its final sizes in the header, is renamed into place.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/kel-hal-host/wav_format.h"

namespace kel::halhost {

class WavWriter {
 public:
  WavWriter() = default;
  ~WavWriter();
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;

  // Creates the temporary file for a WAV at path in format; false with an error text.
  bool open(const std::string& path, const WavFormat& format, std::string* error);
  // Appends frames of interleaved samples; false with an error text when writing fails or the file
  // would pass the 4 GiB limit of the format (nothing of this call is written then).
  bool write(const float* samples, size_t frames, std::string* error);
  // Writes the final header, syncs and renames the file into place; false with an error text, in
  // which case the temporary file is removed.
  bool finish(std::string* error);
  // Drops the temporary file without touching the target.
  void abandon();

  bool is_open() const { return fd_ >= 0; }
  uint64_t frames_written() const { return frames_written_; }

 private:
  bool write_all(const uint8_t* data, size_t size, std::string* error);

  int fd_ = -1;
  std::string path_;
  std::string temp_path_;
  WavFormat format_;
  uint64_t data_bytes_ = 0;
  uint64_t frames_written_ = 0;
  std::vector<uint8_t> scratch_;
};

}  // namespace kel::halhost
