/*
 * Builds the settings the mixer's module store is opened with; each job or route here that opens
 * that store calls it, so they share one root, verifier and set of limits.
 */
#include "panel/modules/mixer_store_config.h"

#include "modules/semver.h"

namespace kel::driver::modules {

kel::modules::StoreConfig make_store_config(const Platform& platform) {
  kel::modules::StoreConfig config;
  config.root = platform.mixer_root;
  config.verifier = platform.verifier;
  config.limits = kel::modules::Limits{4096, 1073741824, 1048576};
  config.nodes = kLocalNodes;
  config.platform = platform.platform;
  config.sdk_version = kel::modules::kSdkVersion;
  return config;
}

}  // namespace kel::driver::modules
