// IEEE 754 binary16 conversions (round to nearest, ties to even).
#pragma once

#include <cstdint>

namespace orvia::platform {

uint16_t float_to_half(float value);
float half_to_float(uint16_t value);

}  // namespace orvia::platform
