/*
 * Checks that PublishedSnapshot lets readers hold a value while a writer replaces it, and that the
 * old value is freed only after its last reader has gone. A Reader holds its value for its own
 * lifetime, and publish() returns once the replaced value is destroyed. Tracked makes this visible
 * through a shared destruction counter.
 */
#include "common/net/published_snapshot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace {

using kel::net::PublishedSnapshot;

// A value that counts its destructions and poisons itself when destroyed.
struct Tracked {
  Tracked(int v, std::atomic<int>* d) : value(v), destroyed(d) {}
  ~Tracked() {
    // Permitted although the tests create const objects, because const no longer applies once a
    // destructor runs.
    value = -1;
    destroyed->fetch_add(1);
  }
  int value;
  // Points outside the object, so the count survives it. The tests declare the counter before the
  // snapshot so that it also outlives the last value.
  std::atomic<int>* destroyed;
};

TEST(PublishedSnapshot, ReaderKeepsItsValueAcrossAPublish) {
  std::atomic<int> destroyed{0};
  PublishedSnapshot<Tracked> snapshot(std::make_unique<const Tracked>(1, &destroyed));
  std::atomic<bool> reading{false}, release{false}, published{false};
  std::thread reader([&] {
    PublishedSnapshot<Tracked>::Reader r(snapshot);
    // Set after the Reader exists, so the publish below is certain to meet a reader of value 1.
    reading.store(true);
    while (!release.load()) std::this_thread::yield();
    EXPECT_EQ(r->value, 1);
  });
  while (!reading.load()) std::this_thread::yield();
  std::thread writer([&] {
    snapshot.publish(std::make_unique<const Tracked>(2, &destroyed));
    published.store(true);
  });
  // Gives the writer time to install value 2 and begin waiting; no flag marks that moment.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(published.load()) << "the publisher waits for the reader of the old value";
  EXPECT_EQ(destroyed.load(), 0);
  {
    PublishedSnapshot<Tracked>::Reader fresh(snapshot);
    EXPECT_EQ(fresh->value, 2) << "new readers see the new value at once";
  }
  release.store(true);
  reader.join();
  writer.join();
  EXPECT_TRUE(published.load());
  // Value 1 is gone and the snapshot still holds value 2.
  EXPECT_EQ(destroyed.load(), 1);
}

TEST(PublishedSnapshot, ConcurrentReadersNeverSeeAFreedValue) {
  std::atomic<int> destroyed{0};
  PublishedSnapshot<Tracked> snapshot(std::make_unique<const Tracked>(0, &destroyed));
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::atomic<uint64_t> reads{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      int last = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        // Made anew in each pass, so the old value is let go and the publisher can proceed.
        PublishedSnapshot<Tracked>::Reader r(snapshot);
        const int v = r->value;
        if (v < last) bad.fetch_add(1);  // values only grow, and a freed one reads -1
        last = v;
        reads.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  while (reads.load() == 0) std::this_thread::yield();
  int published = 0;
  // Publishes at least 2000 values and goes on until there are 20,000 reads, with a cap of 200,000
  // so that slow readers cannot keep the loop running forever.
  while (published < 2000 || (reads.load() < 20'000 && published < 200'000)) {
    snapshot.publish(std::make_unique<const Tracked>(++published, &destroyed));
  }
  stop.store(true);
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  // The initial value and 2000 published ones make 2001 objects; the snapshot still holds the
  // last, so 2000 are destroyed.
  EXPECT_EQ(destroyed.load(), published);
}

}  // namespace
