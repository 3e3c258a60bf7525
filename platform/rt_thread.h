#pragma once
#include <cstdint>

namespace kel::platform {

// Asks for the time-constraint (real-time) policy for the calling thread: a period, the computation
// it needs per period and the deadline within which it must finish, all in nanoseconds. Where the
// system refuses, the thread carries on at normal priority and this says so once per process on
// standard error. Returns true when the policy was granted.
bool set_current_thread_realtime(uint64_t period_ns, uint64_t computation_ns, uint64_t constraint_ns);

// Names the calling thread (at most 15 characters are kept).
void set_current_thread_name(const char* name);

}  // namespace kel::platform
