#pragma once
// The initialised plug-in with a stagebox registry whose devices run on fake transports, log into a
// captured log and wait for their delayed stop on a fake wait.
#include <array>
#include <memory>
#include <utility>

#include "driver/stagebox/stagebox_device.h"
#include "driver/stagebox/stagebox_registry.h"
#include "tests/driver/plugin/plugin_fixture.h"
#include "tests/support/captured_log.h"
#include "tests/support/fake_cancellable_wait.h"
#include "tests/support/fake_stagebox_transport.h"

namespace kel::test {

class PluginWithFakeStageboxes : public InitializedPlugin {
 protected:
  void SetUp() override {
    InitializedPlugin::SetUp();
    install_fake_registry();
  }
  void TearDown() override { kel::driver::KelvaneDriver::instance().replace_registry(new kel::driver::StageboxRegistry(&host())); }

  // Replaces the plug-in's registry by one built from `c` whose devices get fake transports
  // (transports_[slot]); the log and the device factory of `c` are overwritten.
  void install_fake_registry(kel::driver::StageboxRegistryCollaborators c = {}) {
    using namespace kel::driver;
    c.make_device = [this](size_t k, StageboxObjectIds ids) {
      auto t = std::make_unique<FakeStageboxTransport>();
      transports_[k] = t.get();
      StageboxDeviceCollaborators dc;
      dc.log = &log_.log();
      dc.stop_wait = &stop_wait_;
      return std::make_unique<StageboxDevice>(k, ids, std::move(t), dc);
    };
    c.log = &log_.log();
    kel::driver::KelvaneDriver::instance().replace_registry(new StageboxRegistry(&host(), std::move(c)));
  }

  static kel::driver::StageboxRegistry& registry() { return *kel::driver::KelvaneDriver::instance().registry(); }

  CapturedLog log_;
  FakeCancellableWait stop_wait_;
  std::array<FakeStageboxTransport*, kel::driver::kMaxStageboxDevices> transports_{};
};

}  // namespace kel::test
