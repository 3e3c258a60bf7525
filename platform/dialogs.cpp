/*
 * Answers a file request either from a replaceable hook or by running zenity on the main queue
 * while the caller waits. The hook is shared by the whole process and guarded by one mutex. A
 * cancelled picker, a missing display and a failed run all give the same empty path.
 */
#include "platform/dialogs.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>

#include "platform/main_queue.h"
#include "platform/process.h"

namespace kel::platform::dialogs {
namespace {

constexpr auto kPickerTimeLimit = std::chrono::hours(1);

std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}

FilePickHook& hook_slot() {
  // Allocated once and never deleted, so a thread still picking a file at exit does not meet a
  // destroyed hook.
  static FilePickHook* hook = new FilePickHook();
  return *hook;
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string run_zenity(const FilePickRequest& request) {
  if (env("DISPLAY").empty() && env("WAYLAND_DISPLAY").empty()) return {};
  const std::string zenity = "/usr/bin/zenity";
  if (::access(zenity.c_str(), X_OK) != 0) return {};
  const ProcessResult run = run_process(zenity_arguments(zenity, request), kPickerTimeLimit);
  if (!run.succeeded()) return {};
  std::string path = run.output;
  // The output ends with a newline that is not part of the path, so it is cut at the first one.
  const size_t end = path.find('\n');
  if (end != std::string::npos) path.resize(end);
  return path;
}

}  // namespace

void set_file_pick_hook(FilePickHook hook) {
  std::lock_guard<std::mutex> lock(hook_mutex());
  hook_slot() = std::move(hook);
}

std::vector<std::string> zenity_arguments(const std::string& zenity, const FilePickRequest& request) {
  std::vector<std::string> args = {zenity, "--file-selection", "--title=" + request.title};
  if (request.folders) args.push_back("--directory");
  if (!request.patterns.empty()) {
    // With the title "Open" and patterns *.gz and *.img this gives "--file-filter=Open | *.gz
    // *.img".
    std::string filter = "--file-filter=" + request.title + " |";
    for (const std::string& p : request.patterns) filter += " " + p;
    args.push_back(filter);
  }
  return args;
}

std::string pick_file(const FilePickRequest& request) {
  FilePickHook hook;
  {
    std::lock_guard<std::mutex> lock(hook_mutex());
    // Copied so that the hook runs without the lock and may itself replace the hook.
    hook = hook_slot();
  }
  if (hook) return hook(request);
  // Shared because a promise cannot be copied, whereas the lambda holding this pointer can.
  auto answer = std::make_shared<std::promise<std::string>>();
  std::future<std::string> chosen = answer->get_future();
  MainQueue::main().async([answer, request] { answer->set_value(run_zenity(request)); });
  return chosen.get();
}

bool prefers_russian() {
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const std::string v = env(name);
    // The first variable that is set decides: LANGUAGE=en gives false even when LANG=ru_RU.UTF-8.
    if (!v.empty()) return v.compare(0, 2, "ru") == 0;
  }
  return false;
}

}  // namespace kel::platform::dialogs
