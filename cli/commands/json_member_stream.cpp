/*
 * Scans JSON text without building a tree or checking its grammar, and passes the values of the
 * named members to the sink. A string is collected as a possible key; when a colon follows and the
 * name is wanted and new, the next non-blank byte decides whether a string, an object or a bare
 * token is handed on. Objects are copied out alongside the scan, so a named member inside a
 * captured object is also reported by itself. The state is kept between writes, so a piece may end
 * anywhere, and finish() comes last to discard objects still open.
 */
#include "cli/commands/json_member_stream.h"

#include <algorithm>

namespace kel::cli {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool ends_token(char c) { return c == ',' || c == '}' || c == ']' || is_blank(c); }

char unescaped(char c) {
  switch (c) {
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return c;
  }
}

}  // namespace

JsonMemberStream::JsonMemberStream(std::span<const std::string_view> names, IJsonMemberSink& sink)
    : names_(names), sink_(sink), seen_(names.size(), false) {
  for (std::string_view name : names_) longest_name_ = std::max(longest_name_, name.size());
}

void JsonMemberStream::write(std::string_view piece) {
  size_t i = 0;
  while (i < piece.size()) {
    // The plain run of a string is handed on in one go.
    if (lex_ == Lex::kInString && token_ == kNoMember) {
      size_t end = i;
      while (end < piece.size() && piece[end] != '"' && piece[end] != '\\') ++end;
      if (end > i) {
        const std::string_view run = piece.substr(i, end - i);
        to_objects(run);
        if (string_ != kNoMember) sink_.append(string_, run);
        if (key_fits_) {
          key_fits_ = key_.size() + run.size() <= longest_name_;
          if (key_fits_) key_.append(run);
        }
        i = end;
        continue;
      }
    }
    step(piece[i++]);
  }
}

void JsonMemberStream::finish() {
  if (lex_ == Lex::kEscape && string_ != kNoMember) sink_.append(string_, "\\");
  for (const OpenObject& object : objects_) sink_.discard(object.index);
  objects_.clear();
  lex_ = Lex::kOutside;
  pending_ = string_ = token_ = kNoMember;
}

void JsonMemberStream::step(char c) {
  const std::string_view byte(&c, 1);
  // Open objects get the raw byte before it is interpreted, so a closing brace still reaches the
  // object that outside() is about to end.
  to_objects(byte);
  if (token_ != kNoMember) {
    // The byte that ends a token is not part of it but still goes through the switch below, where
    // a '}' may close an object.
    if (ends_token(c))
      token_ = kNoMember;
    else
      sink_.append(token_, byte);
  }
  switch (lex_) {
    case Lex::kOutside:
      outside(c);
      return;
    case Lex::kInString:
      if (c == '\\') {
        lex_ = Lex::kEscape;
        key_fits_ = false;
      } else if (c == '"') {
        lex_ = Lex::kAfterString;
        string_ = kNoMember;
      } else {
        if (string_ != kNoMember) sink_.append(string_, byte);
        if (key_fits_) {
          key_fits_ = key_.size() < longest_name_;
          if (key_fits_) key_.push_back(c);
        }
      }
      return;
    case Lex::kEscape:
      if (string_ != kNoMember) {
        const char decoded = unescaped(c);
        sink_.append(string_, std::string_view(&decoded, 1));
      }
      lex_ = Lex::kInString;
      return;
    case Lex::kAfterString:
      if (is_blank(c)) return;
      lex_ = Lex::kOutside;
      if (c == ':') {
        const size_t member = key_fits_ ? member_named(key_) : kNoMember;
        if (member != kNoMember && !seen_[member]) {
          // Marked before the value is read, so a later member of the same name is passed over
          // even if this one's object is discarded in the end.
          seen_[member] = true;
          pending_ = member;
          lex_ = Lex::kAfterColon;
        }
        return;
      }
      outside(c);
      return;
    case Lex::kAfterColon: {
      if (is_blank(c)) return;
      const size_t member = pending_;
      pending_ = kNoMember;
      lex_ = Lex::kOutside;
      if (c == '{') {
        // Depth starts at 0 because outside() below raises it to 1; the brace is appended here
        // since to_objects() ran before this object was listed.
        objects_.push_back({member, 0});
        sink_.append(member, byte);
      } else if (c != '"' && !ends_token(c)) {
        token_ = member;
        sink_.append(member, byte);
      }
      outside(c);
      if (c == '"') string_ = member;
      return;
    }
  }
}

void JsonMemberStream::outside(char c) {
  if (c == '"') {
    lex_ = Lex::kInString;
    key_.clear();
    key_fits_ = true;
  } else if (c == '{') {
    for (OpenObject& object : objects_) ++object.depth;
  } else if (c == '}') {
    // With a captured in {"a":{"b":{}}}, its depth goes 1, 2, 1, 0, and at 0 it is dropped. Braces
    // inside strings do not come here, so they do not upset the count.
    for (OpenObject& object : objects_) --object.depth;
    std::erase_if(objects_, [](const OpenObject& object) { return object.depth <= 0; });
  }
}

void JsonMemberStream::to_objects(std::string_view bytes) {
  for (const OpenObject& object : objects_) sink_.append(object.index, bytes);
}

size_t JsonMemberStream::member_named(std::string_view key) const {
  for (size_t i = 0; i < names_.size(); ++i)
    if (names_[i] == key) return i;
  return kNoMember;
}

}  // namespace kel::cli
