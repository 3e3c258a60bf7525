#pragma once
// Printing text that came from outside the tool (driver replies, box names, addresses, paths): no
// byte of it may steer the terminal.
#include <ostream>
#include <string>
#include <string_view>

namespace kel::cli {

// What begins each line the tool prints about its own work.
inline constexpr const char* kTag = "[KEL-DRIVER-CLI] ";

// The text with every byte below 0x20 and the byte 0x7F written as \xNN (two lower-case hex
// digits); every other byte, UTF-8 sequences included, unchanged.
std::string console_safe_text(std::string_view outside);

// Writes console_safe_text(outside) to out.
void print_outside_text(std::ostream& out, std::string_view outside);

}  // namespace kel::cli
