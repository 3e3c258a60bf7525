#pragma once
// Where the emulator's datagrams leave: the data socket in the tool, a recorder in tests.
#include <cstddef>
#include <cstdint>

#include "tools/kel-box-emu/endpoint.h"

namespace kel::boxemu {

class IDatagramOut {
 public:
  virtual ~IDatagramOut() = default;
  // Sends one datagram to `to`; false when it could not be handed to the system whole.
  virtual bool send(const uint8_t* data, size_t length, const Endpoint& to) = 0;
};

}  // namespace kel::boxemu
