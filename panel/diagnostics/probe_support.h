#pragma once
// What the self-test's probes share: the nearest-rank percentile, the wait for a datagram and the
// reading of a box's answer to a probe request.
#include <optional>
#include <string>
#include <vector>

#include "observation/http_reply.h"

namespace kel::driver::selftest {

// The value at quantile q of values (sorted here): index floor(q*(n-1)+0.5) capped at n-1; 0 when empty.
double percentile(std::vector<double> values, double q);

// Waits up to window_ms for fd to become readable, repeating the wait after interruptions while
// the window lasts; poll's result (0 when nothing came).
int wait_readable(int fd, int window_ms);

// True for a status-200 reply; otherwise sets skipped and ok: no reply "box_offline" (ok
// offline_ok), 404/405/503 "unsupported_firmware" (ok true), 409 "audio_active" (ok false), any
// other status "probe_http_<status>" (ok false).
bool probe_reply_usable(const std::optional<HttpReply>& reply, bool offline_ok, std::string& skipped, bool& ok);

}  // namespace kel::driver::selftest
