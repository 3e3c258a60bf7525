#pragma once
// A tolerant reader of one JSON text that arrives in pieces: picks out the members of the given
// names, wherever each first stands as a member (at any depth), and hands their values on as they
// come, so that no value is ever held whole.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/commands/json_member_sink.h"

namespace kel::cli {

class JsonMemberStream {
 public:
  // Reads for the members called names (the views must outlive the stream) into sink. A string
  // value is handed on with its escapes decoded (\n, \r and \t as control characters, any other
  // escaped character as itself), an object as its raw text (braces included), any other token as
  // its raw text up to the next ',', '}', ']' or JSON blank.
  JsonMemberStream(std::span<const std::string_view> names, IJsonMemberSink& sink);

  // Reads the next piece of the text.
  void write(std::string_view piece);
  // Ends the text: a value cut short keeps what it had (a string ending in a lone backslash keeps
  // the backslash), but an object that never closed is discarded.
  void finish();

 private:
  enum class Lex : uint8_t { kOutside, kInString, kEscape, kAfterString, kAfterColon };
  struct OpenObject {
    size_t index;
    int depth;
  };
  static constexpr size_t kNoMember = SIZE_MAX;

  void step(char c);
  void outside(char c);
  void to_objects(std::string_view bytes);
  size_t member_named(std::string_view key) const;

  std::span<const std::string_view> names_;
  IJsonMemberSink& sink_;
  std::vector<bool> seen_;
  size_t longest_name_ = 0;  // a longer string is never one of the names
  Lex lex_ = Lex::kOutside;
  std::string key_;        // the string being read, while it may still be one of the names
  bool key_fits_ = false;  // false once the string is longer than any name or holds an escape
  size_t pending_ = kNoMember;  // the member whose value comes after the colon just read
  size_t string_ = kNoMember;   // the member whose string value is being read
  size_t token_ = kNoMember;    // the member whose bare token is being read
  std::vector<OpenObject> objects_;  // members whose object value is being read
};

}  // namespace kel::cli
