/*
 * Runs a hook for one request and answers on the connection, whose number is the socket
 * descriptor.
 */
#include "panel/app/grant_config_worker.h"

#include <unistd.h>

#include <exception>

#include "panel/app/http_response.h"

namespace kel::driver {

void grant_config_worker(std::function<std::string(const std::string&)> hook, uint64_t connection,
                         std::string request) {
  const int fd = static_cast<int>(connection);
  try {
    // The hook finishes before anything is sent, so its exception can still become a whole 500
    // reply.
    const std::string body = hook(request);
    send_http_response(fd, 200, "application/json", body);
  } catch (const std::exception&) {
    const PanelReply failed = plain_text_reply(500);
    send_http_response(fd, failed.status, failed.content_type, failed.body);
  }
  ::close(fd);
}

}  // namespace kel::driver
