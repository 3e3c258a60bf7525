/*
 * Records audio into a uniquely named temporary file and publishes it by renaming. open() writes a
 * provisional header, write() appends encoded blocks and counts their bytes, and finish() rewrites
 * the header from that count. The descriptor and the temporary path carry the state: a failed
 * open(), abandon() and finish() clear both, so the destructor removes only a recording that was
 * never finished.
 */
#include "tools/kel-hal-host/wav_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tools/kel-hal-host/wav_file.h"

namespace kel::halhost {
namespace {

// Shared by all writers of the process; together with the process id it gives names such as
// a.wav.tmp-42-0 and a.wav.tmp-42-1.
std::atomic<unsigned> g_temp_counter{0};

std::string errno_text(const std::string& what) { return what + " (" + std::strerror(errno) + ")"; }

}  // namespace

WavWriter::~WavWriter() { abandon(); }

bool WavWriter::open(const std::string& path, const WavFormat& format, std::string* error) {
  abandon();
  if (format.channels == 0 || format.channels > WavFile::kMaxChannels || format.sample_rate == 0 ||
      format.sample_rate > WavFile::kMaxSampleRate) {
    if (error) *error = path + ": unsupported format for writing";
    return false;
  }
  // O_EXCL refuses a name already in use, and only that failure is worth another number; any other
  // ends the loop at once.
  for (int attempt = 0; attempt < 16 && fd_ < 0; ++attempt) {
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, ".tmp-%d-%u", int(::getpid()), g_temp_counter.fetch_add(1));
    temp_path_ = path + suffix;
    fd_ = ::open(temp_path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd_ < 0 && errno != EEXIST) break;
  }
  if (fd_ < 0) {
    if (error) *error = errno_text(temp_path_ + ": cannot create");
    temp_path_.clear();
    return false;
  }
  path_ = path;
  format_ = format;
  data_bytes_ = 0;
  frames_written_ = 0;
  // Reserves the header's space with a data size of 0, so the samples already lie at their final
  // offset when finish() overwrites it.
  const std::vector<uint8_t> h = WavFile::header(format_, 0);
  if (!write_all(h.data(), h.size(), error)) {
    abandon();
    return false;
  }
  return true;
}

bool WavWriter::write_all(const uint8_t* data, size_t size, std::string* error) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd_, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (error) *error = errno_text(temp_path_ + ": write failed");
      return false;
    }
    done += size_t(n);
  }
  return true;
}

bool WavWriter::write(const float* samples, size_t frames, std::string* error) {
  if (fd_ < 0) {
    if (error) *error = "no file is open";
    return false;
  }
  const uint64_t bytes = uint64_t(frames) * format_.channels * wav_bytes_per_sample(format_.sample_format);
  // Tested before encoding, so a refused block leaves both file and counts as they were.
  if (data_bytes_ + bytes > WavFile::max_data_bytes(format_)) {
    if (error) *error = path_ + ": the recording reached the 4 GiB size limit of WAV";
    return false;
  }
  scratch_.clear();
  WavFile::encode_samples(format_.sample_format, samples, frames * format_.channels, &scratch_);
  if (!write_all(scratch_.data(), scratch_.size(), error)) return false;
  data_bytes_ += bytes;
  frames_written_ += frames;
  return true;
}

bool WavWriter::finish(std::string* error) {
  if (fd_ < 0) {
    if (error) *error = "no file is open";
    return false;
  }
  const std::vector<uint8_t> h = WavFile::header(format_, uint32_t(data_bytes_));
  bool ok = ::lseek(fd_, 0, SEEK_SET) == 0;
  if (!ok && error) *error = errno_text(temp_path_ + ": seek failed");
  ok = ok && write_all(h.data(), h.size(), error);
  // The data must reach the disk before the rename, or a crash could leave the target name on
  // incomplete contents.
  if (ok && ::fsync(fd_) != 0) {
    ok = false;
    if (error) *error = errno_text(temp_path_ + ": sync failed");
  }
  // The descriptor is closed even after an earlier failure, whose error text is then kept.
  if (::close(fd_) != 0 && ok) {
    ok = false;
    if (error) *error = errno_text(temp_path_ + ": close failed");
  }
  fd_ = -1;
  if (ok && ::rename(temp_path_.c_str(), path_.c_str()) != 0) {
    ok = false;
    if (error) *error = errno_text(path_ + ": cannot rename the recording into place");
  }
  if (!ok) ::unlink(temp_path_.c_str());
  temp_path_.clear();
  return ok;
}

// Does nothing when neither a descriptor nor a path is held, so open() and the destructor can call
// it in any state.
void WavWriter::abandon() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!temp_path_.empty()) {
    ::unlink(temp_path_.c_str());
    temp_path_.clear();
  }
}

}  // namespace kel::halhost
