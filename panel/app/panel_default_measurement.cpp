/*
 * Hands every caller the same measurement job. Its hooks read the box snapshot and the state
 * document afresh on each call, while the log path and report folder are fixed when the job is
 * built.
 */
#include "panel/app/panel_default_measurement.h"

#include "panel/app/box_registry.h"
#include "panel/app/panel_state_document.h"
#include "observation/measurement_report.h"
#include "panel/diagnostics/measurement_sources.h"
#include "observation/driver_log_locator.h"

namespace kel::driver {

std::shared_ptr<measure::Measurement> panel_default_measurement() {
  // The static's initializer runs once; callers that arrive during it wait for the finished job.
  static const std::shared_ptr<measure::Measurement> job = [] {
    measure::PanelMeasurementHooks hooks;
    hooks.box_list = [] {
      std::vector<measure::BoxRef> boxes;
      for (const BeaconPeer& peer : panel_box_snapshot()) boxes.push_back({peer.ip, peer.name});
      return boxes;
    };
    hooks.panel_state = [] { return panel_state_json(); };
    hooks.driver_log_path = find_driver_log();
    hooks.report_dir = measurements_dir();
    return std::make_shared<measure::Measurement>(measure::make_panel_measurement_config(hooks));
  }();
  return job;
}

}  // namespace kel::driver
