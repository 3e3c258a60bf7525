/*
 * Feeds command texts to parse_ipc_command_action and compares the action that comes back. A
 * refused set_port has to equal a default action, so callers see it just as they see an unrelated
 * command.
 */
#include "driver/bridge/ipc_command_action.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using kel::driver::IpcCommandAction;
using kel::driver::parse_ipc_command_action;
using Kind = IpcCommandAction::Kind;

struct ActionCase {
  std::string command;
  IpcCommandAction action;
};

TEST(IpcCommandAction, SetPortTakesOnlyNumbersInPortRange) {
  // Quotes, colons and spaces may stand before the number, but a comma may not, and a sign must
  // touch its digits: "+6140" gives 6140 while "- 6140" is refused.
  const ActionCase cases[] = {
      {"set_port 1", {Kind::kSetPort, 1}},
      {"set_port 65535", {Kind::kSetPort, 65535}},
      {"set_port +6140", {Kind::kSetPort, 6140}},
      {"set_port\" : \"6140\"", {Kind::kSetPort, 6140}},
      {"set_port 6140abc", {Kind::kSetPort, 6140}},
      {"xset_port 6140 set_port 7000", {Kind::kSetPort, 6140}},
      {"set_port 00006140", {Kind::kSetPort, 6140}},
      {"set_port 0", {}},
      {"set_port -6140", {}},
      {"set_port 65536", {}},
      {"set_port 2147483648", {}},
      {"set_port -2147483649", {}},
      {"set_port - 6140", {}},
      {"set_port ,6140", {}},
      {"set_port", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_ipc_command_action(c.command), c.action) << c.command;
}

TEST(IpcCommandAction, ResetAnywhereRestoresUnlessSetPortCame) {
  EXPECT_EQ(parse_ipc_command_action("reset").kind, Kind::kReset);
  EXPECT_EQ(parse_ipc_command_action("{\"cmd\":\"reset_depth\"}").kind, Kind::kReset);
  // set_port decides the outcome even when no number follows it, so the later reset is not acted
  // on.
  EXPECT_EQ(parse_ipc_command_action("set_port none, reset").kind, Kind::kNone);
  EXPECT_EQ(parse_ipc_command_action("RESET").kind, Kind::kNone);
}

TEST(IpcCommandAction, OtherCommandsChangeNothing) {
  for (const char* command : {"test_tone", "routing", "telemetry", "status", "set_ip 10.0.0.5", "{\"cmd\":\"telemetry\"}\n", ""}) {
    EXPECT_EQ(parse_ipc_command_action(command), IpcCommandAction{}) << command;
  }
}

}  // namespace
