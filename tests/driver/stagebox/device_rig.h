#pragma once
// A stagebox device on a fake transport, with its own log, host clock, steady clock and a delayed
// stop whose time the test moves.
#include <atomic>
#include <memory>
#include <utility>

#include "driver/stagebox/stagebox_device.h"
#include "tests/support/captured_log.h"
#include "tests/support/fake_cancellable_wait.h"
#include "tests/support/fake_host_clock.h"
#include "tests/support/fake_linked_stagebox_transport.h"

namespace kel::test {

struct DeviceRig {
  CapturedLog log;
  FakeHostClock host_clock;
  FakeCancellableWait stop_wait;
  std::atomic<uint64_t> steady_ns{1'000'000'000};
  FakeStageboxTransport* transport = nullptr;         // owned by the device; null without one
  FakeLinkedStageboxTransport* linked = nullptr;      // the same object when it is linked
  std::unique_ptr<kel::driver::StageboxDevice> device;

  enum class Kind { kLinked, kPlain, kNone };

  explicit DeviceRig(Kind kind = Kind::kLinked, size_t index = 0) {
    std::unique_ptr<kel::driver::IStageboxTransport> t;
    if (kind == Kind::kLinked) {
      auto f = std::make_unique<FakeLinkedStageboxTransport>();
      linked = f.get();
      transport = f.get();
      t = std::move(f);
    } else if (kind == Kind::kPlain) {
      auto f = std::make_unique<FakeStageboxTransport>();
      transport = f.get();
      t = std::move(f);
    }
    device = std::make_unique<kel::driver::StageboxDevice>(index, kel::driver::StageboxObjectIds::for_slot(uint32_t(index)),
                                                           std::move(t), collaborators());
  }

  kel::driver::StageboxDeviceCollaborators collaborators() {
    kel::driver::StageboxDeviceCollaborators c;
    c.make_transport = [](const std::string&, uint16_t, uint16_t) {
      return std::unique_ptr<kel::driver::IStageboxTransport>();
    };
    c.host_clock = &host_clock;
    c.steady_ns = [this] { return steady_ns.load(); };
    c.stop_wait = &stop_wait;
    c.log = &log.log();
    return c;
  }
};

}  // namespace kel::test
