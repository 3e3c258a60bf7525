#pragma once
// An input event of the terminal screen: a key, or the custom event posted to wake the screen.
#include <string>

namespace kel::term {

class Event {
 public:
  // The key of one character.
  static Event Character(char c) { return Event(Kind::kInput, std::string(1, c)); }
  static Event Character(std::string text) { return Event(Kind::kInput, std::move(text)); }
  static const Event Tab;
  static const Event TabReverse;
  // Posted from any thread to make the screen draw again.
  static const Event Custom;

  // The key's input text ("\t" for Tab, "\x1b[Z" for Shift-Tab); empty for the custom event.
  const std::string& input() const { return input_; }
  bool is_custom() const { return kind_ == Kind::kCustom; }

  bool operator==(const Event&) const = default;

 private:
  enum class Kind { kInput, kCustom };
  Event(Kind kind, std::string input) : kind_(kind), input_(std::move(input)) {}
  Kind kind_;
  std::string input_;
};

inline const Event Event::Tab = Event::Character('\t');
inline const Event Event::TabReverse = Event::Character(std::string("\x1b[Z"));
inline const Event Event::Custom = Event(Event::Kind::kCustom, {});

}  // namespace kel::term
