#pragma once
// Obtaining a read-write descriptor of a whole external disk with administrator rights, in place
// of the macOS authopen tool: the privileged helper kel-authopen opens the disk and passes the
// descriptor back over a socket pair that is its standard output.
#include <chrono>
#include <functional>
#include <string>

namespace kel::platform {

struct RawDiskOpenResult {
  int fd = -1;            // the open disk (the caller closes it), -1 when none was obtained
  bool dismissed = false;  // the user closed the administrator prompt
  std::string text;       // why no descriptor came: the helper's or the prompt's words, may be empty
};

// Opens a disk device path read-write; the one way the image writer reaches a raw disk.
using RawDiskOpener = std::function<RawDiskOpenResult(const std::string& device_path)>;

// The opener that runs helper (kel-authopen) with "-stdoutpipe -o 2 device": directly when this
// process is root, else through pkexec_path; an empty pkexec_path then gives no descriptor with
// the text "pkexec is not installed". The prompt may take up to time_limit.
RawDiskOpener make_helper_disk_opener(const std::string& helper, const std::string& pkexec_path,
                                      std::chrono::milliseconds time_limit);

// Receives one descriptor passed with SCM_RIGHTS on a socket; -1 when none came.
int receive_descriptor(int socket_fd);
// Sends fd with SCM_RIGHTS over a socket; false on failure.
bool send_descriptor(int socket_fd, int fd);

}  // namespace kel::platform
