#pragma once
// A box reachable over ssh for the two-host tests: /usr/sbin/sshd runs in the peer namespace
// (10.77.0.2, port 22) inside its own mount and process namespaces (tmpfs on /run, so the host's
// folders stay untouched, and every process of it ends with the rig), with kel-box-shell as its
// forced command; the host and update keys are made here by ssh-keygen. The box's root account is
// the box's own, as on a stagebox: /bin/sh and an empty home in the rig's folder, from an account
// table mounted over /etc/passwd in sshd's mount namespace. sshd runs each command through that
// account's shell, so the test machine's root shell and its start-up files (bash reads ~/.bashrc
// for every command that comes over ssh) neither slow the box's commands down nor change what they
// print. kel-box-emu can announce the box from the same namespace. Needs root (sshd, nsenter, mount).
#include <memory>
#include <string>
#include <vector>

#include "tests/support/peer_namespace.h"

namespace kel::test {

class ChildProcess;

class BoxSshRig {
 public:
  static constexpr const char* kBoxIp = "10.77.0.2";

  // dir holds the keys, the server's configuration and log and the box's state folder (dir/box).
  BoxSshRig(const PeerNamespace& peer, const std::string& dir, const std::string& box_shell);
  ~BoxSshRig();
  BoxSshRig(const BoxSshRig&) = delete;
  BoxSshRig& operator=(const BoxSshRig&) = delete;

  // Why the rig cannot run here (not root, no sshd or ssh-keygen, no peer namespace); empty when it can.
  static std::string unavailable_reason(const PeerNamespace& peer);

  // Makes the host key, the update key and authorized_keys where they are missing; false with the reason.
  bool make_keys(std::string* error);
  // Makes the keys (make_keys) and starts sshd with kel-box-shell given
  // these fault arguments; restarts it when it runs. False with the server's log in error.
  bool start(const std::vector<std::string>& box_shell_args, std::string* error);
  // A new host key, and sshd restarted with it and the same forced command.
  bool regenerate_host_key(std::string* error);
  // Ends sshd and everything it started.
  void stop();
  // Starts kel-box-emu in the peer namespace, announcing the box under name; false when it cannot start.
  bool start_box_emu(const std::string& box_emu, const std::string& name);

  const std::string& update_key() const { return update_key_; }
  std::string state_dir() const { return dir_ + "/box"; }
  // The box's file of a release path (state_dir()/files/<path>).
  std::string box_file(const std::string& release_path) const { return state_dir() + "/files/" + release_path; }
  // Every command kel-box-shell was given, one a line.
  std::string command_log() const;
  std::string server_log() const;

 private:
  bool make_host_key(std::string* error);
  bool write_config(std::string* error);
  // Writes dir/passwd, the host's account table with root's entry replaced by the box's.
  bool write_box_accounts(std::string* error);

  const PeerNamespace& peer_;
  std::string dir_;
  std::string box_shell_;
  std::string update_key_;
  std::vector<std::string> box_shell_args_;
  std::unique_ptr<ChildProcess> sshd_;
  std::unique_ptr<ChildProcess> box_emu_;
  int starts_ = 0;
};

}  // namespace kel::test
