#pragma once
// Splitting UTF-8 text into the glyphs a terminal cell shows.
#include <string>
#include <string_view>
#include <vector>

namespace kel::term {

struct Glyph {
  std::string bytes;  // one character (with any combining marks after it) as UTF-8
  int width = 1;      // terminal columns: 1, or 2 for East Asian wide characters and emoji
};

// The glyphs of a text. Control characters (below U+0020, U+007F and U+0080..U+009F) and bytes
// that are not valid UTF-8 each become "?", so text from outside cannot steer the terminal.
std::vector<Glyph> split_glyphs(std::string_view text);

// The number of terminal columns the text takes once split into glyphs.
int text_width(std::string_view text);

}  // namespace kel::term
