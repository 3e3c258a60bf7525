#pragma once
// Hands IO-run requests from the clients' socket thread to the thread that drives the plug-in
// and the answers back: one request at a time.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "platform/audio_hal_client.h"

namespace kel::halhost {

class IoRunMailbox {
 public:
  // Posts request and waits up to limit for its answer; a refusal when none comes in time.
  std::string ask(const platform::AudioHalRequest& request, std::chrono::milliseconds limit);
  // The waiting request, if any (the driving thread); it must then be answered.
  std::optional<platform::AudioHalRequest> take();
  // The answer to the request last taken.
  void answer(std::string text);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<platform::AudioHalRequest> request_;
  std::optional<std::string> answer_;
  bool taken_ = false;
};

}  // namespace kel::halhost
