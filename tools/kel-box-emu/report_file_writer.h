#pragma once
// The periodic report file, written on a thread of its own: a box's capture and playback keep their
// clock whatever the disk does, so a slow write (a busy disk can hold one for hundreds of
// milliseconds) never holds up the loop that runs them. The loop hands over its newest report; one
// not yet written when a newer arrives is replaced by it.
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

namespace kel::boxemu {

class ReportFileWriter {
 public:
  // Starts the writer's thread, which takes the scheduling of the thread that makes it: make it
  // before the loop turns real-time.
  ReportFileWriter(std::string path, std::FILE* log);
  // Writes what is still pending, then ends the thread.
  ~ReportFileWriter();
  ReportFileWriter(const ReportFileWriter&) = delete;
  ReportFileWriter& operator=(const ReportFileWriter&) = delete;

  // Hands over the newest report text.
  void post(std::string text);

 private:
  void run();

  const std::string path_;
  std::FILE* const log_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::string pending_;
  bool has_pending_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace kel::boxemu
