#pragma once
// The one reply of the panel's server, whatever answers it: an API route, the status document or a
// file of the page.
#include <functional>
#include <string>

namespace kel::driver {

struct PanelReply {
  int status = 200;
  std::string body{};
  std::string content_type = "application/json";
  // Set by a route that answers later on a thread of its own: the server hands it the connection
  // (a socket descriptor), which it then answers and closes; status and body are not sent.
  std::function<void(int connection)> takes_connection{};
};

}  // namespace kel::driver
