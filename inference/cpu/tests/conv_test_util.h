// Helpers of the convolution tests: NC4HW4 packing by the layout formula,
// double-precision direct convolution and transposed convolution in NCHW,
// and the ops built with the FlatBuffers builder.
#pragma once

#include <cmath>
#include <random>
#include <vector>

#include "cpu_test_util.h"

namespace hnq {
namespace conv_test {

// The defaults describe a 1x1 kernel with unit stride and no padding. The direct references below
// take their padding as separate arguments and don't read px, py or padMode; those go only into
// the op built by convOp.
struct ConvShape {
  int kx = 1, ky = 1, sx = 1, sy = 1, dx = 1, dy = 1, px = 0, py = 0, padMode = 0, group = 1;
  bool relu = false, relu6 = false;
};

// The seed fixes the sequence, so a failing case can be repeated with the same standard library.
inline std::vector<float> randomFloats(size_t n, unsigned seed, float lo = -1.0f, float hi = 1.0f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

// Element (n, c, y, x) of an NC4HW4 tensor: channel blocks outermost, the
// batch inside each block.
inline size_t packedIndex(int N, int H, int W, int n, int c, int y, int x) {
  // With N=2, H=2, W=3, element (1, 5, 1, 2) is in block 1: ((1*2+1)*6 + 3 + 2)*4 + 1 = 93. The
  // size_t casts widen the products before they can overflow int.
  return ((size_t(c / 4) * N + n) * H * W + size_t(y) * W + x) * 4 + c % 4;
}

// dst needs room for C rounded up to a multiple of 4. Spare lanes of the last block are not
// written: with C=5, lanes 1 to 3 of block 1 keep what the caller put there.
inline void packNCHW(float* dst, const std::vector<float>& src, int N, int C, int H, int W) {
  for (int n = 0; n < N; ++n)
    for (int c = 0; c < C; ++c)
      for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
          dst[packedIndex(N, H, W, n, c, y, x)] = src[((size_t(n) * C + c) * H + y) * W + x];
}

// Reads real channels only, so whatever the spare lanes hold does not reach the result.
inline std::vector<float> unpackNCHW(const float* src, int N, int C, int H, int W) {
  std::vector<float> out(size_t(N) * C * H * W);
  for (int n = 0; n < N; ++n)
    for (int c = 0; c < C; ++c)
      for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
          out[((size_t(n) * C + c) * H + y) * W + x] = src[packedIndex(N, H, W, n, c, y, x)];
  return out;
}

struct Reference {
  std::vector<double> value;
  std::vector<double> magnitude;  // sum of |terms|, for the rounding bound
};

// Direct convolution in double; weights [OC][IC/group][ky][kx].
inline Reference directConvolution(const std::vector<float>& in, int N, int IC, int H, int W,
                                   const std::vector<float>& w, const std::vector<float>& bias,
                                   int OC, int OH, int OW, const ConvShape& s, int padX, int padY) {
  Reference r;
  r.value.assign(size_t(N) * OC * OH * OW, 0.0);
  r.magnitude.assign(r.value.size(), 0.0);
  // IC and OC must be multiples of group, since the divisions truncate.
  const int icg = IC / s.group, ocg = OC / s.group;
  for (int n = 0; n < N; ++n)
    for (int o = 0; o < OC; ++o)
      for (int oy = 0; oy < OH; ++oy)
        for (int ox = 0; ox < OW; ++ox) {
          double acc = bias.empty() ? 0.0 : bias[size_t(o)];
          double mag = std::fabs(acc);
          // With IC=4, OC=6 and group=2, output 4 is in group 1 and reads input channels 2 and 3.
          const int g = o / ocg;
          for (int c = 0; c < icg; ++c)
            for (int fy = 0; fy < s.ky; ++fy)
              for (int fx = 0; fx < s.kx; ++fx) {
                const int iy = oy * s.sy - padY + fy * s.dy, ix = ox * s.sx - padX + fx * s.dx;
                // A tap outside the input adds nothing, which equals zero padding. With stride 2
                // and padY=1, output row 0 starts at input row -1.
                if (iy < 0 || iy >= H || ix < 0 || ix >= W) continue;
                // Widening before the multiply keeps the product of two floats exact; only the
                // sums round.
                const double t = double(in[((size_t(n) * IC + g * icg + c) * H + iy) * W + ix]) *
                                 w[((size_t(o) * icg + c) * s.ky + fy) * s.kx + fx];
                acc += t;
                mag += std::fabs(t);
              }
          // Activation clamps the value but not the magnitude, which must still cover the rounding
          // of the unclamped sum.
          if (s.relu) acc = std::max(acc, 0.0);
          if (s.relu6) acc = std::min(std::max(acc, 0.0), 6.0);
          const size_t i = ((size_t(n) * OC + o) * OH + oy) * OW + ox;
          r.value[i] = acc;
          r.magnitude[i] = mag;
        }
  return r;
}

// Transposed convolution in double; weights [IC][OC/group][ky][kx], output
// position oy = iy x stride - pad + fy x dilation.
inline Reference directDeconvolution(const std::vector<float>& in, int N, int IC, int H, int W,
                                     const std::vector<float>& w, const std::vector<float>& bias,
                                     int OC, int OH, int OW, const ConvShape& s, int padX,
                                     int padY, bool depthwise) {
  Reference r;
  r.value.assign(size_t(N) * OC * OH * OW, 0.0);
  r.magnitude.assign(r.value.size(), 0.0);
  // Bias goes in first because the loops below scatter: several inputs may add to one output, so
  // there is no single point at which an output is finished.
  for (int n = 0; n < N; ++n)
    for (int o = 0; o < OC; ++o)
      for (size_t i = 0; i < size_t(OH) * OW; ++i) {
        const double b = bias.empty() ? 0.0 : bias[size_t(o)];
        r.value[(size_t(n) * OC + o) * OH * OW + i] = b;
        r.magnitude[(size_t(n) * OC + o) * OH * OW + i] = std::fabs(b);
      }
  for (int n = 0; n < N; ++n)
    for (int c = 0; c < IC; ++c)
      for (int iy = 0; iy < H; ++iy)
        for (int ix = 0; ix < W; ++ix)
          for (int o = 0; o < OC; ++o) {
            // In depthwise mode a channel feeds only the output of the same index, so IC and OC
            // should match.
            if (depthwise && o != c) continue;
            for (int fy = 0; fy < s.ky; ++fy)
              for (int fx = 0; fx < s.kx; ++fx) {
                const int oy = iy * s.sy - padY + fy * s.dy, ox = ix * s.sx - padX + fx * s.dx;
                if (oy < 0 || oy >= OH || ox < 0 || ox >= OW) continue;
                // s.group is not read here: weights are either one kernel per channel or a full IC
                // by OC set.
                const double wv = depthwise ? w[(size_t(c) * s.ky + fy) * s.kx + fx]
                                            : w[((size_t(c) * OC + o) * s.ky + fy) * s.kx + fx];
                const double t = double(in[((size_t(n) * IC + c) * H + iy) * W + ix]) * wv;
                const size_t idx = ((size_t(n) * OC + o) * OH + oy) * OW + ox;
                r.value[idx] += t;
                r.magnitude[idx] += std::fabs(t);
              }
          }
  // Clamping has to wait until every input has been scattered; clamping partial sums would lose
  // negative terms that later ones offset.
  for (double& v : r.value) {
    if (s.relu) v = std::max(v, 0.0);
    if (s.relu6) v = std::min(std::max(v, 0.0), 6.0);
  }
  return r;
}

// A negative inputCount stores ic; zero or more is stored as given.
inline testing_util::OwnedOp convOp(OpType type, const ConvShape& s, int ic, int oc,
                                    const std::vector<float>& w, const std::vector<float>* bias,
                                    int inputCount = -1) {
  return testing_util::makeOp(type, OpParams_ConvParams, [&](flatbuffers::FlatBufferBuilder& b) {
    auto common = CreateConvCommon(b, s.px, s.py, s.kx, s.ky, s.sx, s.sy, s.dx, s.dy,
                                   int8_t(s.padMode), s.group, oc, inputCount < 0 ? ic : inputCount,
                                   s.relu, s.relu6);
    // FlatBuffers can't nest builds, so the common table and both vectors must be finished before
    // CreateConvParams starts its table.
    auto wv = b.CreateVector(w);
    // A zero offset leaves the bias field out of the buffer, unlike an empty vector, which would
    // be present with length 0.
    flatbuffers::Offset<flatbuffers::Vector<float>> bv = bias != nullptr ? b.CreateVector(*bias) : 0;
    return CreateConvParams(b, common, wv, bv).Union();
  });
}

}  // namespace conv_test
}  // namespace hnq
