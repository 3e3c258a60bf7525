#pragma once
// The process-wide state of the card-flashing code: the application's hooks, the one background
// job with its progress and outcome, and the loaded image. One mutex guards every field; the
// loaded image is published whole behind a shared pointer, so a job reads it without the lock.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "panel/flash/fat_image.h"
#include "panel/flash/flash_platform.h"
#include "panel/flash/release_info.h"

namespace kel::driver::flash {

// An inspected image: never changed once published; a new inspection publishes a new one. The
// inflated copy is closed and its file removed when the last reader lets go of it.
struct LoadedImage {
  LoadedImage() = default;
  ~LoadedImage();
  LoadedImage(const LoadedImage&) = delete;
  LoadedImage& operator=(const LoadedImage&) = delete;

  std::string image_path;  // the compressed image file as the pick or the request named it
  std::unique_ptr<FatImage> image;  // the opened inflated copy
  ReleaseInfo release;
  uint64_t image_bytes = 0;  // size of the compressed file; UINT64_MAX when unknown
  std::string inflated_path;  // the inflated copy's file, removed with this object; empty: kept
};

struct FlashState {
  std::mutex mutex;
  Platform platform;
  bool platform_set = false;  // set_platform was called
  bool running = false;
  std::string kind;
  std::string stage;
  std::string error;
  std::string message;
  uint64_t done = 0;
  uint64_t total = 0;
  std::vector<std::string> written;
  std::shared_ptr<LoadedImage> loaded;  // none until the first successful inspection
};

// Runs body on a new detached thread; false with the reason when no thread could be made.
using JobThreadStarter = std::function<bool(std::function<void()> body, std::string* error)>;

// The one state of the process, created on first use and never destroyed.
FlashState& flash_state();

// Starts job as the one background job of the given kind on a detached thread. False with error
// empty when a job already runs; false with error filled when no thread could be started (the job
// has then ended with "внутренняя ошибка: " and the reason).
bool start_job(const std::string& kind, std::function<void()> job, std::string* error = nullptr);
// The same with the thread starter given.
bool start_job(const std::string& kind, std::function<void()> job, const JobThreadStarter& starter,
               std::string* error);
// Ends the running job with its error text, outcome word and written paths.
void finish_job(const std::string& error, const std::string& message, const std::vector<std::string>& written);
// Records the running job's progress; also the progress callback of the image and card functions.
void set_progress(uint64_t done, uint64_t total, const std::string& stage);
// The folder of the jobs' temporary files: the table's temp_dir, else the user's private temporary
// folder; empty when neither is there.
std::filesystem::path temp_dir();
// temp_dir() joined with name; empty when there is no temporary folder (see kNoTempDirError).
std::string temp_file(const std::string& name);

// The error of a job that has no folder for its temporary files.
inline constexpr const char* kNoTempDirError = "нет папки для временных файлов";

}  // namespace kel::driver::flash
