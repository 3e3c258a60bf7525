#pragma once
// A fixed set of threads that run posted jobs in the order they came, as many at once as there
// are threads. The panel's server answers its requests on these, never on its reading thread.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kel::driver {

class JobLane {
 public:
  JobLane() = default;
  // Runs what is still queued, then joins the threads (see stop()).
  ~JobLane();
  JobLane(const JobLane&) = delete;
  JobLane& operator=(const JobLane&) = delete;

  // Starts threads threads; false (with none left running) when the system refused one.
  bool start(size_t threads);
  // Queues a job; it runs on one of the lane's threads. false, and the job is not kept, when the
  // lane is not running.
  bool post(std::function<void()> job);
  // Lets the threads finish every job queued so far, then joins them; harmless when not running.
  void stop();

 private:
  void run();

  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;  // guarded by lock_
  bool stopping_ = false;                     // guarded by lock_
  bool running_ = false;                      // written by start() and stop() under lock_
  std::vector<std::thread> threads_;          // touched only by start() and stop()
};

}  // namespace kel::driver
