/*
 * Cuts a record stream into captures: feed keeps a rolling history until a flagged record arrives,
 * then gathers what follows until the capture is full and queues it for take_completed.
 */
#include "driver/stagebox/flight_recorder.h"

#include <utility>

namespace kel::driver {

void FlightRecorder::feed(const FlightRecord& record) {
  if (!capturing_) {
    if (record.flags != 0) {
      ++next_id_;
      pending_ = FlightCapture{};
      pending_.trigger = record;
      pending_.id = next_id_;
      pending_.pre.assign(history_.begin(), history_.end());
      capturing_ = true;
      return;
    }
    if (history_.size() == kHistory) history_.pop_front();
    history_.push_back(record);
    return;
  }
  pending_.post.push_back(record);
  if (pending_.post.size() == kPost) {
    completed_.push_back(std::move(pending_));
    pending_ = FlightCapture{};
    // Keeps records from before this capture out of the next one's pre list.
    history_.clear();
    capturing_ = false;
  }
}

std::vector<FlightCapture> FlightRecorder::take_completed() {
  std::vector<FlightCapture> out;
  out.swap(completed_);
  return out;
}

}  // namespace kel::driver
