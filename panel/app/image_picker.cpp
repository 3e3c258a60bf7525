/*
 * Opens the platform's file dialog to choose a card image, titled in Russian or English by
 * preference and limited to the two image patterns.
 */
#include "panel/app/flash_hooks.h"
#include "platform/dialogs.h"

namespace kel::driver {

std::string pick_image_file() {
  platform::dialogs::FilePickRequest request;
  request.title = platform::dialogs::prefers_russian() ? "Образ флешки коробки: kelvane-stagebox-<версия>.img.gz"
                                                       : "Stagebox flash image: kelvane-stagebox-<version>.img.gz";
  request.patterns = {"*.gz", "*.img"};
  return platform::dialogs::pick_file(request);
}

}  // namespace kel::driver
