#pragma once
// The panel's module routes under /api/panel/modules/.
#include <map>
#include <string>

namespace kel::driver::modules {

struct ApiReply {
  int status = 200;
  std::string body;
};

// Answers a request whose path begins with /api/panel/modules/ by filling the reply's status and
// JSON body; body is the request's body. A sub-path that is not served gets 404 "not_found".
void handle_modules_api(bool is_post, const std::string& path, const std::map<std::string, std::string>& query,
                        ApiReply& reply, const std::string& body);

}  // namespace kel::driver::modules
