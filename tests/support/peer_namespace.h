#pragma once
// The second namespace of a two-host test and a process of this test binary running in it.
#include <sys/types.h>

#include <chrono>
#include <string>

namespace kel::test {

// Makes the peer namespace (tests/netns-peer: kel0 10.77.0.1/24 here, kel1 10.77.0.2/24 there) and
// removes it, waiting until its veth pair has gone so later tests see only loopback again.
class PeerNamespace {
 public:
  // near_name names the near end of the veth pair (lowercase letters and digits, not kel1).
  explicit PeerNamespace(const std::string& near_name = "kel0");
  ~PeerNamespace();
  PeerNamespace(const PeerNamespace&) = delete;
  PeerNamespace& operator=(const PeerNamespace&) = delete;
  // The process that holds the namespace; -1 when it could not be made.
  pid_t holder() const { return holder_; }
  // The near end's interface name.
  const std::string& near_name() const { return near_name_; }

 private:
  pid_t holder_;
  std::string near_name_;
};

// This test binary again, inside the peer namespace, running one test with an environment variable
// set (NAME=1) and a pipe as its standard input; the far end runs until that pipe closes.
class FarEnd {
 public:
  FarEnd(const PeerNamespace& peer, const std::string& mode_variable, const std::string& gtest_filter);
  ~FarEnd();
  FarEnd(const FarEnd&) = delete;
  FarEnd& operator=(const FarEnd&) = delete;
  bool started() const { return pid_ > 0; }
  // Closes the pipe and waits up to limit for the far end; true when it ended with status 0 (it
  // is killed when it does not end in time).
  bool finish(std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  int pipe_write_ = -1;
};

}  // namespace kel::test
