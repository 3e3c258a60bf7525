/*
 * Appends JSON text straight to one growing string, with no tree behind it. Each opened object or
 * array pushes a flag onto first_, and before_value reads the innermost flag to decide on a comma;
 * after_key_ suppresses the comma between a key and its value. The caller must pair each begin
 * with its end.
 */
#include "tools/kel-hal-host/json_writer.h"

#include <cmath>
#include <cstdio>

namespace kel::halhost {

// After begin_object, key("a"), value(1), key("b") the text is {"a":1,"b": because only the second
// key finds the flag already false.
void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

void JsonWriter::begin_object() {
  before_value();
  out_ += '{';
  first_.push_back(true);
}

void JsonWriter::end_object() {
  out_ += '}';
  first_.pop_back();
}

void JsonWriter::begin_array() {
  before_value();
  out_ += '[';
  first_.push_back(true);
}

void JsonWriter::end_array() {
  out_ += ']';
  first_.pop_back();
}

// The name is written as an ordinary string value, so it gets the comma and the escaping;
// after_key_ is set last, or the name itself would consume it.
void JsonWriter::key(std::string_view name) {
  value(name);
  out_ += ':';
  after_key_ = true;
}

void JsonWriter::value(std::string_view text) {
  before_value();
  out_ += '"';
  for (char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out_ += "\\\"";
        break;
      case '\\':
        out_ += "\\\\";
        break;
      case '\n':
        out_ += "\\n";
        break;
      case '\r':
        out_ += "\\r";
        break;
      case '\t':
        out_ += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char esc[8];
          std::snprintf(esc, sizeof esc, "\\u%04x", c);
          out_ += esc;
        } else {
          out_ += ch;
        }
    }
  }
  out_ += '"';
}

void JsonWriter::value(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void JsonWriter::value(double d) {
  before_value();
  if (!std::isfinite(d)) {
    out_ += "null";
    return;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.12g", d);
  out_ += text;
}

void JsonWriter::value_signed(int64_t v) {
  before_value();
  out_ += std::to_string(v);
}

void JsonWriter::value_unsigned(uint64_t v) {
  before_value();
  out_ += std::to_string(v);
}

void JsonWriter::null() {
  before_value();
  out_ += "null";
}

// Bytes are taken from the high end: 0x676C6F62 gives "glob", while one byte outside 0x20 to 0x7E
// turns the whole code into decimal.
std::string four_cc_string(uint32_t code) {
  std::string s;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const unsigned char c = static_cast<unsigned char>(code >> shift);
    if (c < 0x20 || c > 0x7E) return std::to_string(code);
    s += char(c);
  }
  return s;
}

}  // namespace kel::halhost
