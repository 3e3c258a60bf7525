#pragma once
// The application's quit request on this system: SIGINT or SIGTERM, taken synchronously by the
// main thread so that the quit order runs there and not in a signal handler.

namespace kel::platform {

// Blocks SIGINT and SIGTERM in the calling thread and in every thread it starts afterwards; call it
// in main before any thread starts.
void block_termination_signals();
// Waits until SIGINT or SIGTERM arrives and returns its number.
int wait_for_termination_signal();

}  // namespace kel::platform
