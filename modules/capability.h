#pragma once
// The capability grammar of manifest parts, and ABI names.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kel::modules {

// True for a capability of the grammar (audio ports, rt.cpu, net ports, EtherType, USB ids, flags).
bool is_valid_capability(std::string_view text);
// Reads "audio.in:N" or "audio.out:N" (N 1..256): sets *is_input and *count; false for anything else.
bool parse_audio_port_cap(std::string_view text, bool* is_input, uint32_t* count);
// Reads "0x" or "0X" and four hexadecimal digits into a 16-bit value; false for anything else.
bool parse_hex_id(std::string_view text, uint16_t* value);
// Sets both counts from the last audio.in / audio.out capabilities (0 when absent); true when either is set.
bool parse_audio_port_caps(const std::vector<std::string>& capabilities, uint32_t& inputs, uint32_t& outputs);
// True for name_vN: lowercase, digits and "_" before the last "_v", then 1..4294967295 without a leading 0.
bool is_valid_abi_name(std::string_view abi);

}  // namespace kel::modules
