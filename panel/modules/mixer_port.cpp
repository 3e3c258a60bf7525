/*
 * Works out the mixer server's port from environment texts. A usable explicit port wins, then an
 * offset from the base port, then the base port itself; read_decimal parses the texts and cannot
 * overflow, so huge values simply fail the range checks.
 */
#include "panel/modules/mixer_port.h"

#include <cstdlib>

namespace kel::driver::modules {
namespace {

// Digits stop counting once the value reaches 2^48, so the last multiplication by 10 still fits
// easily in 64 bits.
constexpr int64_t kSaturation = int64_t(1) << 48;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool non_empty(const char* text) { return text != nullptr && text[0] != '\0'; }

}  // namespace

int64_t read_decimal(const char* text) {
  if (text == nullptr) return 0;
  while (is_space(*text)) ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  int64_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    if (value < kSaturation) value = value * 10 + (*text - '0');
  }
  return negative ? -value : value;
}

uint16_t mixer_modules_port_from(const char* http_port, const char* worktree_offset, const char* port_offset) {
  if (non_empty(http_port)) {
    const int64_t explicit_port = read_decimal(http_port);
    // A value such as "0" or "70000" is ignored, and the offsets decide instead.
    if (explicit_port >= 1 && explicit_port <= 65535) return static_cast<uint16_t>(explicit_port);
  }
  int64_t port = kMixerModulesBasePort;
  const char* offset_text = non_empty(worktree_offset) ? worktree_offset : port_offset;
  if (non_empty(offset_text)) {
    const int64_t offset = read_decimal(offset_text);
    // Offset 3 gives 6410 and 594 gives 65510, while 595 gives 65610 and so ends as 0. Offsets
    // below 1 keep the base port.
    if (offset >= 1) port = offset > 65535 ? 65536 : kMixerModulesBasePort + 100 * offset;
  }
  return port <= 65535 ? static_cast<uint16_t>(port) : 0;
}

uint16_t mixer_modules_port() {
  return mixer_modules_port_from(std::getenv("KEL_HTTP_PORT"), std::getenv("KEL_WORKTREE_OFFSET"),
                                 std::getenv("KEL_PORT_OFFSET"));
}

}  // namespace kel::driver::modules
