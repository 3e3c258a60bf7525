#pragma once
// The panel's module routes under /api/panel/modules/: the status document, the volume list and a
// configuration read answer at once; everything that changes state starts the one background job.
#include <map>
#include <string>

namespace kel::driver::modules {

inline constexpr char kModulesApiPrefix[] = "/api/panel/modules/";

struct ApiReply {
  int status = 200;
  std::string body;
};

// Answers a request whose path begins with /api/panel/modules/ by filling the reply's status and
// compact JSON body; body is the request's body. False, with the reply untouched, only for a path
// outside the prefix.
bool handle_modules_api(bool is_post, const std::string& path, const std::map<std::string, std::string>& query,
                        ApiReply& reply, const std::string& body);
// The query parameter's value, empty when absent.
std::string query_param(const std::map<std::string, std::string>& query, const std::string& name);

}  // namespace kel::driver::modules
