#pragma once
// The bundle command: collects the driver's telemetry and logs, the boxes' reports and passports,
// the mixer server's diagnostics, the build information, clock anchors, the panel state, the
// reports and the mounted boot cards' files into one archive and prints one JSON result line.
#include <ostream>

#include "cli/bundle/bundle_manifest.h"
#include "cli/bundle/bundle_peers.h"
#include "cli/bundle/driver_bundle_sources.h"
#include "cli/commands/driver_command_client.h"

namespace kel::cli {

// What the command reaches outside itself; empty members take the real ones.
struct BundleCommandDeps {
  DriverCommandSender send;
  ExcerptReader excerpt;
  BundleClocks clocks;
  BundlePeers peers;
  // Where to say what the run is waiting for (source, box, time so far); null: nowhere. The tool
  // gives standard error when it is a terminal.
  std::ostream* progress = nullptr;
};

// Runs `bundle` with the whole argument vector (argv[1] is "bundle"); creates the default output
// folder when it is missing; prints the result line on out (on failure naming the path and the
// reason) and returns 0 when the archive was written, 1 when it was not.
int run_bundle_command(int argc, const char* const* argv, std::ostream& out, const BundleCommandDeps& deps = {});

}  // namespace kel::cli
