/*
 * Keeps to one job at a time: start_job() claims the running flag and hands the job to a thread,
 * and finish_job() releases the flag with the outcome. A job must call finish_job() itself before
 * it returns, since the thread wrapper does so only for an exception.
 */
#include "panel/flash/flash_state.h"

#include <unistd.h>

#include <exception>
#include <system_error>
#include <thread>

#include "crypto/u8_path.h"
#include "platform/paths.h"

namespace kel::driver::flash {
namespace {

void job_thread_main(const std::function<void()>& job) {
  // An exception leaving a detached thread would end the whole process.
  try {
    job();
  } catch (const std::exception& e) {
    finish_job(std::string("внутренняя ошибка: ") + e.what(), "", {});
  }
}

bool start_detached_thread(std::function<void()> body, std::string* error) {
  try {
    std::thread(std::move(body)).detach();
    return true;
  } catch (const std::system_error& e) {
    if (error) *error = e.what();
    return false;
  }
}

}  // namespace

LoadedImage::~LoadedImage() {
  // Closes the file before it is unlinked; left to the member's own destructor, the close would
  // come after.
  image.reset();
  if (!inflated_path.empty()) ::unlink(inflated_path.c_str());
}

FlashState& flash_state() {
  static FlashState* s = new FlashState();  // reached from detached job threads until the process ends
  return *s;
}

bool start_job(const std::string& kind, std::function<void()> job, std::string* error) {
  return start_job(kind, std::move(job), start_detached_thread, error);
}

bool start_job(const std::string& kind, std::function<void()> job, const JobThreadStarter& starter,
               std::string* error) {
  if (error) error->clear();
  FlashState& s = flash_state();
  {
    // Testing and setting the flag under one lock keeps two simultaneous requests from both
    // starting. The lock is released before the starter runs, because finish_job() and
    // set_progress() take the same mutex.
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.running) return false;
    s.running = true;
    s.kind = kind;
    s.stage.clear();
    s.error.clear();
    s.message.clear();
    s.written.clear();
    s.done = 0;
    s.total = 0;
  }
  std::string reason;
  if (starter([job = std::move(job)] { job_thread_main(job); }, &reason)) return true;
  // Gives the flag back; otherwise later jobs would be refused as busy.
  finish_job("внутренняя ошибка: " + reason, "", {});
  // The text must not stay empty, since callers read an empty one as "already running".
  if (error) *error = reason.empty() ? std::string("thread not started") : reason;
  return false;
}

void finish_job(const std::string& error, const std::string& message, const std::vector<std::string>& written) {
  FlashState& s = flash_state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.running = false;
  s.error = error;
  s.message = message;
  s.written = written;
}

void set_progress(uint64_t done, uint64_t total, const std::string& stage) {
  FlashState& s = flash_state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.done = done;
  s.total = total;
  s.stage = stage;
}

std::filesystem::path temp_dir() {
  std::string configured;
  {
    FlashState& s = flash_state();
    std::lock_guard<std::mutex> lock(s.mutex);
    configured = s.platform.temp_dir;
  }
  if (!configured.empty()) return u8_to_path(configured);
  return std::filesystem::path(platform::paths::user_temp_dir());
}

std::string temp_file(const std::string& name) {
  const std::filesystem::path dir = temp_dir();
  // A bare name would be relative and land in the working directory, so the result is empty
  // instead.
  return dir.empty() ? std::string() : path_to_u8(dir / name);
}

}  // namespace kel::driver::flash
