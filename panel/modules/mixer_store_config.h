#pragma once
// The store configuration of the local mixer's module store.
#include <vector>

#include "modules/manifest.h"
#include "modules/store_config.h"
#include "panel/modules/module_platform.h"

namespace kel::driver::modules {

// The nodes the local store serves: mixer, ui, mcp (never box).
inline const std::vector<kel::modules::Node> kLocalNodes = {kel::modules::Node::mixer, kel::modules::Node::ui,
                                                            kel::modules::Node::mcp};

// The store of the platform's mixer root with its verifier and platform tag, the package limits of
// the panel (4096 entries, 1 GiB, 1 MiB of metadata), the local nodes and this build's SDK version.
kel::modules::StoreConfig make_store_config(const Platform& platform);

}  // namespace kel::driver::modules
