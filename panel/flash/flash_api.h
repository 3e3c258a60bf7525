#pragma once
// The panel's card-flashing routes under /api/panel/flash/.
#include <map>
#include <string>

namespace kel::driver::flash {

struct ApiReply {
  int status = 200;
  std::string body;
};

// Answers a request whose path begins with /api/panel/flash/ by filling the reply's status and JSON
// body; a sub-path that is not served gets 404 "not_found".
void handle_flash_api(bool is_post, const std::string& path, const std::map<std::string, std::string>& query,
                      ApiReply& reply);

}  // namespace kel::driver::flash
