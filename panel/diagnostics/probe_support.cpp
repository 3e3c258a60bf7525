/*
 * Gives the probes a nearest-rank percentile, a poll wait with a fixed deadline, and the sorting
 * of a box's HTTP answer into usable or skipped.
 */
#include "panel/diagnostics/probe_support.h"

#include <errno.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace kel::driver::selftest {

double percentile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  // With q 0.95 and 120 values this is floor(113.05 + 0.5) = 113.
  size_t index = static_cast<size_t>(std::floor(q * double(n - 1) + 0.5));
  if (index > n - 1) index = n - 1;
  return values[index];
}

int wait_readable(int fd, int window_ms) {
  using Clock = std::chrono::steady_clock;
  pollfd pfd{fd, POLLIN, 0};
  // The deadline is fixed once, so repeated interruptions can't stretch the wait; a window of 0 or
  // less returns 0 without polling.
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(window_ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return 0;
    const int ready = ::poll(&pfd, 1, static_cast<int>(std::max<long long>(1, left)));
    if (ready >= 0 || errno != EINTR) return ready;
  }
}

bool probe_reply_usable(const std::optional<HttpReply>& reply, bool offline_ok, std::string& skipped, bool& ok) {
  if (!reply) {
    skipped = "box_offline";
    ok = offline_ok;
    return false;
  }
  const int32_t status = reply->status;
  // A usable reply leaves skipped and ok untouched, so the caller's earlier values stand.
  if (status == 200) return true;
  if (status == 404 || status == 405 || status == 503) {
    skipped = "unsupported_firmware";
    ok = true;
  } else {
    skipped = status == 409 ? "audio_active" : "probe_http_" + std::to_string(status);
    ok = false;
  }
  return false;
}

}  // namespace kel::driver::selftest
