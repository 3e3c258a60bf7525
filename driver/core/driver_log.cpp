/*
 * Collects log lines from many threads in a ring and writes them to files from one drain at a
 * time. A producer claims a number, fills the matching slot and marks it ready; the drain, run by
 * the writer thread, by callers or by the destructor, takes slots in claim order. Each slot's turn
 * word holds a claim and a state, and it alone decides who may touch the slot. The drain also
 * folds repeated lines, copies lifecycle lines to a second file and rotates both files. File and
 * repeat state belongs to the holder of drain_mutex_.
 */
#include "driver/core/driver_log.h"

#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>
#include <sys/stat.h>
#include <unistd.h>

#include "common/build/build_stamp.h"
#include "common/text/lifecycle_filter.h"
#include "driver/core/log_file_io.h"
#include "driver/core/log_text_escape.h"
#include "driver/core/system_log_clock.h"
#include "driver/core/user_desktop_log.h"
#include "platform/paths.h"
#include "platform/rt_thread.h"

namespace kel::driver {
namespace {

using Entry = DriverLogEntry;

constexpr const char* kTmpLogName = "KelvaneAudio.log";

ILogClock& system_clock() {
  // Built during the construction of the first log that needs it, so for the instance() log it is
  // destroyed later than the log and the final drain can still use it.
  static SystemLogClock clock;
  return clock;
}

// Copies a path into a fixed field; false (field untouched) when it does not fit.
template <size_t N>
bool set_path(char (&field)[N], const std::string& path) {
  // N includes the terminating NUL, so a path of exactly N characters is refused.
  if (path.size() >= N) return false;
  std::memcpy(field, path.c_str(), path.size() + 1);
  return true;
}

}  // namespace

DriverLog& DriverLog::instance() {
  static DriverLog log;
  return log;
}

DriverLog::DriverLog() : DriverLog(Options{}) {}

DriverLog::DriverLog(const Options& options)
    : clock_(options.clock ? options.clock : &system_clock()), rotate_bytes_(options.rotate_bytes) {
  for (uint32_t s = 0; s < kRingSize; ++s) {
    // Slot s starts free for claim s, which lets the first lap of claims through.
    ring_[s].turn.store(Entry::make_turn(s, Entry::kFree), std::memory_order_relaxed);
    ring_[s].refused.store(0, std::memory_order_relaxed);
  }
  const std::string tmp_default = platform::paths::tmp_file(kTmpLogName);
  set_path(path_, tmp_default);
  set_path(lifecycle_path_, tmp_default + ".lifecycle");
  open_files(options);
  if (options.start_writer) {
    try {
      // Started after the ring and the files are ready, since the thread drains at once.
      writer_ = std::thread([this] { writer_loop(); });
    } catch (const std::system_error&) {
      // No writer thread: entries wait in the ring for drain() or the destructor.
    }
  }
  if (log_file_) logf("=== KelvaneAudio driver log started === build=%s", kBuildStamp);
}

DriverLog::~DriverLog() {
  {
    // Changed under the mutex, so the writer cannot test the flag, miss the notify and then sleep
    // out its full wait.
    std::lock_guard<std::mutex> lock(wake_mutex_);
    running_.store(false, std::memory_order_relaxed);
  }
  wake_.notify_all();
  // The writer must be gone before the last drain, which picks up lines logged after its final
  // round.
  if (writer_.joinable()) writer_.join();
  std::lock_guard<std::mutex> guard(drain_mutex_);
  drain_locked();
  flush_repeats();
  if (lifecycle_file_) std::fclose(lifecycle_file_);
  if (log_file_) std::fclose(log_file_);
  lifecycle_file_ = nullptr;
  log_file_ = nullptr;
}

bool DriverLog::try_open_log(const std::string& path) {
  if (!set_path(path_, path)) return false;
  log_file_ = open_log_for_append(path_);
  return log_file_ != nullptr;
}

// Tries the path from the options, then the environment variable, or the desktop log when neither
// is set. If that fails, the temporary folder follows, first under the common name and then under
// one with the user id. Without a file, logging goes on but nothing is written.
void DriverLog::open_files(const Options& options) {
  std::string chosen = options.path;
  if (chosen.empty()) {
    const char* env = std::getenv("KEL_DRIVER_LOG_FILE");
    if (env && *env) chosen = env;
  }
  if (!chosen.empty()) {
    try_open_log(chosen);
  } else {
    log_file_ = open_user_desktop_log(path_, sizeof path_);
  }
  if (!log_file_ && !try_open_log(platform::paths::tmp_file(kTmpLogName))) {
    char name[64];
    std::snprintf(name, sizeof name, "KelvaneAudio_%u.log", unsigned(getuid()));
    try_open_log(platform::paths::tmp_file(name));
  }
  if (!log_file_) return;
  // Bytes from earlier runs count towards rotation, because the file is appended to.
  if (std::fseek(log_file_, 0, SEEK_END) == 0) {
    const long end = std::ftell(log_file_);
    if (end > 0) log_size_ = uint64_t(end);
  }
  // Built only now, from the path that finally opened.
  std::snprintf(rotated_path_, sizeof rotated_path_, "%s.1", path_);
  std::snprintf(lifecycle_path_, sizeof lifecycle_path_, "%s.lifecycle", path_);
  lifecycle_file_ = open_log_for_append(lifecycle_path_);
  if (lifecycle_file_ && std::fseek(lifecycle_file_, 0, SEEK_END) == 0) {
    const long end = std::ftell(lifecycle_file_);
    if (end > 0) lifecycle_size_ = uint64_t(end);
  }
}

void DriverLog::set_epoch_seq(uint32_t epoch, uint64_t seq) {
  epoch_.store(epoch, std::memory_order_relaxed);
  seq_.store(seq, std::memory_order_relaxed);
}

void DriverLog::logf(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  vlogf(fmt, args);
  va_end(args);
}

void DriverLog::vlogf(const char* fmt, va_list args) {
  // The number is unique and fixes both the slot and the line's place in the output, even when the
  // claim is refused below.
  const uint64_t claim = write_index_.fetch_add(1, std::memory_order_relaxed);
  Entry& e = ring_[claim % kRingSize];
  uint64_t expected = Entry::make_turn(claim, Entry::kFree);
  // Succeeds only when the slot is free for exactly this claim. In a ring of 8, claim 11 gets slot
  // 3 only after claim 3 has been drained; otherwise the line is dropped, so the caller does not
  // wait for the drain.
  if (!e.turn.compare_exchange_strong(expected, Entry::make_turn(claim, Entry::kWriting), std::memory_order_acquire,
                                      std::memory_order_relaxed)) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    // Record the refused claim so the drain can step over this slot's turn when it reaches it.
    uint64_t mark = e.refused.load(std::memory_order_relaxed);
    // The mark only grows, so an older refusal cannot hide a newer one. It holds claim + 1, which
    // leaves 0 for none.
    while (mark < claim + 1 &&
           !e.refused.compare_exchange_weak(mark, claim + 1, std::memory_order_release, std::memory_order_relaxed)) {
    }
    return;
  }
  // From here until the ready turn is stored, the slot belongs to this producer alone.
  e.wall = clock_->wall();
  e.mono = clock_->mono_ns();
  e.epoch = epoch_.load(std::memory_order_relaxed);
  e.seq = seq_.load(std::memory_order_relaxed);
  char formatted[kTextSize];
  // Longer text is cut to the buffer; a null or failing format gives an empty line.
  if (!fmt || std::vsnprintf(formatted, sizeof formatted, fmt, args) < 0) formatted[0] = '\0';
  escape_log_text(formatted, e.text, sizeof e.text);
  // The release makes the fields above visible to the drain that acquires this turn.
  e.turn.store(Entry::make_turn(claim, Entry::kReady), std::memory_order_release);
}

