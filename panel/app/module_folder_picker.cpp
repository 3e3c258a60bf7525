/*
 * Shows the platform's picker in folder mode, titled in Russian or English by the user's
 * preference, and returns its result unchanged.
 */
#include "panel/app/module_hooks.h"
#include "platform/dialogs.h"

namespace kel::driver {

std::string pick_module_folder() {
  platform::dialogs::FilePickRequest request;
  request.title = platform::dialogs::prefers_russian() ? "Папка с пакетами модулей (.kelmod)"
                                                       : "Folder with module packages (.kelmod)";
  request.folders = true;
  return platform::dialogs::pick_file(request);
}

}  // namespace kel::driver
