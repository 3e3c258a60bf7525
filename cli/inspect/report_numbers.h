#pragma once
// Numbers as the inspector's texts write them.
#include <string>

namespace kel::cli {

// value with exactly `digits` digits after the point ("%.*f"), of any magnitude.
std::string fixed_decimal(double value, int digits);

}  // namespace kel::cli