void DriverLog::writer_loop() {
  platform::set_current_thread_name("KelDriverLog");
  while (running_.load(std::memory_order_relaxed)) {
    drain();
    std::unique_lock<std::mutex> lock(wake_mutex_);
    // Producers do not notify, so a line may wait about 50 ms; the destructor's notify ends the
    // wait early.
    wake_.wait_for(lock, std::chrono::milliseconds(50), [this] { return !running_.load(std::memory_order_relaxed); });
  }
}

void DriverLog::drain() {
  // Keeps the ring to one reader at a time when callers drain alongside the writer thread.
  std::lock_guard<std::mutex> guard(drain_mutex_);
  drain_locked();
}

void DriverLog::drain_locked() {
  if (!log_file_) return;
  // Taken and cleared in one step, so a drop counted meanwhile is kept for the next drain.
  const uint64_t dropped = dropped_.exchange(0, std::memory_order_relaxed);
  if (dropped != 0) {
    write_log("[WARNING] DriverLog dropped %llu entries due to ring overflow\n",
              static_cast<unsigned long long>(dropped));
  }
  const uint64_t w = write_index_.load(std::memory_order_acquire);
  // Claims more than one lap back have lost their slots. In a ring of 8 with w at 20 and
  // read_index_ at 5, reading resumes at 12.
  if (w - read_index_ >= uint64_t(kRingSize) + 1) read_index_ = w - kRingSize;
  while (read_index_ != w) {
    const uint64_t j = read_index_;
    Entry& e = ring_[j % kRingSize];
    uint64_t turn = e.turn.load(std::memory_order_acquire);
    const uint64_t claim = Entry::claim_of(turn);
    const uint64_t state = Entry::state_of(turn);
    const uint64_t next = Entry::make_turn(j + kRingSize, Entry::kFree);
    // Stops rather than skips, so lines stay in claim order; the next drain resumes here.
    if (state == Entry::kWriting) break;
    if (state == Entry::kReady) {
      // The slot holds this claim's entry, or an older one left behind when the drain skipped ahead.
      if (claim <= j) {
        write_entry(e);
        e.turn.store(next, std::memory_order_release);
      }
    } else if (claim < j) {
      // An older claim's turn left behind by a skip ahead: hand the slot to the next lap. A producer
      // of that claim still on its way finds the turn gone and counts a drop.
      if (!e.turn.compare_exchange_strong(turn, next, std::memory_order_acq_rel, std::memory_order_relaxed)) break;
    } else if (claim == j) {
      // This claim was refused (its slot was busy when it came); otherwise its producer is still on its way.
      if (e.refused.load(std::memory_order_acquire) != j + 1) break;
      // Passes the slot on to claim j + kRingSize, which would otherwise be refused as well.
      if (!e.turn.compare_exchange_strong(turn, next, std::memory_order_acq_rel, std::memory_order_relaxed)) break;
    }
    ++read_index_;
  }
  if (repeat_count_ != 0) {
    flush_repeats();
    // The next equal line is then written in full: three equal lines in one second and one drain
    // give the line and a count of 2, and a fourth in a later drain appears as text again.
    has_last_ = false;
  }
  std::fflush(log_file_);
  if (lifecycle_file_) std::fflush(lifecycle_file_);
  // Checked after the whole batch, so the file may pass the limit by what one drain writes.
  if (log_size_ >= rotate_bytes_) rotate_log();
}

