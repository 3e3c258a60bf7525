/*
 * Fills an incident's fixed arrays: texts are cut and padded, samples are appended until their
 * array is full.
 */
#include "common/audio/flight_incident.h"

#include <cstring>

namespace kel::driver {

namespace {

// Clearing first wipes the tail of a longer earlier text, so text must not point into dst.
// Capacity must be at least 1, or capacity - 1 wraps.
void copy_cut(char* dst, size_t capacity, const char* text) {
  std::memset(dst, 0, capacity);
  if (text == nullptr) return;
  const size_t n = strnlen(text, capacity - 1);
  std::memcpy(dst, text, n);
}

}  // namespace

void FlightIncident::set_stream(const char* text) { copy_cut(stream, kStreamBytes, text); }

void FlightIncident::set_summary(const char* text) { copy_cut(summary, kSummaryBytes, text); }

bool FlightIncident::add_pre_sample(const FlightSample& s) {
  if (pre_count >= kSamples) return false;
  pre_samples[pre_count++] = s;
  return true;
}

bool FlightIncident::add_post_sample(const FlightSample& s) {
  if (post_count >= kSamples) return false;
  post_samples[post_count++] = s;
  return true;
}

}  // namespace kel::driver
