#pragma once
// The hooks and settings through which the module manager reaches the operating system and the
// rest of the panel. The application fills the table once at start; the module manager owns it
// afterwards and reads it under its own lock. Any hook may be empty.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "modules/process_runner.h"
#include "modules/signature_verifier.h"
#include "panel/modules/volume.h"

namespace kel::driver::modules {

struct Platform {
  std::function<std::string()> pick_folder;          // chosen folder of packages, empty when cancelled
  std::function<std::vector<Volume>()> list_volumes;  // mounted volumes that are not internal
  std::function<std::vector<std::string>()> box_ips;  // addresses of the discovered boxes
  std::function<bool(const std::string& ip)> box_ip_known;
  kel::modules::ProcessRunner run;                    // runs a system tool
  // Runs a system tool within a time limit (the box commands' deadlines); unset: run without one.
  kel::modules::TimedProcessRunner run_within;
  kel::modules::SignatureVerifier verifier;           // checks a package signature
  bool signers_trusted = false;                       // the verifier has a list of allowed signers
  std::function<bool()> update_key_present;           // a box update key is installed; empty hook: none
  std::string mixer_root;                             // module store root of the local mixer
  std::string runtime_root;                           // unpacked modules the local mixer runs
  std::string platform;                               // platform tag of this build
  std::string temp_dir;                               // folder for temporary files
  std::function<std::string()> reload_mixer;          // error text, empty on success; empty hook: over HTTP
  std::function<bool(std::string* document)> list_mixer_modules;  // empty hook: over HTTP
  std::function<void(const std::string& document)> push_peer_versions;  // empty hook: over HTTP
};

// Moves the table into the module manager's state, replacing any earlier one; the scan then reports
// the mixer as enabled exactly when the table names a mixer root, with the modules its store holds
// (read here, before the lock is taken; a store that cannot be read shows none).
void set_platform(Platform platform);
// A copy of the installed table; none before the first set_platform.
std::optional<Platform> installed_platform();
// The local mixer's module store under a home folder: home/.kelvane-audio/modules (a trailing
// slash of home is not doubled). Creates nothing.
std::string default_mixer_root(const std::string& home);

}  // namespace kel::driver::modules
