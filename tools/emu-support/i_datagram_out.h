#pragma once
// Where an emulator's datagrams leave: its UDP port in the tool, a recorder in tests.
#include <cstddef>
#include <cstdint>

#include "tools/emu-support/endpoint.h"

namespace kel::emu {

class IDatagramOut {
 public:
  virtual ~IDatagramOut() = default;
  // Sends one datagram to `to`; false when it could not be handed to the system whole.
  virtual bool send(const uint8_t* data, size_t length, const Endpoint& to) = 0;
};

}  // namespace kel::emu
