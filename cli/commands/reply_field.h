#pragma once
#include <string>

namespace kel::cli {

// The value of the first "name": anywhere in a compact one-line JSON reply (nested objects are not
// told apart), up to the next ',' or '}' or the end; a value that starts with a double quote and
// is at least two bytes long loses its first and last byte. No white space is skipped and no escape
// decoded. The empty text when the member is absent.
std::string find_reply_field(const std::string& reply, const std::string& name);

}  // namespace kel::cli
