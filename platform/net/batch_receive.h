#pragma once
// Receiving several datagrams with one system call, each with its sender, its kernel receive time
// and its arrival interface.
#include <cstddef>
#include <cstdint>

namespace kel::platform::net {

// Where a slot's receive time came from.
enum class ReceiveTimeSource : uint8_t {
  kNone = 1,            // no timestamp among the control data
  kControlTruncated = 2,  // the kernel cut the control data
  kKernel = 3,          // the kernel's receive timestamp
};

// One datagram of a batch. The caller sets data and capacity; a receive fills the rest.
struct ReceiveSlot {
  uint8_t* data = nullptr;
  size_t capacity = 0;
  size_t length = 0;            // 0 for a datagram the kernel had to cut
  uint32_t source_address = 0;  // network byte order
  uint16_t source_port = 0;     // host order
  int64_t receive_time_us = 0;  // wall clock in microseconds; 0 when none
  ReceiveTimeSource time_source = ReceiveTimeSource::kNone;
  uint32_t ifindex = 0;         // arrival interface; 0 when the system did not say
};

// Most datagrams one batch receive takes.
inline constexpr size_t kMaxReceiveBatch = 16;
// Control-data room per datagram.
inline constexpr size_t kReceiveControlBytes = 128;

// Asks the kernel to stamp every datagram received on fd with its receive time; false on failure.
bool enable_receive_timestamps(int fd);

// Clears what a receive fills in n slots (length 0, no sender, time 0, source kNone).
void reset_receive_slots(ReceiveSlot* slots, size_t n);

// Waits (up to the socket's receive time-out) for the first datagram, then takes what else is
// queued without waiting, at most min(n, 16) in all. Returns how many slots were filled; 0 on error
// or time-out. Allocates nothing.
size_t receive_batch(int fd, ReceiveSlot* slots, size_t n);

// Takes only what is already queued on fd, at most min(n, 16) datagrams, never waiting. Returns how
// many slots were filled; 0 when nothing was queued or on error. Allocates nothing.
size_t receive_queued(int fd, ReceiveSlot* slots, size_t n);

// Reads the receive time and arrival interface from one datagram's control data (control_length
// bytes at control, as the kernel returned them); truncated says the kernel cut the control data.
void read_receive_control(const void* control, size_t control_length, bool truncated, ReceiveSlot& slot);

}  // namespace kel::platform::net
