#pragma once
// A request built from its parts, answered through the panel's route table as the server answers
// it (no Host or Origin: the request passes the own-page check).
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "panel/app/panel_api_router.h"

namespace kel::test {

inline driver::PanelReply call_route(const std::string& method, const std::string& path,
                                     const std::map<std::string, std::string>& query = {},
                                     const std::string& body = "", const driver::MiniServerConfig& config = {}) {
  driver::PanelRequest request;
  request.method = method;
  request.path = path;
  request.query = query;
  request.body = body;
  const driver::PanelRoute* route = driver::find_panel_route(path);
  EXPECT_NE(route, nullptr) << path;
  if (route == nullptr) return {.status = 0};
  return driver::answer_panel_request(*route, driver::RouteContext{request, config}, config.port);
}

}  // namespace kel::test
