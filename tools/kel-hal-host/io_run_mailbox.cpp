/*
 * Passes one request at a time between two threads under a single mutex. ask() posts and blocks,
 * take() claims the request and answer() releases the waiter; the time limit applies only until
 * the claim.
 */
#include "tools/kel-hal-host/io_run_mailbox.h"

namespace kel::halhost {

std::string IoRunMailbox::ask(const platform::AudioHalRequest& request, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  request_ = request;
  answer_.reset();
  taken_ = false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Once taken, the run is under way: wait for its end rather than abandon it.
  changed_.wait_until(lock, deadline, [&] { return answer_.has_value() || taken_; });
  if (taken_) changed_.wait(lock, [&] { return answer_.has_value(); });
  // Withdraws a request that timed out, so a later take() does not run it for nobody.
  request_.reset();
  if (!answer_) return platform::format_audio_hal_refusal("not_serving");
  std::string text = std::move(*answer_);
  answer_.reset();
  return text;
}

std::optional<platform::AudioHalRequest> IoRunMailbox::take() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!request_ || taken_) return std::nullopt;
  taken_ = true;
  // Wakes ask() so that it stops watching its deadline.
  changed_.notify_all();
  return request_;
}

void IoRunMailbox::answer(std::string text) {
  std::lock_guard<std::mutex> lock(mutex_);
  answer_ = std::move(text);
  taken_ = false;
  changed_.notify_all();
}

}  // namespace kel::halhost
