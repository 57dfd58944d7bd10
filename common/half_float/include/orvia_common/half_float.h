// IEEE 754 binary16 (half precision) conversions, bit exact, shared by the
// libraries and the substitutes alike. Widening is exact. Narrowing rounds to
// nearest with ties to even in a single rounding (from double too, so a double
// just above a tie does not first round onto it through float); magnitudes from
// 65520 up become infinities; a NaN becomes the quiet NaN of its sign.
#pragma once

#include <cstdint>
#include <cstring>

namespace orvia {

inline float half_to_float(uint16_t h) {
    const uint32_t sign = uint32_t(h & 0x8000u) << 16;
    const uint32_t exp = (h >> 10) & 0x1Fu;
    uint32_t man = h & 0x3FFu;
    uint32_t bits;
    if (exp == 0x1F) {
        bits = sign | 0x7F800000u | (man << 13);
    } else if (exp != 0) {
        bits = sign | ((exp + 112u) << 23) | (man << 13);
    } else if (man == 0) {
        bits = sign;
    } else {  // subnormal: normalise
        uint32_t e = 113;
        while ((man & 0x400u) == 0) {
            man <<= 1;
            --e;
        }
        bits = sign | (e << 23) | ((man & 0x3FFu) << 13);
    }
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

inline uint16_t float_to_half(float value) {
    uint32_t x;
    std::memcpy(&x, &value, 4);
    const uint16_t sign = uint16_t((x >> 16) & 0x8000u);
    const uint32_t abs = x & 0x7FFFFFFFu;
    if (abs >= 0x7F800000u) return uint16_t(sign | 0x7C00u | (abs > 0x7F800000u ? 0x200u : 0u));
    if (abs >= 0x477FF000u) return uint16_t(sign | 0x7C00u);  // rounds past the largest half
    if (abs < 0x38800000u) {                                    // subnormal half or zero
        if (abs < 0x33000000u) return sign;                     // at most half the smallest
        const uint32_t exp = abs >> 23;
        const uint32_t man = (abs & 0x7FFFFFu) | 0x800000u;
        const uint32_t shift = 126u - exp;
        uint32_t q = man >> shift;
        const uint32_t rest = man & ((1u << shift) - 1u);
        const uint32_t half_way = 1u << (shift - 1u);
        if (rest > half_way || (rest == half_way && (q & 1u))) ++q;  // may carry into the smallest normal
        return uint16_t(sign | q);
    }
    uint32_t v = abs - 0x38000000u;  // rebias the exponent by 112
    const uint32_t rest = v & 0x1FFFu;
    v >>= 13;
    if (rest > 0x1000u || (rest == 0x1000u && (v & 1u))) ++v;  // may carry into the exponent
    return uint16_t(sign | v);
}

inline uint16_t double_to_half(double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, 8);
    const uint16_t sign = uint16_t((bits >> 48) & 0x8000u);
    const uint64_t abs = bits & 0x7FFFFFFFFFFFFFFFull;
    const int exp_field = int(abs >> 52);
    if (exp_field == 0x7FF) return uint16_t(sign | 0x7C00u | ((abs & 0xFFFFFFFFFFFFFull) ? 0x200u : 0u));
    if (exp_field == 0) return sign;  // zero or a double subnormal, far below half's range
    const int e = exp_field - 1023;
    const uint64_t m = (abs & 0xFFFFFFFFFFFFFull) | (1ull << 52);
    auto round_shift = [](uint64_t mant, int shift) {
        if (shift >= 64) return uint64_t(0);
        uint64_t q = mant >> shift;
        const uint64_t rest = mant & ((1ull << shift) - 1);
        const uint64_t half_way = 1ull << (shift - 1);
        if (rest > half_way || (rest == half_way && (q & 1))) ++q;
        return q;
    };
    if (e >= -14) {
        uint64_t q = round_shift(m, 42);  // 11 significant bits
        int exp = e + 15;
        if (q == 2048) {
            q = 1024;
            ++exp;
        }
        if (exp >= 31) return uint16_t(sign | 0x7C00u);
        return uint16_t(sign | (exp << 10) | (q & 0x3FFu));
    }
    // Subnormal half: units of 2^-24. A carry into 1024 is the smallest normal.
    return uint16_t(sign | round_shift(m, 28 - e));
}

}  // namespace orvia