void DriverLog::write_log(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = std::vfprintf(log_file_, format, args);
  va_end(args);
  if (n > 0) log_size_ += uint64_t(n);
}

void DriverLog::rotate_log() {
  // The full file moves aside whole (replacing the previous one) and a fresh one takes its name;
  // when it cannot move, it is kept and tried again after the next drain.
  if (std::rename(path_, rotated_path_) != 0) return;
  // The open stream followed the file to its new name, so this close completes the rotated file.
  std::fclose(log_file_);
  log_file_ = open_log_for_append(path_);
  log_size_ = 0;
  if (!log_file_) log_file_ = open_log_for_append(rotated_path_);  // keep writing somewhere
  if (!log_file_) return;
  char prefix[kPrefixSize];
  format_prefix(prefix, clock_->wall(), clock_->mono_ns(), epoch_.load(std::memory_order_relaxed),
                seq_.load(std::memory_order_relaxed));
  write_log("%s === KelvaneAudio driver log rotated (previous lines in %s) === build=%s\n", prefix, rotated_path_,
            kBuildStamp);
  std::fflush(log_file_);
}

void DriverLog::remember_stamps(const DriverLogEntry& entry) {
  last_wall_ = entry.wall;
  last_mono_ = entry.mono;
  last_epoch_ = entry.epoch;
  last_seq_ = entry.seq;
}

void DriverLog::write_entry(const DriverLogEntry& entry) {
  const int64_t since_last = int64_t(entry.wall.tv_sec) - int64_t(last_wall_.tv_sec);
  // Compares whole seconds: 10.0 and 11.9 are one apart and fold, 10.9 and 12.0 are two apart and
  // do not. A clock that stepped back ends the run.
  const bool repeat = has_last_ && std::strcmp(entry.text, last_text_) == 0 && since_last >= 0 && since_last < 2;
  if (repeat) {
    ++repeat_count_;
    remember_stamps(entry);
    // A long run thus reports its count when the second changes, not just at its end. The stamps
    // are updated first because the count line carries them.
    if (int64_t(entry.wall.tv_sec) > last_flush_sec_) flush_repeats();
    return;
  }
  // The count of the previous text must go out before the new line and before its stamps are
  // overwritten.
  flush_repeats();
  char prefix[kPrefixSize];
  format_prefix(prefix, entry.wall, entry.mono, entry.epoch, entry.seq);
  write_log("%s %s\n", prefix, entry.text);
  write_lifecycle(prefix, entry.text);
  std::snprintf(last_text_, sizeof last_text_, "%s", entry.text);
  remember_stamps(entry);
  last_flush_sec_ = int64_t(entry.wall.tv_sec);
  has_last_ = true;
  repeat_count_ = 0;
}

