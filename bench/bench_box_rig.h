#pragma once
// Shared by the benchmarks against the sshd rig: where the same build's kel-box-shell lies, and
// why the rig cannot run in this process.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "tests/support/box_ssh_rig.h"

namespace kel::bench {

// kel-box-shell of the same build: build/tools/ beside build/bench/; empty when unknown.
inline std::string box_shell_path() {
  char exe[4096] = {};
  if (::readlink("/proc/self/exe", exe, sizeof exe - 1) <= 0) return {};
  std::string path = exe;
  path.resize(path.rfind('/'));
  return path.substr(0, path.rfind('/')) + "/tools/kel-box-shell";
}

// Why the rig cannot run here (outside tests/netns-run, no root, sshd or peer namespace); empty when it can.
inline std::string box_rig_unavailable(const kel::test::PeerNamespace& peer) {
  const char* netns = std::getenv("KEL_NETNS");
  if (!netns || std::string(netns) != "1") return "opens sockets: run inside tests/netns-run";
  return kel::test::BoxSshRig::unavailable_reason(peer);
}

}  // namespace kel::bench
