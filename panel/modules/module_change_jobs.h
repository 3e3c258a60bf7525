#pragma once
// The jobs that change modules: install the scanned packages, store a module's configuration, and
// roll back, remove, enable or disable a module, on the local mixer or on one box. Each records one
// result entry per target, scans again and finishes the job.
#include <string>

#include "panel/modules/box_command_result.h"
#include "panel/modules/module_platform.h"

namespace kel::driver::modules {

inline constexpr char kBoxNoAnswer[] = "коробка не ответила";
inline constexpr char kPackageChangedText[] = "пакет изменился после сканирования — просканируйте снова";

// The module a configuration or action names, where it lives.
struct ModuleTarget {
  std::string id;
  std::string target;  // "mixer" or "box"
  std::string ip;      // the box's address for target "box"
};

// Installs every verified package planned "install" on the mixer, then on each still-known box:
// "install_done", or "install_partial" when any install failed.
void install_job();
// Stores the configuration text (a compact object and a line feed) of the module on the mixer
// (target "mixer") or on the box at its ip: "config_done", or the failure as the job's error.
void config_job(const ModuleTarget& module, const std::string& text);
// Runs "rollback", "remove", "enable" or "disable" on the module: "<action>_done", or the failure
// as the job's error.
void action_job(const std::string& action, const ModuleTarget& module);

// Whether a box command was done: true when the box answered "ok" true; else false with its "error"
// text ("коробка отказала" without one), or with the command's detail ("коробка не ответила"
// without one) when the box gave no reply, in error. A refusal with an empty "error" text counts
// as done.
bool box_command_succeeded(const BoxCommandResult& result, std::string* error);
// Writes the configuration into runtime_root/id/config.json when that module folder exists;
// error is set on failure and left alone otherwise.
void update_running_config(const Platform& platform, const std::string& id, const std::string& text,
                           std::string* error);

}  // namespace kel::driver::modules
