#pragma once
// A small file system of a test's own: a child process enters a private mount namespace (its
// mounts never reach the machine's), mounts a tmpfs of a few pages on a folder and runs the test's
// body there, where the body can fill the file system or make it read-only.
#include <cstddef>
#include <functional>
#include <string>

namespace kel::test {

// How the child that ran a body on a small disk ended.
struct SmallDiskRun {
  bool started = false;   // false: no private mount could be made here (why_not says why)
  std::string why_not;
  bool exited = false;    // the child returned from the body (not killed by a signal)
  int term_signal = 0;    // the signal that killed it, when it did not exit
  std::string report;     // the text the body returned; empty when every check held
};

// Runs body in a forked child that sees a fresh tmpfs of size_bytes mounted on dir (an existing
// folder, empty in this process afterwards). The body returns its failures as text.
SmallDiskRun run_on_small_disk(const std::string& dir, size_t size_bytes, const std::function<std::string()>& body);

// Inside a body: fills the file system that holds dir until it has no block left; false when
// writes kept going.
bool fill_disk(const std::string& dir);

// Inside a body: remounts the tmpfs mounted on dir read-only; false when it could not.
bool make_read_only(const std::string& dir);

// The two ways a folder refuses writes.
enum class DiskFault { kFull, kReadOnly };

// Inside a body: brings fault about on the tmpfs mounted on dir; false when it could not.
bool bring_about(DiskFault fault, const std::string& dir);

// "full disk" or "read-only folder".
const char* disk_fault_name(DiskFault fault);

}  // namespace kel::test