void DriverLog::flush_repeats() {
  if (!log_file_ || repeat_count_ == 0) return;
  char prefix[kPrefixSize];
  format_prefix(prefix, last_wall_, last_mono_, last_epoch_, last_seq_);
  write_log("%s --- last message repeated %llu %s ---\n", prefix, static_cast<unsigned long long>(repeat_count_),
            repeat_count_ == 1 ? "time" : "times");
  repeat_count_ = 0;
  last_flush_sec_ = int64_t(last_wall_.tv_sec);
}

void DriverLog::write_lifecycle(const char* prefix, const char* text) {
  if (!lifecycle_file_ || !is_lifecycle_line(text)) return;
  // The line that finds the file full lends its prefix to the rotation note and is then written
  // after it.
  if (lifecycle_size_ >= kLifecycleRotateBytes) rotate_lifecycle(prefix);
  if (!lifecycle_file_) return;
  const int n = std::fprintf(lifecycle_file_, "%s %s\n", prefix, text);
  if (n > 0) lifecycle_size_ += uint64_t(n);
}

// Keeps the oldest lines, up to kPinnedHeadBytes, and drops the rest of the file. lifecycle_file_
// stays null unless every step succeeds.
void DriverLog::rotate_lifecycle(const char* prefix) {
  std::fflush(lifecycle_file_);
  std::fclose(lifecycle_file_);
  lifecycle_file_ = nullptr;
  lifecycle_size_ = 0;

  std::unique_ptr<char[]> head(new char[kPinnedHeadBytes]);
  size_t head_len = read_log_head(lifecycle_path_, head.get(), kPinnedHeadBytes);
  // Cuts the head after its last newline so no partial line is kept: "ab\ncd" shrinks from 5 bytes
  // to 3. A head without a newline stays whole.
  for (size_t k = head_len; k > 0; --k) {
    if (head[k - 1] == '\n') {
      head_len = k;
      break;
    }
  }

  // The rotated file is written under a temporary name in the same folder and renamed into place,
  // so readers never see a half-written file. Any failure ends lifecycle output for this process.
  char tmp[kLifecyclePathSize + 8];
  std::snprintf(tmp, sizeof tmp, "%s.XXXXXX", lifecycle_path_);
  const int fd = mkstemp(tmp);
  if (fd < 0) return;
  // mkstemp creates the file for its owner only; the mode change lets other users read the log.
  FILE* out = (fchmod(fd, 0644) == 0) ? fdopen(fd, "w") : nullptr;
  if (!out) {
    // The stream would own the descriptor, but there is none here, so it is closed directly.
    close(fd);
    unlink(tmp);
    return;
  }
  uint64_t size = std::fwrite(head.get(), 1, head_len, out);
  const int n = std::fprintf(out, "%s === KelvaneAudio driver lifecycle tail rotated (pinned_head=%zuB) === build=%s\n",
                             prefix, head_len, kBuildStamp);
  if (n > 0) size += uint64_t(n);
  // Buffered write errors, such as a full disk, may show only at the flush or the close, so both
  // must succeed before the old file is replaced.
  const bool flushed = std::fflush(out) == 0;
  const bool closed = std::fclose(out) == 0;
  if (!flushed || !closed || std::rename(tmp, lifecycle_path_) != 0) {
    unlink(tmp);
    return;
  }
  lifecycle_file_ = open_log_for_append(lifecycle_path_);
  if (lifecycle_file_) lifecycle_size_ = size;
}

void DriverLog::format_prefix(char* out, const timespec& wall, uint64_t mono, uint32_t epoch, uint64_t seq) {
  const time_t secs = wall.tv_sec;
  tm local{};
  // If the conversion fails, a zeroed time is printed, so the line itself is still written.
  if (!localtime_r(&secs, &local)) local = tm{};
  char when[40];
  char zone[16];
  if (std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &local) == 0) when[0] = '\0';
  if (std::strftime(zone, sizeof zone, "%z", &local) == 0) zone[0] = '\0';
  // Milliseconds are cut, not rounded: 987654321 ns prints as .987.
  std::snprintf(out, kPrefixSize, "[%s.%03ld%s mono=%llu ep=%u seq=%llu]", when, long(wall.tv_nsec / 1000000), zone,
                static_cast<unsigned long long>(mono), epoch, static_cast<unsigned long long>(seq));
}

}  // namespace kel::driver
