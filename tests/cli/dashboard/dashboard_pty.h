/*
 * Opens a pseudo-terminal of the wanted size and starts a reader thread that collects what is
 * drawn in output_; output() hands out a copy under the same mutex. A test checks ok() first,
 * gives target() to a screen and then sends keys with type(). target() passes on the slave
 * descriptor that the destructor closes, so this object must outlive the screen that uses it.
 */
#pragma once
// A pseudo-terminal for screen tests: the screen draws on its slave side; a thread keeps reading
// the master side so drawing never blocks, and keys are typed into it. The test process's own
// terminal is never touched.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "cli/dashboard/terminal_screen.h"

namespace kel::test {

class DashboardPty {
 public:
  DashboardPty(int cols, int rows) {
    kel::term::use_utf8_characters();
    winsize size = {};
    size.ws_col = static_cast<unsigned short>(cols);
    size.ws_row = static_cast<unsigned short>(rows);
    // After a failed open both stay at -1. The reader still starts, but poll skips a negative
    // descriptor and just times out.
    if (::openpty(&master_, &slave_, nullptr, nullptr, &size) != 0) master_ = slave_ = -1;
    if (master_ >= 0) ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    if (slave_ >= 0) ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
    reader_ = std::thread([this] {
      char buffer[4096];
      while (!stop_.load()) {
        pollfd p = {master_, POLLIN, 0};
        // The 20 ms limit lets the thread notice stop_ when nothing is drawn.
        if (::poll(&p, 1, 20) <= 0) continue;
        const ssize_t n = ::read(master_, buffer, sizeof buffer);
        if (n <= 0) continue;
        std::lock_guard<std::mutex> lock(mutex_);
        output_.append(buffer, static_cast<size_t>(n));
      }
    });
  }
  ~DashboardPty() {
    stop_.store(true);
    // The reader must have ended before master_ is closed beneath it.
    reader_.join();
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
  }
  DashboardPty(const DashboardPty&) = delete;
  DashboardPty& operator=(const DashboardPty&) = delete;

  bool ok() const { return master_ >= 0 && slave_ >= 0; }
  kel::term::TerminalTarget target() const { return {slave_, slave_, "xterm-256color", false}; }
  void type(const std::string& keys) const { [[maybe_unused]] ssize_t n = ::write(master_, keys.data(), keys.size()); }
  void resize(int cols, int rows) const {
    winsize size = {};
    size.ws_col = static_cast<unsigned short>(cols);
    size.ws_row = static_cast<unsigned short>(rows);
    ::ioctl(master_, TIOCSWINSZ, &size);
  }
  std::string output() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return output_;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::string output_;
  std::thread reader_;
};

}  // namespace kel::test
