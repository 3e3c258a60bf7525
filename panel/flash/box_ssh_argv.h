#pragma once
// The ssh client's argument list for one command run as root on a box: the update key only, no
// prompt of any kind, the box's host key checked against the panel's own known-hosts file.
#include <string>
#include <vector>

namespace kel::driver::flash {

// The panel's file of box host keys: the user's settings folder, file "box_known_hosts".
std::string box_known_hosts_path();

// The value of the UserKnownHostsFile option word for path: in double quotes, with the characters
// ssh would read as quoting or expand as tokens escaped; empty when path holds a control byte or
// "${", which no escape passes unchanged.
std::string ssh_quoted_file_option(const std::string& path);

// The 19 arguments that run command on the box at ip as root with the table's ssh client and update
// key; empty with error filled when there is no client, no key (or one whose path holds a percent
// sign, which the client cannot take), or the known-hosts file cannot be made (created 0600 on first use; host keys are enrolled on first contact, a changed one refused).
std::vector<std::string> box_ssh_argv(const std::string& ip, const std::string& command, std::string* error);

}  // namespace kel::driver::flash
