#include "panel/app/request_target.h"

namespace kel::driver {

bool parse_request_target(const std::string& request, RequestTarget* target) {
  const size_t first = request.find(' ');
  if (first == std::string::npos) return false;
  const size_t second = request.find(' ', first + 1);
  if (second == std::string::npos) return false;
  const std::string text = request.substr(first + 1, second - first - 1);
  const size_t mark = text.find('?');
  target->path = text.substr(0, mark);
  target->query = mark == std::string::npos ? std::string() : text.substr(mark + 1);
  return !target->path.empty() && target->path[0] == '/';
}

}  // namespace kel::driver
