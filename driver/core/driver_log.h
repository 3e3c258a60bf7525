#pragma once
// The plug-in's process-wide text log. Any thread, real-time ones included, adds a line with logf,
// which only formats into a slot of a fixed ring; a writer thread drains the ring every 50 ms into
// the log file, folds repeated lines and copies lifecycle lines into a size-capped file next to it.
// The log file itself is capped too: past its size it moves to the same name with ".1" (replacing
// the one before) and a fresh file takes its place, so the newest lines are always kept.
#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

#include "driver/core/driver_log_entry.h"
#include "driver/core/i_log_clock.h"

namespace kel::driver {

class DriverLog {
 public:
  static constexpr uint32_t kRingSize = 4096;
  static constexpr size_t kTextSize = 256;
  static constexpr size_t kPathSize = 256;
  static constexpr size_t kLifecyclePathSize = 280;
  static constexpr size_t kPrefixSize = 128;
  static constexpr uint64_t kLifecycleRotateBytes = 262144;
  static constexpr size_t kPinnedHeadBytes = 65536;
  static constexpr uint64_t kLogRotateBytes = 8 * 1024 * 1024;
  static constexpr size_t kRotatedPathSize = kPathSize + 2;

  struct Options {
    // Log file to use; empty: KEL_DRIVER_LOG_FILE, else a user's desktop folder. When the chosen
    // file cannot be opened the temporary folder's KelvaneAudio.log (then KelvaneAudio_<uid>.log) is used.
    std::string path;
    // Start the writer thread; without it entries are written only by drain() and the destructor.
    bool start_writer = true;
    // Clocks for the entries' time stamps; null: the system clocks. Must outlive the log.
    ILogClock* clock = nullptr;
    // Size past which the log file is rotated at the end of a drain.
    uint64_t rotate_bytes = kLogRotateBytes;
  };

  // The process-wide log, constructed with default options on first use and destroyed at exit.
  static DriverLog& instance();

  // Opens the files as the default options say and starts the writer thread.
  DriverLog();
  // Opens the files and starts the writer as the options say; a log without any openable file
  // stays silent (entries fill the ring, later ones are counted as dropped).
  explicit DriverLog(const Options& options);
  // Stops the writer, drains what is left, reports pending repeats and closes the files.
  ~DriverLog();
  DriverLog(const DriverLog&) = delete;
  DriverLog& operator=(const DriverLog&) = delete;

  // Adds one line (printf format, no trailing newline, cut at 255 bytes, control characters
  // escaped); never blocks or allocates. When the slot is busy the line is dropped and counted.
  void logf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  // logf with a va_list.
  void vlogf(const char* fmt, va_list args) __attribute__((format(printf, 2, 0)));

  // The chosen log file's path.
  const char* path() const { return path_; }
  // The lifecycle file's path (the log path plus ".lifecycle").
  const char* lifecycle_path() const { return lifecycle_path_; }
  // The path the log file moves to when it is rotated (the log path plus ".1").
  const char* rotated_path() const { return rotated_path_; }

  // Sets the telemetry epoch and sequence number stamped into each new entry.
  void set_epoch_seq(uint32_t epoch, uint64_t seq);
  // The epoch stamped into new entries.
  uint32_t epoch() const { return epoch_.load(std::memory_order_relaxed); }
  // The sequence number stamped into new entries.
  uint64_t seq() const { return seq_.load(std::memory_order_relaxed); }

  // Writes the ready entries to the log file in claim order, after a WARNING line for entries
  // dropped since the last drain; stops at a slot still being written. Nothing without a log file.
  void drain();

 private:
  void open_files(const Options& options);
  bool try_open_log(const std::string& path);
  void writer_loop();
  void drain_locked();
  void write_entry(const DriverLogEntry& entry);
  void remember_stamps(const DriverLogEntry& entry);
  void flush_repeats();
  void write_lifecycle(const char* prefix, const char* text);
  void rotate_lifecycle(const char* prefix);
  void write_log(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void rotate_log();
  static void format_prefix(char* out, const timespec& wall, uint64_t mono, uint32_t epoch, uint64_t seq);

  // Producer side.
  alignas(64) std::atomic<uint64_t> write_index_{0};
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint32_t> epoch_{0};
  std::atomic<uint64_t> seq_{0};
  ILogClock* clock_;
  DriverLogEntry ring_[kRingSize];

  // Writer side (the writer thread, drain() and the destructor, under drain_mutex_).
  alignas(64) uint64_t read_index_ = 0;
  std::mutex drain_mutex_;
  char path_[kPathSize] = {};
  char lifecycle_path_[kLifecyclePathSize] = {};
  char rotated_path_[kRotatedPathSize] = {};
  FILE* log_file_ = nullptr;
  uint64_t log_size_ = 0;
  uint64_t rotate_bytes_ = kLogRotateBytes;
  FILE* lifecycle_file_ = nullptr;
  uint64_t lifecycle_size_ = 0;
  char last_text_[kTextSize] = {};
  bool has_last_ = false;
  uint64_t repeat_count_ = 0;
  timespec last_wall_{};
  uint64_t last_mono_ = 0;
  uint32_t last_epoch_ = 0;
  uint64_t last_seq_ = 0;
  int64_t last_flush_sec_ = 0;

  std::mutex wake_mutex_;
  std::condition_variable wake_;
  std::atomic<bool> running_{true};
  std::thread writer_;
};

}  // namespace kel::driver
