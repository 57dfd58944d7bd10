// The int8 kernel table: every word filled; the product tile against int64
// sums with the rounding and clamp written out here (halves away from zero,
// partial tiles, the float form, depths beyond one pass of the kernel, weights
// of -128); the column kernels against tiles laid out by hand from the tile
// description; the choice of column kernel; the sparse packer on a
// hand-worked matrix; the depthwise line against int64 sums.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "hnq_kernels/core_kernel_table.h"
#include "hnq_kernels/int8_kernel_table.h"
#if defined(__x86_64__)
#include "hnq_kernels/core_kernels_x86.h"
#include "hnq_kernels/int8_kernels_simd.h"
#endif

namespace hnq {
namespace {

std::vector<int8_t> randomCodes(size_t n, unsigned seed, int lo = -128, int hi = 127) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> d(lo, hi);
  std::vector<int8_t> v(n);
  for (auto& x : v) x = int8_t(d(rng));
  return v;
}

int8_t expectedCode(int64_t sum, float scale, int lo, int hi) {
  double r = std::round(double(float(int32_t(sum)) * scale));
  r = std::max(std::min(r, double(hi)), double(lo));
  return int8_t(std::min(127.0, std::max(-128.0, r)));
}

TEST(Int8KernelTable, EveryWordIsFilled) {
  initCoreKernelTable();
  const Int8KernelTable* t = getInt8KernelTable();
  ASSERT_NE(t, nullptr);
  const void* const* words = reinterpret_cast<const void* const*>(t);
  for (size_t i = 0; i < sizeof(Int8KernelTable) / sizeof(void*); ++i) EXPECT_NE(words[i], nullptr) << "word " << i;
  int a = 0, b = 0, c = 0;
  t->getSparseInt8TileShape(&a, &b, &c);
  EXPECT_EQ(a, 16);
  EXPECT_EQ(b, 1);
  EXPECT_EQ(c, 4);
}

struct GemmCase {
  size_t blocks, ocQuads, count;
  bool floatOut;
};

TEST(Int8GemmTile, MatchesInt64Sums) {
  const GemmCase cases[] = {{1, 1, 4, false}, {3, 2, 3, false}, {18, 8, 4, false}, {40, 3, 1, false},
                            {2, 17, 2, false}, {5, 2, 4, true},  {33, 1, 3, true}};
  for (const GemmCase& g : cases)
    for (int alt = 0; alt < 2; ++alt) {
      // The 16-bit lane form is checked on codes whose lane sums (2 x blocks
      // products each) stay within int16, its whole-depth bound; at one
      // block that is the full range.
      const int m = alt ? std::min(128, int(std::sqrt(32767.0 / double(2 * g.blocks)))) : 128;
      const auto tile = randomCodes(g.blocks * 64, unsigned(g.blocks * 7 + 1), -m, m - 1);
      const auto weight = randomCodes(g.ocQuads * g.blocks * 64, unsigned(g.blocks + 3), -std::min(m, 127),
                                      std::min(m, 127));
      std::vector<int32_t> bias(g.ocQuads * 4);
      std::vector<float> scale(g.ocQuads * 4);
      for (size_t c = 0; c < bias.size(); ++c) {
        bias[c] = int32_t(c * 977 % 3001) - 1500;
        scale[c] = 1.0f / float(200 + 37 * c);
      }
      Int8PostParameters post;
      post.scale = g.floatOut ? nullptr : scale.data();
      post.bias = bias.data();
      post.minValue = -100;
      post.maxValue = 90;
      const size_t step = g.floatOut ? 64 : 16;  // one quad's block of 4 pixels
      std::vector<uint8_t> dst(g.ocQuads * step, 0xAB);
      (alt ? int8GemmTileAlt : int8GemmTile)(dst.data(), tile.data(), weight.data(), g.blocks, step, g.ocQuads, &post,
                                             g.count);
      for (size_t o = 0; o < g.ocQuads; ++o)
        for (size_t p = 0; p < 4; ++p)
          for (size_t c = 0; c < 4; ++c) {
            const size_t at = o * step + (p * 4 + c) * (g.floatOut ? 4 : 1);
            if (p >= g.count) {
              EXPECT_EQ(dst[at], 0xAB) << "pixel " << p << " beyond the count was written";
              continue;
            }
            int64_t sum = bias[4 * o + c];
            for (size_t b = 0; b < g.blocks; ++b)
              for (size_t j = 0; j < 16; ++j)
                sum += int64_t(weight[((o * g.blocks + b) * 4 + c) * 16 + j]) * tile[b * 64 + p * 16 + j];
            if (g.floatOut) {
              float v;
              std::memcpy(&v, &dst[at], 4);
              EXPECT_EQ(v, float(sum));
            } else {
              EXPECT_EQ(int8_t(dst[at]), expectedCode(sum, scale[4 * o + c], -100, 90))
                  << g.blocks << " blocks, quad " << o << " pixel " << p << " channel " << c;
            }
          }
    }
}

TEST(Int8GemmTile, RoundsHalvesAwayFromZeroAndSumsExactly) {
  // One block: channel c of pixel 0 sums to 5 x (c odd ? -1 : 1); scale 0.5
  // gives +-2.5, which rounds to +-3. Pixel 1 holds -128 everywhere against
  // weights of -128: 16 x 16384 = 262144, exact in 32 bits (a 16-bit lane
  // pair would wrap).
  std::vector<int8_t> tile(64, 0), weight(64, 0);
  for (int c = 0; c < 4; ++c) weight[size_t(c) * 16] = int8_t(c % 2 ? -5 : 5);
  tile[0] = 1;
  for (int j = 0; j < 16; ++j) tile[16 + size_t(j)] = -128;
  std::vector<int8_t> heavy(64, -128);
  const int32_t bias[4] = {0, 0, 0, 0};
  const float scale[4] = {0.5f, 0.5f, 0.5f, 0.5f};
  Int8PostParameters post;
  post.scale = scale;
  post.bias = bias;
  int8_t out[16];
  int8GemmTile(out, tile.data(), weight.data(), 1, 16, 1, &post, 2);
  EXPECT_EQ(out[0], 3);
  EXPECT_EQ(out[1], -3);
  EXPECT_EQ(out[2], 3);
  EXPECT_EQ(out[3], -3);
  // A NaN factor (a model's) gives 0, then the clamp: no undefined
  // conversion.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float nanScale[4] = {nan, nan, nan, nan};
  post.scale = nanScale;
  post.minValue = 5;
  int8GemmTile(out, tile.data(), weight.data(), 1, 16, 1, &post, 1);
  EXPECT_EQ(out[0], 5);
  post.minValue = -128;
  float sums[16];
  post.scale = nullptr;
  int8GemmTile(sums, tile.data(), heavy.data(), 1, 64, 1, &post, 2);
  EXPECT_EQ(sums[4], 262144.0f);
}

// The 16-bit lane form at its limits. Lane j of pixel p and output channel c
// adds the products of bytes j and j + 8 of every depth step; the reference
// keeps those lane sums in int64: where every lane of an output stays within
// int16 the result must be the exact sum (and int8GemmTile's), elsewhere the
// sum of the lanes wrapped modulo 2^16.
struct LaneSums {
  int64_t exact = 0, wrapped = 0;
  bool fits = true;
  int64_t lowest = 0, highest = 0;
};

LaneSums laneSums(const std::vector<int8_t>& tile, const std::vector<int8_t>& weight, size_t blocks, size_t o,
                  size_t p, size_t c) {
  LaneSums r;
  for (size_t j = 0; j < 8; ++j) {
    int64_t lane = 0;
    for (size_t b = 0; b < blocks; ++b)
      for (size_t k : {j, j + 8})
        lane += int64_t(tile[b * 64 + p * 16 + k]) * weight[((o * blocks + b) * 4 + c) * 16 + k];
    r.exact += lane;
    r.wrapped += int16_t(uint16_t(lane & 0xFFFF));
    r.fits = r.fits && lane >= -32768 && lane <= 32767;
    r.lowest = std::min(r.lowest, lane);
    r.highest = std::max(r.highest, lane);
  }
  return r;
}

TEST(Int8GemmTileAlt, SixteenBitLanesUpToTheirLimits) {
  // Two depth steps; every lane of pixel 0 takes four products. Even lanes
  // hold (-128, -127) (127, 127) (127, 3) (1, 1) in channel 0: 16256 + 16129 +
  // 381 + 1 = 32767; odd lanes (-128, 127) (-128, 127) (-128, 2) (0, 0):
  // -32768. Channel 1 has the weights negated (-32767, and +32768, one past
  // the limit), channel 2 all 127 and channel 3 all -127 (sums far past it).
  // Pixel 1 holds -128 everywhere, pixel 2 127, pixel 3 random codes.
  const size_t blocks = 2;
  std::vector<int8_t> tile(blocks * 64, 0), weight(blocks * 64, 0);
  const int even[4][2] = {{-128, -127}, {127, 127}, {127, 3}, {1, 1}};
  const int odd[4][2] = {{-128, 127}, {-128, 127}, {-128, 2}, {0, 0}};
  for (size_t j = 0; j < 8; ++j)
    for (size_t q = 0; q < 4; ++q) {
      // Product q of lane j: depth step q / 2, byte j (q even) or j + 8.
      const size_t b = q / 2, byte = q % 2 ? j + 8 : j;
      const int(&pair)[2] = j % 2 ? odd[q] : even[q];
      tile[b * 64 + byte] = int8_t(pair[0]);
      weight[(b * 4 + 0) * 16 + byte] = int8_t(pair[1]);
      weight[(b * 4 + 1) * 16 + byte] = int8_t(-pair[1]);
      weight[(b * 4 + 2) * 16 + byte] = 127;
      weight[(b * 4 + 3) * 16 + byte] = -127;
    }
  const auto noise = randomCodes(blocks * 16, 77);
  for (size_t b = 0; b < blocks; ++b)
    for (size_t k = 0; k < 16; ++k) {
      tile[b * 64 + 16 + k] = -128;
      tile[b * 64 + 32 + k] = 127;
      tile[b * 64 + 48 + k] = noise[b * 16 + k];
    }
  const int32_t bias[4] = {-7, 0, 11, 1 << 30};
  Int8PostParameters post;
  post.scale = nullptr;
  post.bias = bias;
  float alt[16], exact[16];
  int8GemmTileAlt(alt, tile.data(), weight.data(), blocks, 64, 1, &post, 4);
  int8GemmTile(exact, tile.data(), weight.data(), blocks, 64, 1, &post, 4);
  // The case reaches both ends of int16 in lanes that fit, and leaves it.
  const LaneSums c0 = laneSums(tile, weight, blocks, 0, 0, 0), c1 = laneSums(tile, weight, blocks, 0, 0, 1);
  EXPECT_TRUE(c0.fits);
  EXPECT_EQ(c0.highest, 32767);
  EXPECT_EQ(c0.lowest, -32768);
  EXPECT_FALSE(c1.fits);
  EXPECT_EQ(c1.highest, 32768);
  size_t fitting = 0, wrapping = 0;
  for (size_t p = 0; p < 4; ++p)
    for (size_t c = 0; c < 4; ++c) {
      const LaneSums l = laneSums(tile, weight, blocks, 0, p, c);
      EXPECT_EQ(exact[p * 4 + c], float(l.exact + bias[c])) << "pixel " << p << " channel " << c;
      if (l.fits) {
        ++fitting;
        EXPECT_EQ(alt[p * 4 + c], float(l.exact + bias[c])) << "pixel " << p << " channel " << c;
      } else {
        ++wrapping;
        EXPECT_EQ(alt[p * 4 + c], float(l.wrapped + bias[c])) << "pixel " << p << " channel " << c;
      }
    }
  EXPECT_GT(fitting, 3u);
  EXPECT_GT(wrapping, 3u);

  // Quantised output at the limits: every lane at +32767 or -32768 over
  // several steps, scale and clamp as int8GemmTile's, for each pixel count.
  for (size_t steps : {1u, 3u, 9u}) {
    std::vector<int8_t> t(steps * 64, 0), w(2 * steps * 64, 0);
    for (size_t p = 0; p < 4; ++p)
      for (size_t j = 0; j < 8; ++j) {
        // Lane j gets 127 x 127 products while they fit under 32767, then
        // 127 x (rest / 127) and 1 x (rest mod 127): exactly 32767 given
        // four products (two steps), 2 x 127 x 127 with one step. The sign
        // flips for odd pixels and for the second quad.
        int64_t left = 32767;
        for (size_t q = 0; q < 2 * steps && left > 0; ++q) {
          int x = 127, y = 127;
          if (left < 127 * 127) {
            if (left >= 127)
              y = int(left / 127);
            else
              x = 1, y = int(left);
          }
          const size_t b = q / 2, byte = q % 2 ? j + 8 : j;
          t[b * 64 + p * 16 + byte] = int8_t(p % 2 ? -x : x);
          for (size_t o = 0; o < 2; ++o)
            for (size_t c = 0; c < 4; ++c) w[((o * steps + b) * 4 + c) * 16 + byte] = int8_t(o ? -y : y);
          left -= int64_t(x) * y;
        }
      }
    std::vector<int32_t> b8(8);
    std::vector<float> s8(8);
    for (size_t c = 0; c < 8; ++c) {
      b8[c] = int32_t(c * 1001) - 3000;
      s8[c] = 1.0f / float(1500 + 300 * c);
    }
    Int8PostParameters q;
    q.scale = s8.data();
    q.bias = b8.data();
    q.minValue = -120;
    q.maxValue = 125;
    for (size_t count = 1; count <= 4; ++count) {
      std::vector<int8_t> out(32, 0x5A);
      int8GemmTileAlt(out.data(), t.data(), w.data(), steps, 16, 2, &q, count);
      for (size_t o = 0; o < 2; ++o)
        for (size_t p = 0; p < 4; ++p)
          for (size_t c = 0; c < 4; ++c) {
            const int8_t got = out[o * 16 + p * 4 + c];
            if (p >= count) {
              EXPECT_EQ(got, 0x5A);
              continue;
            }
            const LaneSums l = laneSums(t, w, steps, o, p, c);
            ASSERT_TRUE(l.fits);
            const int64_t lane = steps == 1 ? 2 * 127 * 127 : 32767;
            EXPECT_EQ(l.exact, 8 * ((p % 2) != o ? -lane : lane)) << steps;
            EXPECT_EQ(got, expectedCode(l.exact + b8[o * 4 + c], s8[o * 4 + c], -120, 125))
                << steps << " steps, quad " << o << " pixel " << p << " channel " << c;
          }
    }
  }
}

// The float-to-int8 conversion against std::round (halves away from zero)
// written out here: v = src x scale (rounded to float) + zero point, NaN as 0,
// saturated to int8, then min with max and max with min. Halves at every
// code and beyond, huge and infinite values, NaN, crossed bounds; enough
// groups for both the 16-value steps and the leftover groups.
int8_t referenceCode(float x, float scale, int zero, int lo, int hi) {
  float product = x * scale;
  if (product != product) product = 0.0f;
  const float r = std::round(product + float(zero));
  int q = r > 127.0f ? 127 : (r < -128.0f ? -128 : int(r));
  q = q < lo ? lo : (q > hi ? hi : q);
  return int8_t(q);
}

TEST(Int8Conversions, QuantizeRoundsHalvesAwayFromZero) {
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> values;
  for (int h = -601; h <= 601; ++h) values.push_back(float(h) * 0.5f);
  for (float v : {0.49999997f, -0.49999997f, 126.5f, 127.5f, -128.5f, -127.5f, 1e9f, -1e9f, 8388607.5f, 1e-40f,
                  -0.0f, inf, -inf, nan, 255.99f, -256.01f, 300.0f})
    values.push_back(v);
  while (values.size() % 4 != 0 || (values.size() / 4) % 4 == 0) values.push_back(0.25f);
  const size_t groups = values.size() / 4;
  const float scales[][4] = {{1.0f, 1.0f, 1.0f, 1.0f}, {0.5f, -1.0f, 3.7f, 0.1f}, {nan, inf, -inf, 1e-30f}};
  const int bounds[][2] = {{-128, 127}, {-127, 127}, {0, 127}, {10, -10}, {-5, 3}};
  // The portable kernel and the form the table chose for this processor.
  initInt8KernelTable();
  // The portable kernel, the table's form and each x86 form this processor
  // runs.
  std::vector<QuantizeFloatToInt8Kernel> forms = {quantizeFloatToInt8, getInt8KernelTable()->quantizeFloatToInt8};
#if defined(__x86_64__)
  forms.push_back(quantizeFloatToInt8_sse2);
  if (cpuHasAvx2()) forms.push_back(quantizeFloatToInt8_avx2);
  if (cpuHasInt8DotProducts()) forms.push_back(quantizeFloatToInt8_avx512);
#endif
  for (const QuantizeFloatToInt8Kernel quantize : forms)
    for (const auto& s : scales)
      for (int zero : {0, -3, 5})
        for (const auto& b : bounds) {
          std::vector<int8_t> out(values.size());
          quantize(values.data(), out.data(), groups, s, int8_t(b[0]), int8_t(b[1]), int8_t(zero));
          for (size_t i = 0; i < values.size(); ++i)
            ASSERT_EQ(out[i], referenceCode(values[i], s[i % 4], zero, b[0], b[1]))
                << "value " << values[i] << " scale " << s[i % 4] << " zero " << zero << " bounds " << b[0] << ","
                << b[1] << (quantize == forms[0] ? " (portable)" : " (table's form)");
        }
  // The worked values: 2.5 -> 3, -2.5 -> -3; with bounds [-127, 127] -1000
  // -> -127 and 1000 -> 127.
  const float worked[4] = {2.5f, -2.5f, -1000.0f, 1000.0f};
  const float one[4] = {1.0f, 1.0f, 1.0f, 1.0f};
  int8_t q[4];
  quantizeFloatToInt8(worked, q, 1, one, -127, 127, 0);
  EXPECT_EQ(q[0], 3);
  EXPECT_EQ(q[1], -3);
  EXPECT_EQ(q[2], -127);
  EXPECT_EQ(q[3], 127);
}

TEST(Int8Conversions, DequantizeIsCodeMinusZeroTimesScale) {
  std::vector<int8_t> codes;
  for (int v = -128; v <= 127; ++v) codes.push_back(int8_t(v));
  codes.resize(codes.size() + 12, 7);  // 67 groups: 16-value steps and leftovers
  const float scale[4] = {0.5f, -0.125f, 3.0e-3f, 1.0f / 3.0f};
  // The portable kernel and the form the table chose for this processor.
  initInt8KernelTable();
  std::vector<DequantizeInt8ToFloatKernel> forms = {dequantizeInt8ToFloat,
                                                     getInt8KernelTable()->dequantizeInt8ToFloat};
#if defined(__x86_64__)
  if (cpuHasAvx2()) forms.push_back(dequantizeInt8ToFloat_avx2);
  if (cpuHasInt8DotProducts()) forms.push_back(dequantizeInt8ToFloat_avx512);
#endif
  for (const DequantizeInt8ToFloatKernel dequantize : forms)
    for (int zero : {0, -128, 127, 9}) {
      std::vector<float> out(codes.size());
      dequantize(out.data(), codes.data(), scale, codes.size() / 4, int8_t(zero));
      for (size_t i = 0; i < codes.size(); ++i)
        ASSERT_EQ(out[i], float(double(codes[i] - zero) * double(scale[i % 4])))
            << i << " zero " << zero << (dequantize == forms[0] ? " (portable)" : " (table's form)");
    }
}

// The column tile as the tile description lays it out: depth index
// d = (tap x blocks + block) x 4 + channel of pixel i at (d / 16) x 64 +
// i x 16 + d mod 16; the input zero point where a tap falls outside.
std::vector<int8_t> handTile(const Int8Im2ColParameters& p, const std::vector<int8_t>& src, int8_t fill, int start,
                             int count) {
  std::vector<int8_t> t(size_t(p.blockCount) * 64, fill);
  for (int i = 0; i < count; ++i) {
    const int oy = (start + i) / p.outputWidth, ox = (start + i) % p.outputWidth;
    for (int ky = 0; ky < p.kernelY; ++ky)
      for (int kx = 0; kx < p.kernelX; ++kx) {
        const int y = oy * p.strideY - p.padY + ky * p.dilateY, x = ox * p.strideX - p.padX + kx * p.dilateX;
        if (y < 0 || y >= p.inputHeight || x < 0 || x >= p.inputWidth) continue;
        for (int b = 0; b < p.inputChannelQuads; ++b)
          for (int ch = 0; ch < 4; ++ch) {
            const int d = ((ky * p.kernelX + kx) * p.inputChannelQuads + b) * 4 + ch;
            t[size_t(d / 16) * 64 + size_t(i) * 16 + size_t(d % 16)] =
                src[size_t(b) * p.sourceQuadStride + size_t(y) * p.sourceRowStride + size_t(x) * 4 + size_t(ch)];
          }
      }
  }
  return t;
}

Int8Im2ColParameters geometry(int ic, int batch, int k, int stride, int dilate, int pad, int h, int w) {
  Int8Im2ColParameters p;
  p.kernelX = p.kernelY = k;
  p.strideX = p.strideY = stride;
  p.dilateX = p.dilateY = dilate;
  p.padX = p.padY = pad;
  p.inputChannelQuads = (ic + 3) / 4;
  p.inputHeight = h;
  p.inputWidth = w;
  p.outputHeight = (h + 2 * pad - (k - 1) * dilate - 1) / stride + 1;
  p.outputWidth = (w + 2 * pad - (k - 1) * dilate - 1) / stride + 1;
  p.blockCount = (k * k * p.inputChannelQuads + 3) / 4;
  p.sourceRowStride = 4 * w;
  p.sourceQuadStride = 4 * w * h * batch;
  return p;
}

TEST(Int8Im2Col, ChoiceAndLayout) {
  struct Case {
    int ic, batch, k, stride, dilate, pad;
    Int8Im2ColKernel expected;
  };
  const Case cases[] = {
      {3, 1, 3, 1, 1, 1, int8Im2ColSingleBlock},  // 9 taps, 36 bytes per pixel over three groups
      {8, 1, 1, 1, 1, 0, int8Im2Col1x1},
      {8, 2, 1, 1, 1, 0, int8Im2ColGeneral},  // the quads no longer one plane apart
      {4, 1, 1, 1, 1, 0, int8Im2ColSingleBlock},  // one quad: never the 1x1 kernel
      {12, 1, 1, 1, 1, 0, int8Im2ColGeneral},     // three quads: odd
      {16, 1, 1, 1, 1, 0, int8Im2Col1x1},
      {6, 1, 3, 2, 2, 2, int8Im2ColGeneral},
      {7, 1, 1, 2, 1, 0, int8Im2ColGeneral},
      // 4 quads x 9 taps fill whole blocks: tiles of inner pixels are
      // copied without the fill, those touching the border are filled.
      {16, 1, 3, 1, 1, 1, int8Im2ColGeneral},
      {16, 1, 3, 1, 1, 0, int8Im2ColGeneral},
  };
  for (const Case& c : cases) {
    const Int8Im2ColParameters p = geometry(c.ic, c.batch, c.k, c.stride, c.dilate, c.pad, 7, 6);
    const Int8Im2ColKernel kernel = selectInt8Im2Col(&p, c.ic);
    EXPECT_EQ(kernel, c.expected) << c.ic << " channels, kernel " << c.k << ", batch " << c.batch;
    const auto src = randomCodes(size_t(p.inputChannelQuads) * 4 * 7 * 6 * c.batch, unsigned(c.ic));
    const int plane = p.outputWidth * p.outputHeight;
    for (int start = 0; start < plane; start += 4) {
      const int count = std::min(4, plane - start);
      std::vector<int8_t> tile(size_t(p.blockCount) * 64, 0x55);
      kernel(tile.data(), src.data(), -7, &p, size_t(start), size_t(count));
      ASSERT_EQ(tile, handTile(p, src, -7, start, count)) << c.ic << " channels, pixels from " << start;
    }
  }
}

// A one-tap kernel reads one sample per pixel whatever its dilation, so a
// model's dilation up to INT_MAX must give the tile of dilation 1: once the
// tap range overflowed there and left the tap out. Padded and unpadded
// windows, both dense column kernels and the sparse road's fill.
TEST(Int8Im2Col, OneTapKernelIgnoresItsDilation) {
  const int big[] = {2, 1 << 24, std::numeric_limits<int>::max() - 1, std::numeric_limits<int>::max()};
  for (int ic : {4, 8}) {
    for (int pad : {0, 1}) {
      Int8Im2ColParameters p = geometry(ic, 1, 1, 1, 1, pad, 5, 6);
      const auto src = randomCodes(size_t(p.inputChannelQuads) * 4 * 5 * 6, unsigned(ic + pad));
      const int plane = p.outputWidth * p.outputHeight;
      SparseInt8MatMulParameter sparse;
      sparse.eP = 16;
      sparse.depth = size_t(p.inputChannelQuads) * 4;
      p.destinationChannelStride = int32_t(sparse.eP * sparse.depth);
      for (int dilate : big) {
        Int8Im2ColParameters q = p;
        q.dilateX = q.dilateY = dilate;
        for (Int8Im2ColKernel kernel : {int8Im2ColSingleBlock, int8Im2ColGeneral}) {
          if (kernel == int8Im2ColSingleBlock && ic > 4) continue;
          for (int start = 0; start < plane; start += 4) {
            const int count = std::min(4, plane - start);
            std::vector<int8_t> tile(size_t(q.blockCount) * 64, 0x55);
            kernel(tile.data(), src.data(), -7, &q, size_t(start), size_t(count));
            ASSERT_EQ(tile, handTile(p, src, -7, start, count))
                << ic << " channels, pad " << pad << ", dilation " << dilate << ", pixels from " << start;
          }
        }
        for (int start = 0; start < plane; start += int(sparse.eP)) {
          SparseInt8MatMulParameter s = sparse;
          s.count = std::min(sparse.eP, size_t(plane - start));
          std::vector<int8_t> once(s.depth * s.eP, 0x55), wide(s.depth * s.eP, 0x55);
          int8Im2ColFill(once.data(), src.data(), -7, &p, &s, size_t(start));
          int8Im2ColFill(wide.data(), src.data(), -7, &q, &s, size_t(start));
          ASSERT_EQ(wide, once) << ic << " channels, pad " << pad << ", dilation " << dilate;
          // and dilation 1 puts each pixel's sample (or the fill in the pad) in its column
          for (size_t i = 0; i < s.count; ++i) {
            const int oy = (start + int(i)) / p.outputWidth - pad, ox = (start + int(i)) % p.outputWidth - pad;
            const bool inside = oy >= 0 && oy < p.inputHeight && ox >= 0 && ox < p.inputWidth;
            for (size_t d = 0; d < s.depth; ++d) {
              const int8_t expected = inside ? src[(d / 4) * size_t(p.sourceQuadStride) +
                                                   size_t(oy) * p.sourceRowStride + size_t(ox) * 4 + d % 4]
                                             : int8_t(-7);
              ASSERT_EQ(once[d * s.eP + i], expected) << "pixel " << start + int(i) << ", depth " << d;
            }
          }
        }
      }
    }
  }
}

TEST(Int8SparseWeights, HandWorkedPacking) {
  // oc = 6 rows, block 4: one block of rows 0..3, then rows 4 and 5 alone.
  // ic = 3 channels, one tap: depth d = channel (taps x roundUp(3, 4) + c).
  const int oc = 6, ic = 3, taps = 2;
  std::vector<int8_t> w(size_t(oc) * ic * taps, 0);
  auto at = [&](int o, int c, int k) -> int8_t& { return w[(size_t(o) * ic + c) * taps + k]; };
  at(1, 2, 0) = 5;   // block depth 2
  at(3, 0, 1) = -4;  // block depth 4 + 0 = 4
  at(4, 1, 0) = 7;   // row 4 depth 1
  at(5, 2, 1) = 9;   // row 5 depth 6
  size_t values = 0, blocks = 0;
  countSparseInt8Blocks(&values, &blocks, w.data(), 4, oc, taps, ic);
  EXPECT_EQ(values, 10u);
  EXPECT_EQ(blocks, 4u);
  std::vector<int8_t> v(values);
  std::vector<uint32_t> counts(3);
  std::vector<int32_t> deltas(blocks + 1);
  packSparseInt8Weights(v.data(), counts.data(), deltas.data(), 4, w.data(), oc, taps, ic, 16);
  EXPECT_EQ(v, (std::vector<int8_t>{0, 5, 0, 0, 0, 0, 0, -4, 7, 9}));
  EXPECT_EQ(counts, (std::vector<uint32_t>{2, 1, 1}));
  EXPECT_EQ(deltas, (std::vector<int32_t>{2 * 16, 2 * 16, -3 * 16, 5 * 16, -6 * 16}));
}

TEST(Int8DepthwiseLine, MatchesInt64Sums) {
  const int width = 7, kx = 3, ky = 2, sx = 2, dx = 2, dy = 1, rowPixels = 20;
  const auto src = randomCodes(size_t(rowPixels) * 4 * 3, 5);
  const auto w = randomCodes(size_t(kx) * ky * 4, 6, -127, 127);
  const int32_t bias[4] = {300, -200, 0, 17};
  const float scale[4] = {0.01f, 0.02f, 0.015f, 0.03f};
  Int8PostParameters post;
  post.scale = scale;
  post.bias = bias;
  post.minValue = -50;
  post.maxValue = 127;
  std::vector<int8_t> out(size_t(width) * 4);
  int8DepthwiseLine(out.data(), src.data(), w.data(), &post, width, sx * 4, kx, ky, dx * 4, dy * rowPixels * 4);
  for (int x = 0; x < width; ++x)
    for (int c = 0; c < 4; ++c) {
      int64_t sum = bias[c];
      for (int fy = 0; fy < ky; ++fy)
        for (int fx = 0; fx < kx; ++fx)
          sum += int64_t(w[size_t(fy * kx + fx) * 4 + size_t(c)]) *
                 src[size_t(fy * dy * rowPixels + x * sx + fx * dx) * 4 + size_t(c)];
      EXPECT_EQ(out[size_t(x) * 4 + size_t(c)], expectedCode(sum, scale[c], -50, 127)) << x << "," << c;
    }
}

}  // namespace
}  // namespace hnq
