// Element-wise kernels of two inputs for float and int32 data. One template
// per operation; broadcastSide picks which input is read as a single value.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "hnq_kernels/core_kernel_table.h"

namespace hnq {

namespace {

// Applies one operation across two arrays, for float or int32 input, and maps operation codes to
// the functions that do it. Each operation is a small function object that binaryLoop builds into
// its loops; float maximum has its own function instead. The two lookups at the end read constant
// tables and return null for a code they do not take, so callers must test the result. Side 0
// repeats one value of a, side 1 one value of b, and other values read both in full. binaryLoop
// fetches the repeated value before looping, so it must be readable even when count is 0.
template <typename In, typename Out, typename Op>
void binaryLoop(void* outV, const void* aV, const void* bV, int32_t count, int32_t side) {
  Out* out = static_cast<Out*>(outV);
  const In* a = static_cast<const In*>(aV);
  const In* b = static_cast<const In*>(bV);
  Op op;
  if (side == 0) {
    const In a0 = a[0];
    for (int32_t i = 0; i < count; ++i) out[i] = op(a0, b[i]);
  } else if (side == 1) {
    const In b0 = b[0];
    for (int32_t i = 0; i < count; ++i) out[i] = op(a[i], b0);
  } else {
    for (int32_t i = 0; i < count; ++i) out[i] = op(a[i], b[i]);
  }
}

// Float operations.
struct FAdd { float operator()(float a, float b) const { return a + b; } };
struct FSub { float operator()(float a, float b) const { return a - b; } };
struct FMul { float operator()(float a, float b) const { return a * b; } };
struct FPow { float operator()(float a, float b) const { return std::pow(a, b); } };
struct FDiv { float operator()(float a, float b) const { return a / b; } };
// Vector minimum: the second operand when the comparison fails (NaN in a
// gives b, as the compare-and-select form does). The maximum is
// maxFloatElements below.
struct FMin { float operator()(float a, float b) const { return a < b ? a : b; } };
struct FGreater { int32_t operator()(float a, float b) const { return a > b; } };
struct FGreaterEq { int32_t operator()(float a, float b) const { return a >= b; } };
// Written as a negated >=, so a NaN operand gives 1, whereas FGreaterEq gives 0 for it. FLessEq
// below negates > with the same effect.
struct FLess { int32_t operator()(float a, float b) const { return !(a >= b); } };
// The division runs in double so the quotient is not rounded up to a whole number before the
// floor. For 1 and 0.1f the double quotient is about 9.99999985 and floors to 9; a float quotient
// would round to 10.
struct FFloorDiv { float operator()(float a, float b) const { return float(std::floor(double(a) / double(b))); } };
struct FSquaredDiff { float operator()(float a, float b) const { const float d = a - b; return d * d; } };
struct FEqual { int32_t operator()(float a, float b) const { return a == b; } };
struct FLessEq { int32_t operator()(float a, float b) const { return !(a > b); } };
// Floors the quotient, then takes a - q x b with a single rounding. For -7 and 3 the quotient
// floors to -3 and the result is -7 + 9 = 2, where FMod gives -1.
struct FFloorMod {
  float operator()(float a, float b) const { return std::fma(-std::floor(a / b), b, a); }
};
struct FMod { float operator()(float a, float b) const { return std::fmod(a, b); } };
// Only the quotient reaches the arctangent, so results stay within -pi/2 to pi/2, and (-1, -1)
// gives the same pi/4 as (1, 1).
struct FAtan { float operator()(float a, float b) const { return std::atan(a / b); } };
struct FNotEqual { int32_t operator()(float a, float b) const { return !(a == b); } };

// Int32 operations, wrapping where the product or sum overflows.
inline int32_t wrap(int64_t v) { return int32_t(uint32_t(uint64_t(v))); }
struct IAdd { int32_t operator()(int32_t a, int32_t b) const { return wrap(int64_t(a) + b); } };
struct ISub { int32_t operator()(int32_t a, int32_t b) const { return wrap(int64_t(a) - b); } };
struct IMul { int32_t operator()(int32_t a, int32_t b) const { return wrap(int64_t(a) * b); } };
// Truncates toward zero, so -7 / 2 is -3. Both special divisors must be caught first: 0 gives 0,
// and -1 is negated in 64 bits because the smallest int32 has no positive counterpart and wraps
// back to itself.
struct IDiv {
  int32_t operator()(int32_t a, int32_t b) const {
    if (b == 0) return 0;
    if (b == -1) return wrap(-int64_t(a));
    return a / b;
  }
};
struct IMin { int32_t operator()(int32_t a, int32_t b) const { return a < b ? a : b; } };
struct IMax { int32_t operator()(int32_t a, int32_t b) const { return a > b ? a : b; } };
struct IGreater { int32_t operator()(int32_t a, int32_t b) const { return a > b; } };
struct IGreaterEq { int32_t operator()(int32_t a, int32_t b) const { return a >= b; } };
struct ILess { int32_t operator()(int32_t a, int32_t b) const { return a < b; } };
struct IFloorDiv {
  int32_t operator()(int32_t a, int32_t b) const {
    // Every int32 is exact in double, and the floor rounds downward: -7 and 2 give -4, where IDiv
    // gives -3.
    const double q = std::floor(double(a) / double(b));
    // A zero divisor gives an infinite or NaN quotient: no int32 value; 0.
    if (!(q >= -2147483648.0 && q <= 2147483647.0)) return 0;
    return int32_t(q);
  }
};
struct ISquaredDiff {
  int32_t operator()(int32_t a, int32_t b) const {
    // The difference is wrapped before squaring so the square is at most 2^62 and fits in 64 bits.
    // An unwrapped difference can approach 2^32, whose square would not fit. The low 32 bits are
    // the same either way.
    const int32_t d = wrap(int64_t(a) - b);
    return wrap(int64_t(d) * d);
  }
};
struct IEqual { int32_t operator()(int32_t a, int32_t b) const { return a == b; } };
struct ILessEq { int32_t operator()(int32_t a, int32_t b) const { return a <= b; } };
struct IFloorMod {
  int32_t operator()(int32_t a, int32_t b) const {
    if (b == 0) return a;
    // The integer division truncates, so the result carries the dividend's sign: -7 and 3 give q =
    // -2 and -7 + 6 = -1. Divisor -1 is negated in 64 bits because dividing the smallest int32 by
    // it overflows.
    const int64_t q = b == -1 ? -int64_t(a) : int64_t(a / b);
    return wrap(int64_t(double(a) - double(q) * double(b)));
  }
};
struct IMod {
  int32_t operator()(int32_t a, int32_t b) const {
    if (b == 0) return a;
    // Any value leaves remainder 0 here, but the smallest int32 % -1 is undefined in C++, so the
    // operator must not be reached.
    if (b == -1) return 0;
    return a % b;
  }
};
struct ILogicalOr { int32_t operator()(int32_t a, int32_t b) const { return a != 0 || b != 0; } };
struct INotEqual { int32_t operator()(int32_t a, int32_t b) const { return a != b; } };
struct IAnd { int32_t operator()(int32_t a, int32_t b) const { return a & b; } };
struct IOr { int32_t operator()(int32_t a, int32_t b) const { return a | b; } };
struct IXor { int32_t operator()(int32_t a, int32_t b) const { return a ^ b; } };
// Only the low five bits of b count, so a shift by 33 acts as a shift by 1. Shifting as unsigned
// keeps negative values of a well defined.
struct IShl { int32_t operator()(int32_t a, int32_t b) const { return int32_t(uint32_t(a) << (b & 31)); } };
struct IShr { int32_t operator()(int32_t a, int32_t b) const { return a >> (b & 31); } };

// Maximum runs through the element-wise maximum helper (its C4 kernel over
// whole groups of four). A single-value operand is read as one C4 vector of
// that value with a row stride of 0, so every form chooses alike: the first
// operand on ties and where a comparison with NaN fails.
void maxFloatElements(void* outV, const void* aV, const void* bV, int32_t count, int32_t side) {
  if (count <= 0) return;
  float* out = static_cast<float*>(outV);
  const float* a = static_cast<const float*>(aV);
  const float* b = static_cast<const float*>(bV);
  // Neither operand repeats, so the whole run is one row; with a height of 1 the zero strides are
  // never stepped.
  if (side != 0 && side != 1) {
    maxMatricesElementwise(out, a, b, size_t(count), 0, 0, 0, 1);
    return;
  }
  const float v = side == 0 ? a[0] : b[0];
  const float splat[4] = {v, v, v, v};
  const size_t rows = size_t(count) / 4;
  if (rows > 0) {
    // The repeated operand keeps its own position, a first and b second, because ties and NaN
    // depend on the order. For count 10 this covers two rows of four, and the loop below handles
    // elements 8 and 9.
    if (side == 0)
      maxMatricesElementwise(out, splat, b, 4, 4, 0, 4, rows);
    else
      maxMatricesElementwise(out, a, splat, 4, 4, 4, 0, rows);
  }
  for (size_t i = rows * 4; i < size_t(count); ++i) out[i] = side == 0 ? std::max(v, b[i]) : std::max(a[i], v);
}

// Out is the element type written to the output buffer: comparisons name int32_t and store 0 or 1,
// the rest store floats.
template <typename Op, typename Out = float>
constexpr BinaryElementKernel F = binaryLoop<float, Out, Op>;
template <typename Op>
constexpr BinaryElementKernel I = binaryLoop<int32_t, int32_t, Op>;

// Codes 0..14 (the four-lane group) and 6..22 (the scalar group).
const BinaryElementKernel kFloatVector[15] = {
    F<FAdd>, F<FSub>, F<FMul>, nullptr, nullptr, nullptr, nullptr, nullptr,
    F<FMin>, maxFloatElements, nullptr, nullptr, nullptr, nullptr, F<FSquaredDiff>};
const BinaryElementKernel kFloatScalar[17] = {
    F<FPow>,                      // 6
    F<FDiv>,                      // 7
    F<FMin>,                      // 8
    maxFloatElements,             // 9
    F<FGreater, int32_t>,         // 10
    F<FGreaterEq, int32_t>,       // 11
    F<FLess, int32_t>,            // 12
    F<FFloorDiv>,                 // 13
    F<FSquaredDiff>,              // 14
    F<FEqual, int32_t>,           // 15
    F<FLessEq, int32_t>,          // 16
    F<FFloorMod>,                 // 17
    nullptr,                      // 18
    F<FMod>,                      // 19
    F<FAtan>,                     // 20
    nullptr,                      // 21
    F<FNotEqual, int32_t>,        // 22
};

// Indexed directly by code. The null entries are exactly the codes that kInt32Mask leaves out, so
// the table and the mask must change together.
const BinaryElementKernel kInt32[29] = {
    I<IAdd>, I<ISub>, I<IMul>, nullptr, nullptr, nullptr, nullptr, I<IDiv>,
    I<IMin>, I<IMax>, I<IGreater>, I<IGreaterEq>, I<ILess>, I<IFloorDiv>, I<ISquaredDiff>,
    I<IEqual>, I<ILessEq>, I<IFloorMod>, nullptr, I<IMod>, nullptr, I<ILogicalOr>,
    I<INotEqual>, I<IAnd>, I<IOr>, I<IXor>, I<INotEqual>, I<IShl>, I<IShr>};

// Accepted int32 codes: bits 0-2, 7-17, 19, 21-28.
constexpr uint32_t kInt32Mask = 0x7u | (0x7FFu << 7) | (1u << 19) | (0xFFu << 21);

}  // namespace

BinaryElementKernel binaryKernelForOp(int32_t code) {
  // A null entry here is not a refusal: codes 6, 7 and 10 to 13 fall through to the scalar table.
  // Codes 3 to 5 are in neither and end as null.
  if (code >= 0 && code <= 14 && kFloatVector[code] != nullptr) return kFloatVector[code];
  if (code >= 6 && code <= 22) return kFloatScalar[code - 6];
  return nullptr;
}

BinaryElementKernel binaryInt32KernelForOp(int32_t code) {
  // The range test has to come first, since shifting by a negative code or by 32 and more is
  // undefined.
  if (code < 0 || code > 28 || !(kInt32Mask & (1u << code))) return nullptr;
  return kInt32[code];
}

}  // namespace hnq
