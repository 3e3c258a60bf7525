#pragma once
// The scan: the packages of one folder verified, every box and the local mixer asked for their
// modules, box configurations kept in step with the mixer's versions, and each package's plan per
// target.
#include <map>
#include <string>
#include <vector>

#include "modules/manifest.h"
#include "panel/modules/module_platform.h"
#include "panel/modules/scan_result.h"

namespace kel::driver::modules {

inline constexpr char kNoVerifierText[] = "на этой машине нечем проверить подпись модулей";

// Fills result (cleared first) from the packages of mount (none when empty), the boxes of the
// platform's box_ips and, when the platform names a mixer root, the mixer side; reports the stages
// "scan_read" and "scan_boxes". Nothing fails outward but a standard exception.
void scan_and_plan(ScanResult& result, const Platform& platform, const std::string& mount);

// Fills the mixer's modules, their states and configurations from the platform's store alone, as a
// scan does when the mixer server does not answer; nothing when the platform names no mixer root.
// Nothing fails outward but a standard exception.
void read_mixer_store(ScanResult& result, const Platform& platform);

// What installing the manifest on a target of these nodes, platform, SDK version and installed
// versions (id to version text) would do: "nothing", "incompatible", "install", "same" or
// "newer_installed".
void plan_install(std::string& outcome, const kel::modules::Manifest& manifest,
                  const std::vector<kel::modules::Node>& nodes, const std::string& platform,
                  const std::string& sdk, const std::map<std::string, std::string>& installed);

}  // namespace kel::driver::modules
