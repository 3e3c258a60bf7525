/*
 * Extracts a card's verdict from a reply by plain text search, without building a JSON tree, and
 * then lets the live state override it. The verdict object is cut out first so that the field
 * searches cannot pick up members of the same name elsewhere in the body. Whatever cannot be read
 * ends as empty text, and an empty summary in turn stops the classification.
 */
#include "panel/sources/card_passport.h"

namespace kel::driver {

std::string passport_string_field(std::string_view object, std::string_view name) {
  const std::string quoted = "\"" + std::string(name) + "\"";
  const size_t key = object.find(quoted);
  if (key == std::string_view::npos) return {};
  const size_t colon = object.find(':', key + quoted.size());
  if (colon == std::string_view::npos) return {};
  const size_t open = object.find('"', colon + 1);
  if (open == std::string_view::npos) return {};
  std::string value;
  for (size_t i = open + 1; i < object.size(); ++i) {
    const char c = object[i];
    if (c == '"') return value;
    // The character after a backslash is taken as it stands, so an escaped quote joins the value
    // instead of ending it.
    if (c == '\\') {
      if (++i >= object.size()) return {};
      value += object[i];
      continue;
    }
    value += c;
  }
  return {};
}

CardPassport parse_card_passport(std::string_view body) {
  CardPassport passport;
  const size_t key = body.find("\"verdict\"");
  if (key == std::string_view::npos) return passport;
  // 9 is the length of the key with its two quotes.
  const size_t open = body.find('{', key + 9);
  if (open == std::string_view::npos) return passport;
  int depth = 0;
  // Braces inside strings must not count: in {"summary":"a}b"} the object ends at the last brace,
  // not at the one after the a.
  bool in_string = false;
  size_t close = std::string_view::npos;
  for (size_t i = open; i < body.size(); ++i) {
    const char c = body[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}' && --depth == 0) {
      close = i;
      break;
    }
  }
  if (close == std::string_view::npos) return passport;
  const std::string_view object = body.substr(open, close - open + 1);
  passport.summary = passport_string_field(object, "summary");
  passport.profile = passport_string_field(object, "profile");
  passport.latency = passport_string_field(object, "latency");
  passport.runtime = passport_string_field(object, "runtime");
  return passport;
}

void classify_card_status(CardPassport& passport, bool card_open, uint64_t error_total) {
  if (passport.summary.empty() || passport.summary == "no_external_card") return;
  // Errors are tested first, so they outrank an open card and also mark a closed one.
  if (error_total > 0) {
    passport.runtime = "issues";
    passport.summary = "runtime_issues";
  } else if (card_open) {
    passport.runtime = "clean";
    passport.summary = passport.profile == "known" ? "works" : "works_unverified_card";
  }
}

}  // namespace kel::driver
