#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "driver/stagebox/i_stagebox_transport.h"

namespace kel::driver {

// The UDP transport a stagebox device uses when it is given none (an empty box address takes the
// configured one); null when this build has no UDP transport.
std::unique_ptr<IStageboxTransport> make_default_transport(const std::string& box_address, uint16_t box_port,
                                                           uint16_t local_port);

}  // namespace kel::driver
