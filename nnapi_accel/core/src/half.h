// IEEE 754 half precision. Narrowing rounds to nearest with ties to even in a
// single rounding from double (so from float too, which widens exactly);
// magnitudes of 65520 and more become infinities. Widening is exact.
#pragma once

#include <cstdint>

namespace QIV {

uint16_t double_to_half(double value);
float half_to_float(uint16_t half);

}  // namespace QIV
