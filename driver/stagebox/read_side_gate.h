#pragma once
#include <atomic>

namespace kel::driver {

// Keeps the control side's configure and reset out of a read in progress without ever making the
// IO thread wait. The reader announces itself and backs off (its read yields nothing) while the control
// side holds the gate; the control side raises the gate and waits for a read in progress to finish.
// One control holder at a time (its callers serialise on the receive lock).
class ReadSideGate {
 public:
  ReadSideGate() = default;
  ReadSideGate(const ReadSideGate&) = delete;
  ReadSideGate& operator=(const ReadSideGate&) = delete;

  // IO thread: true when the read may go on; false while the control side holds the gate.
  bool reader_enter() {
    reading_.store(true, std::memory_order_seq_cst);
    if (held_.load(std::memory_order_seq_cst)) {
      reading_.store(false, std::memory_order_release);
      return false;
    }
    return true;
  }
  // IO thread: ends a read that reader_enter admitted.
  void reader_leave() { reading_.store(false, std::memory_order_release); }

  // Control side: raises the gate and waits (yielding) until no read is in progress.
  void control_acquire();
  // Control side: lowers the gate.
  void control_release() { held_.store(false, std::memory_order_seq_cst); }

  // Holds the gate for a scope.
  class Hold {
   public:
    explicit Hold(ReadSideGate& gate) : gate_(gate) { gate_.control_acquire(); }
    ~Hold() { gate_.control_release(); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    ReadSideGate& gate_;
  };

 private:
  std::atomic<bool> reading_{false};
  std::atomic<bool> held_{false};
};

}  // namespace kel::driver
