#pragma once
// The box's reboot request: POST /api/v1/reboot?confirm=1[&force=1][&token=ID]. Refused without
// confirm (400), with a token other than the box's announced id when it has one (403), and while
// an owner streams unless forced (409); otherwise accepted, and the box restarts.
#include <string>
#include <string_view>

#include "tools/kel-box-emu/box_options.h"

namespace kel::boxemu {

inline constexpr std::string_view kRebootPath = "/api/v1/reboot";

struct RebootAnswer {
  int status = 200;
  std::string body;
  bool restart = false;  // the box goes down once the answer is sent
};

// The answer to a request of the given method with the given query text (after "?").
RebootAnswer answer_reboot(std::string_view method, std::string_view query, const BoxOptions& options,
                           bool owner_streams);

}  // namespace kel::boxemu
