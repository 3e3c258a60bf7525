#include "panel/flash/flash_api.h"

#include "panel/sources/panel_error_json.h"

namespace kel::driver::flash {

void handle_flash_api(bool /*is_post*/, const std::string& path, const std::map<std::string, std::string>& /*query*/,
                      ApiReply& reply) {
  // No flashing route is served by this build yet.
  reply.status = 404;
  reply.body = panel_error_json("not_found", path);
}

}  // namespace kel::driver::flash
