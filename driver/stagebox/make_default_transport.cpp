/*
 * Builds the UDP transport behind the interface, so that callers need neither its header nor its
 * type; the caller owns the result.
 */
#include "driver/stagebox/make_default_transport.h"

#include "driver/stagebox/udp_stagebox_transport.h"

namespace kel::driver {

std::unique_ptr<IStageboxTransport> make_default_transport(const std::string& box_address, uint16_t box_port,
                                                           uint16_t local_port) {
  return std::make_unique<UdpStageboxTransport>(box_address, box_port, local_port);
}

}  // namespace kel::driver
