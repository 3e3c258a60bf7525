#pragma once
// The mixer emulator's module routes: the module list of its own store, the reload route (counted)
// and the peer-versions route (its last body kept), behind an optional token, with scripted faults.
#include <cstdint>
#include <mutex>
#include <string>

#include "tools/emu-support/http_service_loop.h"
#include "tools/kel-mixer-emu/mixer_module_options.h"

namespace kel::mixeremu {

struct MixerModuleCounts {
  uint64_t requests = 0;       // every request under /api/modules
  uint64_t list = 0;           // GET /api/modules answered with the list
  uint64_t reloads = 0;        // POST /api/modules/reload accepted
  uint64_t peer_versions = 0;  // POST /api/modules/peer-versions accepted
  uint64_t refused = 0;        // requests without the right token
  std::string last_peer_versions;  // body of the last accepted peer-versions request
};

class MixerModuleRoutes {
 public:
  // The options must outlive the routes.
  explicit MixerModuleRoutes(const MixerModuleOptions& options);

  // True when the request's path is /api/modules or lies under it.
  static bool serves(const std::string& request);
  // The answer to one request under /api/modules (waits the scripted delay first).
  kel::emu::HttpAnswer answer(const std::string& request);
  MixerModuleCounts counts();
  // The counts as one JSON object, for the emulator's report.
  std::string report_json();
  // The list document of the store, as GET /api/modules answers it.
  std::string list_document() const;

 private:
  const MixerModuleOptions& options_;
  std::mutex mutex_;
  MixerModuleCounts counts_;  // guarded by mutex_
};

}  // namespace kel::mixeremu
