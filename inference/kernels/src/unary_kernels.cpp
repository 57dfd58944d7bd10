// Element-wise kernels of one input: the 34 float functions and the four
// int32 ones.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "hnq_kernels/core_kernel_table.h"

namespace hnq {

namespace {

// Applies one function to each element of an array and hands out the routine that does so by op
// code. Functions of a single expression become small functors that unaryLoop runs over the input,
// while the exponential family passes the whole array to expVector and finishes the result in
// place in the output. Callers reach the kernels through the two selectors at the end, which
// return a function pointer or null. The float selector indexes a table by op code, so the order
// of that table is part of the interface.
template <typename Fn>
void unaryLoop(void* outV, const void* inV, int32_t count) {
  float* out = static_cast<float*>(outV);
  const float* in = static_cast<const float*>(inV);
  Fn fn;
  for (int32_t i = 0; i < count; ++i) out[i] = fn(in[i]);
}

// The expression is written in terms of x, the parameter of the generated call operator. The
// functors hold no state, so unaryLoop can default-construct them and every instance has the
// signature the table needs.
#define HNQ_UNARY(Name, expr) \
  struct Name {               \
    float operator()(float x) const { return expr; } \
  };
// Edge cases follow the math library: the root of -1 is NaN and the reciprocal of 0 is infinite.
// std::round takes halves away from zero, so 2.5 gives 3 and -2.5 gives -3.
HNQ_UNARY(UFloor, std::floor(x))
HNQ_UNARY(UCeil, std::ceil(x))
HNQ_UNARY(USqrt, std::sqrt(x))
HNQ_UNARY(URsqrt, 1.0f / std::sqrt(x))
HNQ_UNARY(ULog, std::log(x))
HNQ_UNARY(USin, std::sin(x))
HNQ_UNARY(UCos, std::cos(x))
HNQ_UNARY(UTan, std::tan(x))
HNQ_UNARY(UAsin, std::asin(x))
HNQ_UNARY(UAcos, std::acos(x))
HNQ_UNARY(UAtan, std::atan(x))
HNQ_UNARY(URecip, 1.0f / x)
HNQ_UNARY(ULog1p, std::log(x + 1.0f))
HNQ_UNARY(UAcosh, std::acosh(x))
HNQ_UNARY(USinh, std::sinh(x))
HNQ_UNARY(UAsinh, std::asinh(x))
HNQ_UNARY(UAtanh, std::atanh(x))
HNQ_UNARY(USign, x > 0.0f ? 1.0f : (x == 0.0f ? 0.0f : -1.0f))
HNQ_UNARY(URound, std::round(x))
HNQ_UNARY(UCosh, std::cosh(x))
HNQ_UNARY(UErf, std::erf(x))
HNQ_UNARY(UErfc, std::erfc(x))
#undef HNQ_UNARY

struct USoftplus {
  float operator()(float x) const {
    // Uses ln(1 + e^x) = x + ln(1 + e^-x) so that the exponential never has a positive argument.
    // At x = 100, e^x would overflow a float, while this branch returns 100.
    if (x > 0.0f) {
      const float e = std::exp(-x);
      return float(double(x) + std::log(1.0 + double(e)));
    }
    const float e = std::exp(x);
    // The sum is taken in double because a float 1 + e would drop a small e: at x = -20, e is
    // about 2e-9 and the float result would be 0.
    return float(std::log(1.0 + double(e)));
  }
};

struct UGeluErf {
  float operator()(float x) const {
    // This is x times the normal distribution function, the factor being close to 1 / sqrt(2). At
    // x = 1, erf(0.7071) is about 0.6827, which gives 0.8413.
    return float(0.5 * double(x) * (1.0 + std::erf(double(x) * 0.7071067932881648)));
  }
};

struct UGeluTanh {
  float operator()(float x) const {
    // The argument of the tanh approximation, sqrt(2 / pi) * (x + 0.044715 x^3), with the cubic
    // part folded into one fused step.
    const float u = std::fma(x * (x * 0.044715f), x, x) * 0.7978846f;
    float t;
    // Outside -5 to 5 tanh is taken as exactly 1 or -1, so the last line returns x or 0 there. A
    // NaN fails both tests and propagates through the quotient.
    if (u > 5.0f) {
      t = 1.0f;
    } else if (u <= -5.0f) {
      t = -1.0f;
    } else {
      const float d = u * u;
      // A rational approximation of tanh in d = u^2. At u = 1 it is 152839 / 200683, about
      // 0.761594. The denominator is at least 135135, so the division cannot hit zero.
      const float num = u * std::fma(d, std::fma(d, std::fma(d, 1.0f, 378.0f), 17325.0f), 135135.0f);
      const float den = std::fma(d, std::fma(d, std::fma(28.0f, d, 3150.0f), 62370.0f), 135135.0f);
      t = num / den;
    }
    return std::fma(0.5f * x, t, 0.5f * x);
  }
};

// A rectifier whose negative side has slope -1 is the absolute value.
void absKernel(void* out, const void* in, int32_t n) {
  reluWithScalarSlope(static_cast<float*>(out), static_cast<const float*>(in), size_t(n), -1.0f);
}
void negKernel(void* out, const void* in, int32_t n) {
  scaleAndBiasScalar(static_cast<float*>(out), static_cast<const float*>(in), size_t(n), 0.0f, -1.0f);
}
void squareKernel(void* out, const void* in, int32_t n) {
  const float* x = static_cast<const float*>(in);
  multiplyMatricesElementwise(static_cast<float*>(out), x, x, size_t(n), 0, 0, 0, 1);
}
void expKernel(void* out, const void* in, int32_t n) {
  // The pair is {scale, bias}: expVector computes exp(x * scale) + bias.
  const float sb[2] = {1.0f, 0.0f};
  expVector(static_cast<float*>(out), static_cast<const float*>(in), sb, size_t(n));
}
void expm1Kernel(void* out, const void* in, int32_t n) {
  const float sb[2] = {1.0f, -1.0f};
  expVector(static_cast<float*>(out), static_cast<const float*>(in), sb, size_t(n));
}
void sigmoidKernel(void* outV, const void* in, int32_t n) {
  float* out = static_cast<float*>(outV);
  const float sb[2] = {-1.0f, 0.0f};
  // Leaves e^-x in out. expVector limits its exponent to 87 in size, so this stays finite, and x =
  // -100 ends near 1.6e-38 instead of 0.
  expVector(out, static_cast<const float*>(in), sb, size_t(n));
  for (int32_t i = 0; i < n; ++i) out[i] = 1.0f / (out[i] + 1.0f);
}
// Precision mode 2: whole groups of four take a reciprocal estimate refined
// by one Newton step (the vector form); the rest divides exactly.
void sigmoidLowKernel(void* outV, const void* in, int32_t n) {
  float* out = static_cast<float*>(outV);
  const float sb[2] = {-1.0f, 0.0f};
  expVector(out, static_cast<const float*>(in), sb, size_t(n));
  const int32_t whole = n / 4 * 4;
  for (int32_t i = 0; i < whole; ++i) {
    const float d = out[i] + 1.0f;
    float r = 1.0f / d;
    // Round the estimate to 12 bits of mantissa, then one refinement step.
    uint32_t bits;
    std::memcpy(&bits, &r, 4);
    // Keeps 11 stored mantissa bits plus the implicit one, so the relative error is below 2^-11.
    // The Newton step squares that error, to below 2^-22 before rounding.
    bits &= 0xFFFFF000u;
    std::memcpy(&r, &bits, 4);
    r = r * (2.0f - d * r);
    out[i] = r;
  }
  for (int32_t i = whole; i < n; ++i) out[i] = 1.0f / (out[i] + 1.0f);
}
void tanhKernel(void* outV, const void* in, int32_t n) {
  float* out = static_cast<float*>(outV);
  const float sb[2] = {-2.0f, 0.0f};
  expVector(out, static_cast<const float*>(in), sb, size_t(n));
  // tanh x = (1 - e^-2x) / (1 + e^-2x). The exponent limit in expVector matters here: an infinite
  // e^-2x would make this inf / inf, which is NaN, instead of -1.
  for (int32_t i = 0; i < n; ++i) out[i] = (1.0f - out[i]) / (1.0f + out[i]);
}
void hardSwishKernel(void* outV, const void* inV, int32_t n) {
  float* out = static_cast<float*>(outV);
  const float* in = static_cast<const float*>(inV);
  const int32_t whole = n / 4 * 4;
  for (int32_t i = 0; i < whole; ++i) {
    const float x = in[i];
    // x * clamp(x + 3, 0, 6) / 6, so x = 1 gives 4 / 6. The tail loop multiplies in another order,
    // so the last bit can depend on an element's position.
    const float c = std::fmin(std::fmax(x + 3.0f, 0.0f), 6.0f);
    out[i] = x * c * 0.16666667f;
  }
  for (int32_t i = whole; i < n; ++i) {
    const float x = in[i];
    if (!(x > -3.0f)) out[i] = 0.0f;
    else if (x >= 3.0f) out[i] = x;
    else out[i] = x * 0.16666667f * (x + 3.0f);
  }
}
void erfinvKernel(void* outV, const void* inV, int32_t n) {
  float* out = static_cast<float*>(outV);
  const float* in = static_cast<const float*>(inV);
  const float low[9] = {2.81022636e-08f, 3.43273939e-07f, -3.5233877e-06f, -4.39150654e-06f,
                        0.00021858087f,  -0.00125372503f, -0.00417768164f, 0.246640727f,
                        1.50140941f};
  const float high[9] = {-0.000200214257f, 0.000100950558f, 0.00134934322f,
                         -0.00367342844f,  0.00573950773f,  -0.0076224613f,
                         0.00943887047f,   1.00167406f,     2.83297682f};
  for (int32_t i = 0; i < n; ++i) {
    const float x = in[i];
    // w grows from 0 towards infinity as |x| nears 1 and selects the polynomial: x = 0.5 gives w =
    // 0.288 and the low set, and the high set starts near |x| = 0.9966.
    const float w = -std::log1p(-(x * x));
    const float* c;
    float t;
    if (w < 5.0f) {
      t = w - 2.5f;
      c = low;
    } else {
      t = std::sqrt(w) - 3.0f;
      c = high;
    }
    float p = c[0];
    // Horner's scheme, so both coefficient arrays run from the highest degree to the constant.
    for (int k = 1; k < 9; ++k) p = std::fma(p, t, c[k]);
    out[i] = std::fabs(std::fabs(x) - 1.0f) < 1e-8f ? INFINITY : p * x;
  }
}

// Integer kernels.
void intAbs(void* outV, const void* inV, int32_t n) {
  int32_t* out = static_cast<int32_t*>(outV);
  const int32_t* in = static_cast<const int32_t*>(inV);
  for (int32_t i = 0; i < n; ++i) {
    // |INT32_MIN| has no int32 value: it saturates, as the hardware
    // conversion does.
    const float a = std::fabs(float(in[i]));
    // The test must precede the cast, since converting 2^31 to int32 is undefined. 2147483647 also
    // rounds to 2^31 as a float and so comes out as INT32_MAX.
    out[i] = a >= 2147483648.0f ? INT32_MAX : int32_t(a);
  }
}
void intNeg(void* outV, const void* inV, int32_t n) {
  int32_t* out = static_cast<int32_t*>(outV);
  const int32_t* in = static_cast<const int32_t*>(inV);
  // Negating as unsigned wraps where signed negation would overflow, so INT32_MIN maps to itself.
  for (int32_t i = 0; i < n; ++i) out[i] = int32_t(0u - uint32_t(in[i]));
}
void intSquare(void* outV, const void* inV, int32_t n) {
  int32_t* out = static_cast<int32_t*>(outV);
  const int32_t* in = static_cast<const int32_t*>(inV);
  // The unsigned product wraps modulo 2^32: 65536 squared gives 0.
  for (int32_t i = 0; i < n; ++i) out[i] = int32_t(uint32_t(in[i]) * uint32_t(in[i]));
}
void intSign(void* outV, const void* inV, int32_t n) {
  int32_t* out = static_cast<int32_t*>(outV);
  const int32_t* in = static_cast<const int32_t*>(inV);
  for (int32_t i = 0; i < n; ++i) out[i] = in[i] > 0 ? 1 : (in[i] == 0 ? 0 : -1);
}

// The index is the op code. Sigmoid must stay at 29, which unaryKernelForOp tests by number, and
// abs, neg, square and sign sit at 0, 1, 4 and 22, the codes of the int32 selector.
const UnaryElementKernel kFloatUnary[34] = {
    absKernel,           negKernel,           unaryLoop<UFloor>,  unaryLoop<UCeil>,
    squareKernel,        unaryLoop<USqrt>,    unaryLoop<URsqrt>,  expKernel,
    unaryLoop<ULog>,     unaryLoop<USin>,     unaryLoop<UCos>,    unaryLoop<UTan>,
    unaryLoop<UAsin>,    unaryLoop<UAcos>,    unaryLoop<UAtan>,   unaryLoop<URecip>,
    unaryLoop<ULog1p>,   unaryLoop<USoftplus>, unaryLoop<UAcosh>, unaryLoop<USinh>,
    unaryLoop<UAsinh>,   unaryLoop<UAtanh>,   unaryLoop<USign>,   unaryLoop<URound>,
    unaryLoop<UCosh>,    unaryLoop<UErf>,     unaryLoop<UErfc>,   erfinvKernel,
    expm1Kernel,         sigmoidKernel,       tanhKernel,         hardSwishKernel,
    unaryLoop<UGeluTanh>, unaryLoop<UGeluErf>};

}  // namespace

// Codes outside 0 to 33 return null. The precision mode changes the choice for code 29 alone.
UnaryElementKernel unaryKernelForOp(int32_t code, int32_t precisionMode) {
  if (code < 0 || code > 33) return nullptr;
  if (code == 29 && precisionMode == 2) return sigmoidLowKernel;
  return kFloatUnary[code];
}

// Uses the float table's numbering; a code without an int32 form returns null, which the caller
// must check.
UnaryElementKernel unaryInt32KernelForOp(int32_t code) {
  switch (code) {
    case 0: return intAbs;
    case 1: return intNeg;
    case 4: return intSquare;
    case 22: return intSign;
    default: return nullptr;
  }
}

}  // namespace hnq
