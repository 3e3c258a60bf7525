#pragma once
// Syntax of module identifiers and of member paths inside a package archive.
#include <string>
#include <string_view>

namespace kel::modules {

// True for an identifier of 1..128 bytes: two or more dot-separated labels of a-z, 0-9 and inner "-".
bool is_valid_module_id(std::string_view id);
bool is_valid_module_id(const std::string& id);
// True when the bytes are well-formed UTF-8 (no overlong form, surrogate or value past U+10FFFF).
bool is_valid_utf8(std::string_view text);
// True for a relative member path of 1..255 bytes of UTF-8 whose segments are neither empty, dot
// names, padded with spaces or dots, nor reserved device names, and which holds no control byte
// and none of \ : * ? " < > |.
bool is_safe_member_path(std::string_view path);

}  // namespace kel::modules
