#pragma once
#include <string>

namespace kel::driver {

// The folder of the panel's web page: the first of ui, ../ui, ../../driver/gui, ../driver/gui,
// ../share/kelvane-driver/ui beside the executable, then ui in the resource folder (when given),
// that holds index.html or driver_panel.html; empty when none does.
std::string find_page_folder(const std::string& executable_dir, const std::string& resources_dir);

}  // namespace kel::driver
