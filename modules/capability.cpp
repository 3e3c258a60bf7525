/*
 * Checks capability strings by splitting each at its first colon into a name and an argument, then
 * applying the range or format that belongs to the name. The audio ports have their own parser,
 * which both the validity check and the port counting use, so the two agree on what a port
 * capability is.
 */
#include "modules/capability.h"

#include "common/text/hex_digit.h"
#include "modules/semver.h"

namespace kel::modules {

namespace {

bool decimal_in(std::string_view text, uint32_t low, uint32_t high) {
  uint32_t v = 0;
  return parse_numeric_component(text, &v) && v >= low && v <= high;
}


}  // namespace

bool parse_hex_id(std::string_view text, uint16_t* value) {
  // The length is fixed, so "0x88" is refused and four digits always fit 16 bits.
  if (text.size() != 6 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return false;
  uint32_t v = 0;
  for (size_t i = 2; i < 6; ++i) {
    const int h = kel::text::hex_digit_value(text[i]);
    if (h < 0) return false;
    v = v * 16 + uint32_t(h);
  }
  if (value) *value = uint16_t(v);
  return true;
}

bool parse_audio_port_cap(std::string_view text, bool* is_input, uint32_t* count) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view name = text.substr(0, colon);
  if (name != "audio.in" && name != "audio.out") return false;
  uint32_t n = 0;
  // Both results are written only after this check, so a refused text leaves them unchanged.
  if (!parse_numeric_component(text.substr(colon + 1), &n) || n < 1 || n > 256) return false;
  if (is_input) *is_input = name == "audio.in";
  if (count) *count = n;
  return true;
}

bool is_valid_capability(std::string_view text) {
  if (parse_audio_port_cap(text, nullptr, nullptr)) return true;
  const size_t colon = text.find(':');
  // Without a colon this takes the whole text, which is then compared with the flags that have no
  // argument.
  const std::string_view name = text.substr(0, colon);
  if (colon == std::string_view::npos) return name == "audio.clock" || name == "preamp.control";
  const std::string_view arg = text.substr(colon + 1);
  if (name == "rt.cpu") return decimal_in(arg, 1, 8);
  if (name == "net.udp" || name == "net.tcp") return decimal_in(arg, 1024, 65535);
  if (name == "net.raw") {
    uint16_t v = 0;
    // Smaller values in that Ethernet field are not EtherTypes.
    return parse_hex_id(arg, &v) && v >= 0x0600;
  }
  if (name == "usb.device") {
    const size_t inner = arg.find(':');
    if (inner == std::string_view::npos) return false;
    return parse_hex_id(arg.substr(0, inner), nullptr) && parse_hex_id(arg.substr(inner + 1), nullptr);
  }
  return false;
}

bool parse_audio_port_caps(const std::vector<std::string>& capabilities, uint32_t& inputs, uint32_t& outputs) {
  inputs = 0;
  outputs = 0;
  for (const std::string& cap : capabilities) {
    bool is_input = false;
    uint32_t n = 0;
    // Other capabilities are skipped, not treated as errors. A repeated direction overwrites the
    // earlier count: "audio.in:2" then "audio.in:8" gives 8.
    if (!parse_audio_port_cap(cap, &is_input, &n)) continue;
    (is_input ? inputs : outputs) = n;
  }
  return inputs != 0 || outputs != 0;
}

bool is_valid_abi_name(std::string_view abi) {
  if (abi.empty() || abi.size() > 64) return false;
  // The last "_v" splits the name, so "mix_v2_v3" is version 3 of "mix_v2".
  const size_t at = abi.rfind("_v");
  if (at == std::string_view::npos || at == 0) return false;
  for (char c : abi.substr(0, at))
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return decimal_in(abi.substr(at + 2), 1, 4294967295u);
}

}  // namespace kel::modules
