#pragma once
// A non-owning reference to a callback that takes one datagram, called as sink(datagram, length).
// It never allocates; the callable it refers to must outlive the call it is passed to.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>

namespace kel::emu {

class DatagramSink {
 public:
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, DatagramSink>>>
  DatagramSink(F&& f)  // NOLINT(google-explicit-constructor): lambdas pass straight through
      : fn_([](void* c, const uint8_t* d, size_t n) { (*static_cast<std::remove_reference_t<F>*>(c))(d, n); }),
        context_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))) {}

  void operator()(const uint8_t* datagram, size_t length) const { fn_(context_, datagram, length); }

 private:
  void (*fn_)(void* context, const uint8_t* datagram, size_t length);
  void* context_;
};

}  // namespace kel::emu
