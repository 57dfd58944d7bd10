/*
 * Converts between 32-bit floats and 16-bit halves with integer operations on their bit patterns,
 * rebiasing the exponent between 127 and 15 and treating subnormals, infinities and NaNs apart.
 */
#include "half_float.h"

#include <cstring>

namespace orvia::platform {

uint16_t float_to_half(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  const uint32_t sign = (bits >> 16) & 0x8000u;
  const uint32_t exponent = (bits >> 23) & 0xFFu;
  uint32_t mantissa = bits & 0x7FFFFFu;

  if (exponent == 0xFF) {  // infinity or NaN (kept quiet)
    return static_cast<uint16_t>(sign | 0x7C00u | (mantissa != 0 ? 0x200u | (mantissa >> 13) : 0));
  }
  const int half_exponent = static_cast<int>(exponent) - 127 + 15;
  if (half_exponent >= 31) return static_cast<uint16_t>(sign | 0x7C00u);  // overflow
  if (half_exponent <= 0) {  // subnormal half or zero
    // Below 2^-25 the value is less than half the smallest subnormal, so it rounds to a signed
    // zero.
    if (half_exponent < -10) return static_cast<uint16_t>(sign);
    mantissa |= 0x800000u;
    // The shift grows as the value shrinks. For 2^-24 half_exponent is -9 and the shift 23, so
    // 0x800000 becomes 1, the smallest subnormal.
    const int shift = 14 - half_exponent;
    const uint32_t halfway = 1u << (shift - 1);
    const uint32_t rest = mantissa & ((1u << shift) - 1);
    uint32_t result = mantissa >> shift;
    if (rest > halfway || (rest == halfway && (result & 1u) != 0)) ++result;
    return static_cast<uint16_t>(sign | result);
  }
  uint32_t result = (static_cast<uint32_t>(half_exponent) << 10) | (mantissa >> 13);
  const uint32_t rest = mantissa & 0x1FFFu;
  // For 65520 the result is 0x7BFF with a rest of 0x1000: a tie on an odd value, which carries to
  // 0x7C00, infinity.
  if (rest > 0x1000u || (rest == 0x1000u && (result & 1u) != 0)) ++result;  // may carry into inf
  return static_cast<uint16_t>(sign | result);
}

float half_to_float(uint16_t value) {
  const uint32_t sign = static_cast<uint32_t>(value & 0x8000u) << 16;
  const uint32_t exponent = (value >> 10) & 0x1Fu;
  uint32_t mantissa = value & 0x3FFu;
  uint32_t bits;
  if (exponent == 0) {
    if (mantissa == 0) {
      bits = sign;
    } else {  // subnormal: normalise
      // For the half 0x0001 ten shifts reach 0x400 and e ends at 9, giving exponent 103, which is
      // 2^-24. The mask then drops the implicit leading one.
      int e = -1;
      do {
        ++e;
        mantissa <<= 1;
      } while ((mantissa & 0x400u) == 0);
      bits = sign | (static_cast<uint32_t>(127 - 15 - e) << 23) | ((mantissa & 0x3FFu) << 13);
    }
  } else if (exponent == 31) {
    bits = sign | 0x7F800000u | (mantissa << 13);
  } else {
    bits = sign | ((exponent + 127 - 15) << 23) | (mantissa << 13);
  }
  float result;
  std::memcpy(&result, &bits, sizeof result);
  return result;
}

}  // namespace orvia::platform
