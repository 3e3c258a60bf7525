#pragma once
// Builds compact JSON text: objects, arrays, strings (escaped), numbers, booleans and null.
// Non-finite numbers are written as null.
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace kel::halhost {

class JsonWriter {
 public:
  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // Names the next value inside an object.
  void key(std::string_view name);

  void value(std::string_view text);
  void value(const char* text) { value(std::string_view(text ? text : "")); }
  void value(const std::string& text) { value(std::string_view(text)); }
  void value(bool b);
  void value(double d);
  void value_signed(int64_t v);
  void value_unsigned(uint64_t v);
  template <typename T, typename = std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>>
  void value(T v) {
    if constexpr (std::is_signed_v<T>)
      value_signed(int64_t(v));
    else
      value_unsigned(uint64_t(v));
  }
  void null();

  // key + value in one call.
  template <typename T>
  void field(std::string_view name, const T& v) {
    key(name);
    value(v);
  }

  const std::string& text() const { return out_; }

 private:
  void before_value();

  std::string out_;
  std::vector<bool> first_;  // per open container: no element written yet
  bool after_key_ = false;
};

// The text form of a four-character code: its four characters when printable, else the number.
std::string four_cc_string(uint32_t code);

}  // namespace kel::halhost
