/*
 * Implements the script channel with empty bodies, so a handler passed in is destroyed without
 * ever being called.
 */
#include "platform/headless_script_channel.h"

namespace kel::platform {

void HeadlessScriptChannel::add_handler(const std::string& /*name*/, Handler /*handler*/) {}

void HeadlessScriptChannel::remove_handler(const std::string& /*name*/) {}

void HeadlessScriptChannel::evaluate(const std::string& /*script*/) {}

}  // namespace kel::platform
