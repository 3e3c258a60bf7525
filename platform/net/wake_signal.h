#pragma once
// A signal one thread raises to end another's wait on descriptors (see EventWait): a descriptor
// that reads as readable from the raise until the waiter clears it.

namespace kel::platform::net {

class WakeSignal {
 public:
  WakeSignal() = default;
  ~WakeSignal();
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  // Makes the descriptor (lowered); false when the system refused it. Opening again lowers it.
  bool open();
  // Closes the descriptor; nothing when it is closed.
  void close();
  // The descriptor to watch for readability; -1 while closed.
  int fd() const { return fd_; }
  // Raises the signal; any thread, never blocks. Nothing while closed.
  void raise();
  // Lowers the signal (after a wait that saw it); never blocks.
  void clear();

 private:
  int fd_ = -1;
};

}  // namespace kel::platform::net
