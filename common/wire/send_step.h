#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>

namespace kel::driver {

// A non-owning reference to the caller's per-datagram send callback, called as
// step(datagram, length, first_channel, channels). It never allocates; the callable it refers to
// must outlive the call it is passed to.
class SendStep {
 public:
  using Fn = void (*)(void* context, const uint8_t* datagram, size_t length,
                      uint16_t first_channel, uint16_t channels);

  SendStep(Fn fn, void* context) : fn_(fn), context_(context) {}

  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, SendStep>>>
  SendStep(F&& f)  // NOLINT(google-explicit-constructor): lambdas pass straight through
      : fn_([](void* c, const uint8_t* d, size_t n, uint16_t first, uint16_t count) {
          (*static_cast<std::remove_reference_t<F>*>(c))(d, n, first, count);
        }),
        context_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))) {}

  void operator()(const uint8_t* datagram, size_t length, uint16_t first_channel,
                  uint16_t channels) const {
    if (fn_ != nullptr) fn_(context_, datagram, length, first_channel, channels);
  }

 private:
  Fn fn_;
  void* context_;
};

}  // namespace kel::driver
