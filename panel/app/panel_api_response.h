#pragma once
#include <cstdint>
#include <string>

namespace kel::driver {

// The panel API router's reply: an HTTP status and a JSON body.
struct PanelApiResponse {
  uint32_t status = 200;
  std::string body;
};

}  // namespace kel::driver
