#pragma once
#include <cstdint>

namespace kel::term {

// The 16-colour palette in its usual order (Black = 0 ... White = 15), and the terminal's own
// default colour.
enum class Color : int8_t {
  Default = -1,
  Black = 0,
  Red,
  Green,
  Yellow,
  Blue,
  Magenta,
  Cyan,
  GrayLight,
  GrayDark,
  RedLight,
  GreenLight,
  YellowLight,
  BlueLight,
  MagentaLight,
  CyanLight,
  White,
};

}  // namespace kel::term
