#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "driver/stagebox/flight_record.h"

namespace kel::driver {

// An excerpt a flight recorder captured: the flagged record, up to 64 records before it and the 64
// after it.
struct FlightCapture {
  FlightRecord trigger{};
  std::vector<FlightRecord> pre;
  std::vector<FlightRecord> post;
  uint64_t id = 0;
};

// Turns one stream of flight records into captures around flagged records. Control side only (the
// dump, under the transport's diagnostics lock); allocates.
class FlightRecorder {
 public:
  static constexpr size_t kHistory = 64;
  static constexpr size_t kPost = 64;

  // Feeds one record: a flagged record outside a capture starts one (with the history as its pre
  // records); inside a capture every record is a post record, and the 64th completes it.
  void feed(const FlightRecord& record);
  // Hands over the completed captures, oldest first, and forgets them.
  std::vector<FlightCapture> take_completed();

  bool capturing() const { return capturing_; }
  size_t history_size() const { return history_.size(); }

 private:
  bool capturing_ = false;
  std::deque<FlightRecord> history_;
  FlightCapture pending_;
  std::vector<FlightCapture> completed_;
  uint64_t next_id_ = 0;
};

}  // namespace kel::driver
