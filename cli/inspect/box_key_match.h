#pragma once
// How the inspector tells which box a bundle entry or a counter belongs to: a box's address, key
// or node name stands in a text only where no ASCII letter or digit touches it on either side, so
// 10_0_0_1 is not found inside 10_0_0_17.
#include <string_view>

namespace kel::cli {

// True for the ASCII letters and digits.
bool is_ascii_alnum(char c);

// True when needle occurs in text with no ASCII letter or digit right before or right after it;
// false for an empty needle.
bool contains_as_word(std::string_view text, std::string_view needle);

}  // namespace kel::cli
