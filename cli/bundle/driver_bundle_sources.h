#pragma once
// The bundle's driver-side sources: the telemetry text, the system log excerpt, the installer
// logs and the driver logs with their lifecycle files.
#include <chrono>
#include <functional>
#include <string>

#include "cli/bundle/bundle_collection.h"

namespace kel::cli {

// The plug-in's system log subsystem.
extern const char* const kDriverLogSubsystem;

// True for the five driver log file names.
bool is_driver_log_name(const std::string& name);
// path + ".lifecycle"; empty for an empty path.
std::string lifecycle_log_path(const std::string& path);

// The telemetry page path: KEL_DRIVER_SHM_PATH when set and not empty, else the plug-in's page.
std::string bundle_telemetry_page_path();
// The telemetry document for the status reply (possibly empty) and the page; never empty.
std::string bundle_telemetry_text(const std::string& status_reply);

// Writes the system log excerpt of the last hour into the run's folder and adds it.
using ExcerptReader = std::function<std::string()>;
void add_system_log_excerpt(BundleCollection& c, const ExcerptReader& read_excerpt = {});
// Adds install.log and uninstall.log from the first place each is found.
void add_installer_logs(BundleCollection& c);
// Adds the driver logs (KEL_DRIVER_LOG_FILE alone when set, else every candidate) and the
// lifecycle file of the current log first.
void add_driver_logs(BundleCollection& c);

}  // namespace kel::cli
