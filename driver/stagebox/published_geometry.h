#pragma once
#include <atomic>
#include <cstdint>

#include "common/wire/stagebox_geometry.h"

namespace kel::driver {

// The box's geometry as one writer (the transport's receive thread) publishes it and any thread
// reads it: a sequence counter around the record's words, so the writer never waits and a reader
// retries until it copied one consistent version.
class PublishedGeometry {
 public:
  PublishedGeometry() { store(StageboxGeometry{}); }
  PublishedGeometry(const PublishedGeometry&) = delete;
  PublishedGeometry& operator=(const PublishedGeometry&) = delete;

  // Writer: publishes a new record. One writer at a time.
  void store(const StageboxGeometry& geometry);
  // Any thread: a consistent copy of the last record published.
  StageboxGeometry load() const;

 private:
  static constexpr size_t kWords = (sizeof(StageboxGeometry) + 7) / 8;
  std::atomic<uint32_t> sequence_{0};
  std::atomic<uint64_t> words_[kWords] = {};
};

}  // namespace kel::driver
