/*
 * Obtains an open disk descriptor from a helper process. The opener runs the helper with one end
 * of a Unix socket pair as its standard output, waits for the run to finish, then takes the
 * descriptor from the other end. send_descriptor and receive_descriptor are the two halves of that
 * transfer, one data byte accompanied by one SCM_RIGHTS message. If no descriptor arrives, the
 * outcome of the run is turned into the explanation.
 */
#include "platform/raw_disk_opener.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "platform/pkexec.h"
#include "platform/process.h"

namespace kel::platform {

int receive_descriptor(int socket_fd) {
  char byte = 0;
  iovec io{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr msg{};
  // A stream socket delivers control data only along with real data, hence the single dummy byte.
  msg.msg_iov = &io;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  ssize_t n;
  // Does not wait: with nothing queued the call fails and the result is -1, so the sender must
  // have sent before this runs.
  do n = ::recvmsg(socket_fd, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  while (n < 0 && errno == EINTR);
  if (n <= 0) return -1;
  int fd = -1;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS || c->cmsg_len < CMSG_LEN(sizeof(int))) continue;
    int got = -1;
    std::memcpy(&got, CMSG_DATA(c), sizeof(int));
    // The first descriptor is kept; one from a further control message is closed, as it would
    // otherwise stay open without an owner.
    if (fd < 0) fd = got;
    else ::close(got);
  }
  // The control data did not fit, so the transfer is rejected whole and the descriptor already
  // taken is closed.
  if (msg.msg_flags & MSG_CTRUNC) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

bool send_descriptor(int socket_fd, int fd) {
  char byte = 0;
  iovec io{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &io;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
  ssize_t n;
  do n = ::sendmsg(socket_fd, &msg, MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
  return n == 1;
}

RawDiskOpener make_helper_disk_opener(const std::string& helper, const std::string& pkexec_path,
                                      std::chrono::milliseconds time_limit) {
  return [helper, pkexec_path, time_limit](const std::string& device) {
    RawDiskOpenResult result;
    std::vector<std::string> argv = {helper, "-stdoutpipe", "-o", "2", device};
    const bool direct = ::geteuid() == 0;
    if (!direct) {
      if (pkexec_path.empty()) {
        result.text = "pkexec is not installed";
        return result;
      }
      // The helper and its arguments move up one place and become the command that pkexec runs.
      argv.insert(argv.begin(), pkexec_path);
    }
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      result.text = "socketpair не создан";
      return result;
    }
    ProcessOptions options;
    options.stdout_fd = pair[1];
    const ProcessResult run = run_process(argv, time_limit, options);
    ::close(pair[1]);
    result.fd = receive_descriptor(pair[0]);
    ::close(pair[0]);
    // A received descriptor settles the matter, whatever the helper's exit status or a timeout
    // says.
    if (result.fd >= 0) return result;
    // Root sees no prompt, so only whether the helper started is told apart.
    const PkexecOutcome outcome = direct ? (run.started ? PkexecOutcome::ran : PkexecOutcome::not_started)
                                         : pkexec_outcome(run);
    result.dismissed = outcome == PkexecOutcome::dismissed;
    result.text = outcome == PkexecOutcome::not_started ? run.error
                  : outcome == PkexecOutcome::timed_out ? std::string("the administrator prompt timed out")
                                                        : run.output;
    while (!result.text.empty() && std::strchr(" \t\r\n", result.text.back())) result.text.pop_back();
    size_t lead = 0;
    while (lead < result.text.size() && std::strchr(" \t\r\n", result.text[lead])) ++lead;
    result.text.erase(0, lead);
    if (result.dismissed) result.text.clear();
    return result;
  };
}

}  // namespace kel::platform
