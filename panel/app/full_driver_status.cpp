/*
 * Builds the status document from the default sources, with the box source replaced by a snapshot
 * of the panel's registry.
 */
#include "panel/app/full_driver_status.h"

#include "panel/app/box_registry.h"
#include "observation/driver_status_document.h"

namespace kel::driver {

std::string build_full_driver_status_json() {
  DriverStatusSources sources = default_driver_status_sources();
  sources.boxes = [] { return panel_box_snapshot(); };
  return build_driver_status_json(sources);
}

}  // namespace kel::driver
