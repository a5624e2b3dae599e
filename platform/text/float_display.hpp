// The display form of floating-point numbers: the shortest digits that read back to the same
// value, written out in full without an exponent ("1e21" shows as 1 and 21 zeros).
// Pure functions; safe from any thread.
#pragma once

#include <string>

namespace ovrin::text {

// 1.0 -> "1", 0.5 -> "0.5", 1e-7 -> "0.0000001", -0.0 -> "-0", NaN -> "NaN", inf -> "inf",
// -inf -> "-inf".
std::string display_f64(double v);
void append_display_f64(std::string& out, double v);

// The same rules with the shortest digits of a 32-bit float.
std::string display_f32(float v);

}  // namespace ovrin::text
