/*
 * Splits UTF-8 text into terminal glyphs in one pass. Each step decodes one sequence, and its code
 * point decides whether it becomes "?", joins the glyph before it or starts a new glyph of one or
 * two columns. The width of a text is summed from that same split, so measuring and splitting
 * agree.
 */
#include "cli/dashboard/text_glyphs.h"

#include <cstdint>

namespace kel::term {

namespace {

// Decodes one UTF-8 sequence at text[i]; returns its length, 0 when the bytes are not valid UTF-8.
size_t decode_utf8(std::string_view text, size_t i, uint32_t* code) {
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
  const uint8_t b0 = byte(i);
  size_t length = 0;
  uint32_t value = 0;
  uint32_t minimum = 0;
  if (b0 < 0x80) {
    *code = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    length = 2, value = b0 & 0x1F, minimum = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    length = 3, value = b0 & 0x0F, minimum = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    length = 4, value = b0 & 0x07, minimum = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut short by the end of the text is refused before its missing bytes are read.
  if (i + length > text.size()) return 0;
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    value = (value << 6) | (byte(i + k) & 0x3F);
  }
  // Refuses overlong forms, surrogates and values past U+10FFFF: C0 80 decodes to 0, below the
  // two-byte minimum of 0x80.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  *code = value;
  return length;
}

bool is_combining(uint32_t c) {
  return (c >= 0x0300 && c <= 0x036F) || (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) ||
         (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE20 && c <= 0xFE2F) || c == 0x200D || (c >= 0xFE00 && c <= 0xFE0F);
}

bool is_wide(uint32_t c) {
  return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0x303E) || (c >= 0x3041 && c <= 0x33FF) ||
         (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xA000 && c <= 0xA4CF) ||
         (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) ||
         (c >= 0xFF00 && c <= 0xFF60) || (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1F64F) ||
         (c >= 0x1F900 && c <= 0x1F9FF) || (c >= 0x20000 && c <= 0x3FFFD);
}

}  // namespace

std::vector<Glyph> split_glyphs(std::string_view text) {
  std::vector<Glyph> glyphs;
  size_t i = 0;
  while (i < text.size()) {
    uint32_t code = 0;
    const size_t length = decode_utf8(text, i, &code);
    if (length == 0 || code < 0x20 || (code >= 0x7F && code <= 0x9F)) {
      glyphs.push_back({"?", 1});
      // Invalid input advances by one byte only, so a valid character right after it is kept; a
      // cut-off E2 82 gives two "?".
      i += length == 0 ? 1 : length;
      continue;
    }
    // A mark at the very start has no glyph to join, so it becomes a glyph of its own.
    if (is_combining(code) && !glyphs.empty()) {
      glyphs.back().bytes.append(text.substr(i, length));
    } else {
      glyphs.push_back({std::string(text.substr(i, length)), is_wide(code) ? 2 : 1});
    }
    i += length;
  }
  return glyphs;
}

int text_width(std::string_view text) {
  int width = 0;
  for (const Glyph& g : split_glyphs(text)) width += g.width;
  return width;
}

}  // namespace kel::term
