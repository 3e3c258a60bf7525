#pragma once
// Where the panel's packaged resources (module signers, the box update key) lie on this system.
#include <string>

namespace kel::driver {

// executable_dir/resources when that is a folder, else executable_dir/../share/kelvane-driver when
// that is one; empty when neither exists.
std::string find_resources_folder(const std::string& executable_dir);

}  // namespace kel::driver
