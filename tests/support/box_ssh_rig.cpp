/*
 * Runs an sshd that stands in for a box, inside the peer's network namespace. start() prepares
 * keys, configuration and account table in the rig's folder, spawns sshd through nsenter and
 * unshare, and polls its log until it listens. stop() ends the server and is also the first step
 * of start() and regenerate_host_key(), because the listening address must be free before the next
 * server binds it. The box emulator is a separate child that stop() leaves running.
 */
#include "tests/support/box_ssh_rig.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_run.h"

namespace kel::test {
namespace {

constexpr const char* kSshd = "/usr/sbin/sshd";
constexpr const char* kKeygen = "/usr/bin/ssh-keygen";
constexpr const char* kBoxRootShell = "/bin/sh";

// text in single quotes for the login shell that runs the forced command.
std::string shell_quoted(const std::string& text) {
  std::string out = "'";
  // A single quote cannot stand inside single quotes, so each one closes the quoting, adds an
  // escaped quote and reopens it: it's becomes 'it'\''s'.
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

bool make_key(const std::string& path) {
  // ssh-keygen asks before it overwrites a key file, which would stall an unattended run, so both
  // halves of an old key are removed first.
  std::remove(path.c_str());
  std::remove((path + ".pub").c_str());
  return run_tool({kKeygen, "-q", "-t", "ed25519", "-N", "", "-C", "kel-rig", "-f", path}) == 0;
}

// The first child of parent (its ID in this process namespace); 0 when it has none.
pid_t first_child(pid_t parent) {
  const std::string id = std::to_string(parent);
  // The kernel lists the child IDs separated by spaces; atoi reads the first and gives 0 for empty
  // text.
  return pid_t(std::atoi(read_file("/proc/" + id + "/task/" + id + "/children").c_str()));
}

}  // namespace

BoxSshRig::BoxSshRig(const PeerNamespace& peer, const std::string& dir, const std::string& box_shell)
    : peer_(peer), dir_(dir), box_shell_(box_shell), update_key_(dir + "/update_key") {
  ::mkdir(state_dir().c_str(), 0700);
  ::mkdir((state_dir() + "/files").c_str(), 0700);
}

BoxSshRig::~BoxSshRig() {
  stop();
  // Destroying the ChildProcess kills the emulator with SIGKILL and reaps it.
  box_emu_.reset();
}

std::string BoxSshRig::unavailable_reason(const PeerNamespace& peer) {
  if (::geteuid() != 0) return "the ssh rig needs root";
  if (::access(kSshd, X_OK) != 0) return "no /usr/sbin/sshd";
  if (::access(kKeygen, X_OK) != 0) return "no /usr/bin/ssh-keygen";
  if (peer.holder() <= 0) return "no peer namespace";
  return {};
}

bool BoxSshRig::make_host_key(std::string* error) {
  if (make_key(dir_ + "/host_key")) return true;
  if (error) *error = "ssh-keygen could not make the host key";
  return false;
}

bool BoxSshRig::write_config(std::string* error) {
  // sshd passes the forced command to the account's shell as one string, so each argument is
  // quoted by itself; a folder name with a space stays one argument.
  std::string force = shell_quoted(box_shell_) + " --state " + shell_quoted(state_dir());
  for (const std::string& a : box_shell_args_) force += " " + shell_quoted(a);
  // StrictModes is off because sshd would otherwise refuse an authorized_keys file below a folder
  // that others can write to, such as /tmp.
  const std::string config =
      "Port 22\n"
      "ListenAddress " + std::string(kBoxIp) + "\n"
      "HostKey " + dir_ + "/host_key\n"
      "PidFile none\n"
      "AuthorizedKeysFile " + dir_ + "/authorized_keys\n"
      "PermitRootLogin prohibit-password\n"
      "PubkeyAuthentication yes\n"
      "PasswordAuthentication no\n"
      "KbdInteractiveAuthentication no\n"
      "UsePAM no\n"
      "StrictModes no\n"
      "UseDNS no\n"
      "PrintMotd no\n"
      "X11Forwarding no\n"
      "AllowTcpForwarding no\n"
      "AllowAgentForwarding no\n"
      "PermitTunnel no\n"
      "ForceCommand " + force + "\n";
  if (write_file(dir_ + "/sshd_config", config)) return true;
  if (error) *error = "cannot write the server's configuration";
  return false;
}

bool BoxSshRig::write_box_accounts(std::string* error) {
  const std::string home = dir_ + "/root-home";
  // A colon separates the fields of an account entry and a newline ends it, so either one in the
  // path would break the table.
  if (home.find_first_of(":\n") != std::string::npos) {
    if (error) *error = "the rig's folder cannot be a home in the account table: " + dir_;
    return false;
  }
  ::mkdir(home.c_str(), 0700);
  const std::string root_entry = "root:x:0:0:root:" + home + ":" + kBoxRootShell + "\n";
  const std::string host = read_file("/etc/passwd");
  std::string accounts;
  bool replaced = false;
  for (size_t at = 0; at < host.size();) {
    size_t end = host.find('\n', at);
    // end points just past the newline, so line keeps it; a last line without one runs to the end
    // of the text and gets its newline below.
    end = end == std::string::npos ? host.size() : end + 1;
    const std::string line = host.substr(at, end - at);
    // The colon belongs to the match, so an account such as rootless is copied unchanged. The
    // first root entry is replaced where it stands and later ones are dropped.
    if (line.rfind("root:", 0) == 0) {
      if (!replaced) accounts += root_entry;
      replaced = true;
    } else {
      accounts += line;
      if (line.back() != '\n') accounts += '\n';
    }
    at = end;
  }
  if (!replaced) accounts = root_entry + accounts;
  if (write_file(dir_ + "/passwd", accounts)) return true;
  if (error) *error = "cannot write the box's account table";
  return false;
}

bool BoxSshRig::start(const std::vector<std::string>& box_shell_args, std::string* error) {
  stop();
  box_shell_args_ = box_shell_args;
  if (!make_keys(error) || !write_config(error) || !write_box_accounts(error)) return false;
  // Each start logs to its own file, sshd-1.log, then sshd-2.log, so a restart leaves the earlier
  // log in place.
  const std::string log = dir_ + "/sshd-" + std::to_string(++starts_) + ".log";
  // Its own mount namespace with a fresh /run for the privilege-separation folder and the box's
  // account table over /etc/passwd, and its own process namespace (with its own /proc), so the
  // sessions it forks end with it.
  sshd_ = std::make_unique<ChildProcess>(
      in_namespace(peer_.holder(),
                   {"unshare", "-m", "-p", "-f", "--mount-proc", "--kill-child=SIGKILL", "/bin/sh", "-c",
                    "mount -t tmpfs -o mode=755 tmpfs /run && mkdir -m 755 /run/sshd && "
                    "mount --bind \"$2\" /etc/passwd && exec \"$0\" -D -e -f \"$1\"",
                    kSshd, dir_ + "/sshd_config", dir_ + "/passwd"}),
      dir_ + "/sshd.out", log, ChildSetup{{}, {}, true});
  if (!sshd_->started()) {
    if (error) *error = "cannot start sshd";
    return false;
  }
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       std::chrono::steady_clock::now() < deadline;) {
    if (read_file(log).find("Server listening on") != std::string::npos) return true;
    int code = 0;
    // A server that has already ended will never listen, so its log is reported now instead of
    // after the full 20 seconds.
    if (sshd_->ended(&code)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (error) *error = "sshd did not start: " + read_file(log) + read_file(dir_ + "/sshd.out");
  stop();
  return false;
}

bool BoxSshRig::make_keys(std::string* error) {
  struct stat st {};
  // An existing host key is kept, so the box shows clients the same identity across restarts;
  // regenerate_host_key() replaces it.
  if (::stat((dir_ + "/host_key").c_str(), &st) != 0 && !make_host_key(error)) return false;
  if (::stat(update_key_.c_str(), &st) == 0) return true;
  if (!make_key(update_key_)) {
    if (error) *error = "ssh-keygen could not make the update key";
    return false;
  }
  if (!write_file(dir_ + "/authorized_keys", read_file(update_key_ + ".pub"))) {
    if (error) *error = "cannot write authorized_keys";
    return false;
  }
  return true;
}

bool BoxSshRig::regenerate_host_key(std::string* error) {
  stop();
  // sshd loads its host key when it starts, hence the restart. start() receives box_shell_args_
  // itself here, so its assignment to that member changes nothing.
  return make_host_key(error) && start(box_shell_args_, error);
}

void BoxSshRig::stop() {
  if (!sshd_) return;
  // unshare holds SIGTERM back while it waits for its child, so the signal goes to that child:
  // sshd, the first process of its process namespace, whose end ends every other process there.
  // unshare then returns, once sshd is gone and its listening address free for the next start.
  const pid_t server = sshd_->pid() > 0 ? first_child(sshd_->pid()) : 0;
  if (server > 0) ::kill(server, SIGTERM);
  // With no server found to signal, the limit is zero: wait() collects a child that has already
  // ended, and kills any other at once.
  if (sshd_->wait(server > 0 ? std::chrono::seconds(10) : std::chrono::seconds(0)) < 0) {
    // unshare killed here: --kill-child takes sshd with it
  }
  sshd_.reset();
}

bool BoxSshRig::start_box_emu(const std::string& box_emu, const std::string& name) {
  // The new emulator is spawned before the assignment destroys an earlier one, so on a second call
  // both run for a moment.
  box_emu_ = std::make_unique<ChildProcess>(in_namespace(peer_.holder(), {box_emu, "--name", name, "--quiet"}),
                                            dir_ + "/box-emu.out", dir_ + "/box-emu.err", ChildSetup{{}, {}, true});
  // True means that nsenter was spawned, which does not yet show that the emulator runs.
  return box_emu_->started();
}

std::string BoxSshRig::command_log() const { return read_file(state_dir() + "/commands.log"); }

// Reads the log of the latest start; before the first one the name is sshd-0.log, which start()
// never writes.
std::string BoxSshRig::server_log() const { return read_file(dir_ + "/sshd-" + std::to_string(starts_) + ".log"); }

}  // namespace kel::test
