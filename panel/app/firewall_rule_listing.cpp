/*
 * Decides from a text listing of firewall rules whether one rule is enabled, is for UDP and names
 * both stagebox ports. The listing is split into lines, the lines are grouped into blocks that
 * begin at a rule-name label, and the blocks are tested in order until one passes. Labels are
 * found as substrings, Latin ones in an ASCII-lowered copy of the line and Cyrillic ones in its
 * raw bytes.
 */
#include "panel/app/firewall_rule_listing.h"

#include <span>
#include <string>
#include <vector>

namespace kel::driver {
namespace {

using Words = std::span<const std::string_view>;

// Each Cyrillic label in UTF-8, code page 866 and code page 1251.
constexpr std::string_view kRuleNameCyrillic[] = {"Имя правила:", "имя правила:",
                                     "\x88\xac\xef \xaf\xe0\xa0\xa2\xa8\xab\xa0:", "\xa8\xac\xef \xaf\xe0\xa0\xa2\xa8\xab\xa0:",
                                     "\xc8\xec\xff \xef\xf0\xe0\xe2\xe8\xeb\xe0:", "\xe8\xec\xff \xef\xf0\xe0\xe2\xe8\xeb\xe0:"};
constexpr std::string_view kEnabledCyrillic[] = {"Включено:", "включено:",
                                    "\x82\xaa\xab\xee\xe7\xa5\xad\xae:", "\xa2\xaa\xab\xee\xe7\xa5\xad\xae:",
                                    "\xc2\xea\xeb\xfe\xf7\xe5\xed\xee:", "\xe2\xea\xeb\xfe\xf7\xe5\xed\xee:"};
constexpr std::string_view kYesCyrillic[] = {"Да", "да", "\x84\xa0", "\xa4\xa0", "\xc4\xe0", "\xe4\xe0"};
constexpr std::string_view kProtocolCyrillic[] = {"Протокол:", "протокол:",
                                     "\x8f\xe0\xae\xe2\xae\xaa\xae\xab:", "\xaf\xe0\xae\xe2\xae\xaa\xae\xab:",
                                     "\xcf\xf0\xee\xf2\xee\xea\xee\xeb:", "\xef\xf0\xee\xf2\xee\xea\xee\xeb:"};
constexpr std::string_view kLocalPortCyrillic[] = {"Локальный порт:", "локальный порт:", "Порт:", "порт:",
                                      "\x8b\xae\xaa\xa0\xab\xec\xad\xeb\xa9", "\xab\xae\xaa\xa0\xab\xec\xad\xeb\xa9",
                                      "\x8f\xae\xe0\xe2:", "\xaf\xae\xe0\xe2:",
                                      "\xcb\xee\xea\xe0\xeb\xfc\xed\xfb\xe9", "\xeb\xee\xea\xe0\xeb\xfc\xed\xfb\xe9",
                                      "\xcf\xee\xf0\xf2:", "\xef\xee\xf0\xf2:"};

bool contains_any(std::string_view line, Words words) {
  for (const std::string_view w : words)
    if (line.find(w) != std::string_view::npos) return true;
  return false;
}

// A Latin label in the lowered line, or a Cyrillic one in the raw line.
bool has_label(std::string_view raw, std::string_view lowered, std::string_view latin, Words cyrillic) {
  return lowered.find(latin) != std::string_view::npos || contains_any(raw, cyrillic);
}

// Only A to Z change, so the bytes of Cyrillic text pass through unaltered; that is why the
// Cyrillic tables carry both a capitalised and a lower-case spelling.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

// Blank lines stay as empty strings, and a final newline adds no extra line: "a\r\n\r\nb\n" gives
// "a", "" and "b".
std::vector<std::string> split_lines(std::string_view listing) {
  std::vector<std::string> lines;
  while (!listing.empty()) {
    const size_t end = listing.find('\n');
    std::string_view line = listing.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    if (end == std::string_view::npos) break;
    listing.remove_prefix(end + 1);
  }
  return lines;
}

// The flags gather over the whole block, so the two ports may stand on one line, as in "LocalPort:
// 6134,6163", or on two labelled lines.
bool block_allows(const std::vector<std::string>& block) {
  bool enabled = false, udp = false, port_6134 = false, port_6163 = false;
  for (const std::string& raw : block) {
    const std::string lowered = lower_ascii(raw);
    if (has_label(raw, lowered, "enabled:", kEnabledCyrillic) &&
        (lowered.find("yes") != std::string::npos || contains_any(raw, kYesCyrillic)))
      enabled = true;
    if (has_label(raw, lowered, "protocol:", kProtocolCyrillic) && lowered.find("udp") != std::string::npos) udp = true;
    if (has_label(raw, lowered, "localport:", kLocalPortCyrillic)) {
      if (raw.find("6134") != std::string::npos) port_6134 = true;
      if (raw.find("6163") != std::string::npos) port_6163 = true;
    }
  }
  return enabled && udp && port_6134 && port_6163;
}

}  // namespace

bool firewall_listing_allows_stagebox(std::string_view listing) {
  if (listing.empty()) return false;
  std::vector<std::vector<std::string>> blocks;
  std::vector<std::string> current;
  for (std::string& line : split_lines(listing)) {
    // A block is closed only when it already holds lines, so a rule name on the very first line
    // opens the first block; text ahead of the first rule name becomes a block of its own.
    if (has_label(line, lower_ascii(line), "rule name:", kRuleNameCyrillic) && !current.empty()) {
      blocks.push_back(std::move(current));
      // A moved-from vector has unspecified content; clearing it gives the next block a known
      // empty start.
      current.clear();
    }
    current.push_back(std::move(line));
  }
  if (!current.empty()) blocks.push_back(std::move(current));
  // Testing block by block keeps the enabled state of one rule from combining with the ports of
  // another.
  for (const auto& block : blocks)
    if (block_allows(block)) return true;
  return false;
}

}  // namespace kel::driver
