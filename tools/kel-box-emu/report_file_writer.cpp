/*
 * Hands report texts to a writer thread through a single slot guarded by a mutex and a condition
 * variable.
 */
#include "tools/kel-box-emu/report_file_writer.h"

#include <utility>

#include "tools/kel-box-emu/box_report.h"

namespace kel::boxemu {

// The thread starts in the initializer list, so thread_ must stay the last member: run uses the
// mutex and flags at once.
ReportFileWriter::ReportFileWriter(std::string path, std::FILE* log)
    : path_(std::move(path)), log_(log), thread_([this] { run(); }) {}

ReportFileWriter::~ReportFileWriter() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void ReportFileWriter::post(std::string text) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_ = std::move(text);
    has_pending_ = true;
  }
  wake_.notify_one();
}

void ReportFileWriter::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    wake_.wait(lock, [this] { return has_pending_ || stopping_; });
    // Testing the slot rather than stopping_ lets a final report be written before the thread
    // ends.
    if (!has_pending_) return;
    std::string text = std::move(pending_);
    has_pending_ = false;
    // Writing without the lock keeps post from waiting on the disk.
    lock.unlock();
    std::string error;
    if (!write_report_file(path_, text, &error)) std::fprintf(log_, "kel-box-emu: %s\n", error.c_str());
    lock.lock();
  }
}

}  // namespace kel::boxemu
