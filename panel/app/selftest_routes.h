#pragma once
// The self-test's routes: which runner they use, its status text, and start and stop.
#include <memory>
#include <string>

#include "panel/app/mini_server_config.h"
#include "panel/diagnostics/selftest_runner.h"
#include "panel/sources/panel_reply.h"

namespace kel::driver {

// The process-wide runner: discovered boxes as targets, the driver log chosen at its creation.
std::shared_ptr<selftest::SelfTestRunner> panel_default_selftest();
// The configuration's runner when it has one, else the process-wide one.
std::shared_ptr<selftest::SelfTestRunner> panel_selftest_runner(const MiniServerConfig& config);

// The status text, read under the runner's lock.
std::string selftest_status_json(selftest::SelfTestRunner& runner);
// Starts a run: {"ok":true}, 409 "audio_active"/"DAW", or 200 "selftest_busy"/"busy".
PanelReply panel_selftest_start(selftest::SelfTestRunner& runner);
// Asks a run to stop without waiting: {"ok":true}.
std::string panel_selftest_stop(selftest::SelfTestRunner& runner);

}  // namespace kel::driver
