#pragma once
// The bundle's mixer server source: its diagnostics snapshot (a clock anchor) and the eight
// diagnostic routes assembled into mixer_diagnostics.json, whose build stamp goes to the manifest.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "cli/bundle/bundle_collection.h"
#include "cli/bundle/bundle_peers.h"
#include "observation/http_reply.h"

namespace kel::cli {

inline constexpr size_t kMixerRouteCount = 8;

// The eight reply bodies in route order; no value where the route gave nothing usable.
using MixerRouteBodies = std::array<std::optional<std::string>, kMixerRouteCount>;

// The body a route's reply gives the document: a 200 reply whose body looks like JSON; no value
// otherwise (also for no reply).
std::optional<std::string> mixer_route_body(const std::optional<kel::driver::HttpReply>& reply);

// The mixer_diagnostics.json document (without the file's extra line feed).
std::string mixer_diagnostics_text(uint16_t port, uint64_t captured_mono_ns, const std::string& captured_at_iso,
                                   const MixerRouteBodies& bodies);

// Asks the mixer server at 127.0.0.1 (port from the environment) for its snapshot and its eight
// routes; adds mixer_diagnostics.json, or a skipped record when no route answered with JSON.
void add_mixer_diagnostics(BundleCollection& c, const BundlePeers& peers);

}  // namespace kel::cli
