// The vector forms of the int8 and uint8 quantised kernels against their
// portable twins, word by word, on random cases: bytes from the whole range
// (-128 weights included: every form sums exactly), partial tiles, depths
// beyond one pass, scales that are NaN, infinite or huge, clamp bounds in any
// order, strides with gaps, fixed-point stages with every shift. Outputs
// start poisoned between guard zones; the forms must give the same bytes.
// NEON forms natively on aarch64 (and under qemu), through SIMDe elsewhere;
// the x86 byte dot-product form where the processor has it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "hnq_kernels/core_kernel_table.h"
#if defined(__x86_64__)
#include "hnq_kernels/core_kernels_x86.h"
#endif
#include "hnq_kernels/int8_kernel_table.h"
#include "hnq_kernels/int8_kernels_simd.h"
#include "hnq_kernels/quantized_kernels.h"
#include "kernel_check/kernel_check.h"

namespace hnq {
namespace {

using kcheck::Buffer;
using kcheck::Checker;
using kcheck::Rng;

// Number of random rounds per twin test. The sparse test takes half of it for each block size, and
// the column-kernel test compares several tiles in one round but drops rounds whose kernel does
// not fit.
constexpr int kTwinCases = 200;

// Turns name and value pairs into the text reported with a comparison, so that a failing random
// case can be rebuilt by hand. Values travel as long inside braces, where size_t would be a
// narrowing error. That is why callers write long(x) for sizes but pass int and bool as they are.
std::string describeCase(std::initializer_list<std::pair<const char*, long>> fields) {
  std::ostringstream o;
  for (const auto& f : fields) o << f.first << "=" << f.second << " ";
  return o.str();
}

// Closes a test for one checker. The second expectation fails a checker that compared nothing, so
// a form that was skipped on this processor must not be passed here.
void expectTwinClean(const Checker& c) {
  EXPECT_TRUE(c.ok()) << c.report();
  EXPECT_GT(c.cases(), 0);
}

// Random input of count elements. By default the values use the full width of T; a smaller bits
// narrows them. The second constructor argument is zero to three whole elements in bytes, so it
// stays a multiple of the element size.
template <class T>
Buffer<T> samples(Rng& rng, size_t count, int bits = 8 * int(sizeof(T))) {
  Buffer<T> b(count, sizeof(T) * size_t(rng.range(0, 3)));
  b.fill([&] { return rng.sample<T>(bits); });
  return b;
}

// Mostly scales that map sums into the int8 range, now and then extreme ones.
float randomScale(Rng& rng) {
  // rng.range includes both ends, so there are 25 outcomes: four of them pick the special cases
  // and the other 21 a scale within about +-0.061 (4000 / 65536). Negative scales are as likely as
  // positive ones.
  switch (rng.range(0, 24)) {
    case 0: return std::numeric_limits<float>::quiet_NaN();
    // Infinity of either sign. A sum of zero times this gives NaN, so the conversion to bytes
    // meets NaN even when the scale itself is not one.
    case 1: return (rng.chance(50) ? 1 : -1) * std::numeric_limits<float>::infinity();
    case 2: return 0.0f;
    case 3: return float(rng.range(-1000, 1000));
    default: return float(rng.range(-4000, 4000)) / 65536.0f;
  }
}

// Clamp bounds: the int8 range, ReLU-like, or any two values (even crossed).
void randomBounds(Rng& rng, int32_t* lo, int32_t* hi) {
  // The third case draws both ends independently, so lo may exceed hi; the twins must then agree
  // on which bound wins. The last case keeps lo <= 0 <= hi.
  switch (rng.range(0, 3)) {
    case 0: *lo = -128; *hi = 127; return;
    case 1: *lo = 0; *hi = 127; return;
    case 2: *lo = rng.range(-300, 300); *hi = rng.range(-300, 300); return;
    default: *lo = rng.range(-128, 0); *hi = rng.range(0, 127); return;
  }
}

int32_t randomBias(Rng& rng) {
  // One bias in ten is any int32, large enough for sum plus bias to leave the 32-bit range; the
  // others stay within +-100000.
  return rng.chance(10) ? rng.sample<int32_t>() : rng.range(-100000, 100000);
}

using GemmKernel = Int8GemmTileKernel;

// Runs two forms of the tile product on one random case and compares the outputs. Tile, weights,
// bias, scales and bounds are shared, so a difference can come from the kernels alone. The form
// under test is a parameter, which lets the NEON, alternate and VNNI tests share these cases.
void checkGemm(Checker& checker, Rng& rng, GemmKernel portable, GemmKernel other) {
  // One case in five takes 33 to 70 blocks, the long depths; the others stay at 20 or fewer, where
  // the handling of the ends weighs more.
  const size_t blocks = size_t(rng.chance(20) ? rng.range(33, 70) : rng.range(1, 20));
  const size_t ocQuads = size_t(rng.range(1, 21)), count = size_t(rng.range(1, 4));
  const bool floatOut = rng.chance(25);
  // A block is 64 bytes on both sides: four pixels of 16 bytes in the tile, and four output
  // channels of 16 bytes in the weights. The weights hold such a run of blocks for each output
  // quad.
  Buffer<int8_t> tile = samples<int8_t>(rng, blocks * 64), weight = samples<int8_t>(rng, ocQuads * blocks * 64);
  std::vector<int32_t> bias(ocQuads * 4);
  std::vector<float> scale(ocQuads * 4);
  for (auto& b : bias) b = randomBias(rng);
  for (auto& s : scale) s = randomScale(rng);
  Int8PostParameters post;
  post.bias = bias.data();
  // A null scale selects the float output, which changes the size of a stored value from one byte
  // to four. The sizes below must follow the same flag.
  post.scale = floatOut ? nullptr : scale.data();
  randomBounds(rng, &post.minValue, &post.maxValue);
  // Bytes one output quad takes for four pixels of four channels: 16 values of one byte, or 16
  // floats.
  const size_t group = floatOut ? 64 : 16;
  // The step is one, two or three groups, so the gaps between quads are whole groups that neither
  // form should touch.
  const size_t dstStep = group + size_t(rng.range(0, 2)) * group;
  // The last quad has no gap after it. With 3 quads, a group of 16 and a step of 32 this is 2 * 32
  // + 16 = 80 bytes, so a kernel that writes a full step after the last quad runs past the buffer.
  const size_t bytes = (ocQuads - 1) * dstStep + group;
  Buffer<int8_t> ref(bytes), opt(bytes);
  // count may be below 4 while the buffers hold whole groups of four pixels, so the forms must
  // also agree on what they do with the pixels past count.
  portable(ref.data(), tile.data(), weight.data(), blocks, dstStep, ocQuads, &post, count);
  other(opt.data(), tile.data(), weight.data(), blocks, dstStep, ocQuads, &post, count);
  checker.compare(ref, opt, describeCase({{"blocks", long(blocks)}, {"ocQuads", long(ocQuads)}, {"count", long(count)},
                                      {"float", floatOut}}));
}

// Both words draw from one generator in turn, so adding or removing a draw in checkGemm changes
// the cases that follow for both of them.
TEST(Int8NeonKernels, GemmTileBothWords) {
  Rng rng(kcheck::seed_from_env(0x4101));
  Checker tile("int8GemmTile"), alt("int8GemmTileAlt");
  for (int n = 0; n < kTwinCases; ++n) {
    checkGemm(tile, rng, int8GemmTile, int8GemmTile_neon);
    checkGemm(alt, rng, int8GemmTileAlt, int8GemmTileAlt_neon);
  }
  expectTwinClean(tile);
  expectTwinClean(alt);
}

#if defined(__x86_64__)
TEST(Int8NeonKernels, GemmTileWithByteDotProducts) {
  // GTEST_SKIP returns from the test body, so it has to come before the first VNNI call: those
  // instructions raise an illegal-instruction fault on a processor without them.
  if (!cpuHasInt8DotProducts()) GTEST_SKIP() << "this processor has no AVX-512 VNNI: that form is not checked here";
  Rng rng(kcheck::seed_from_env(0x4102));
  Checker checker("int8GemmTile_vnni");
  for (int n = 0; n < kTwinCases; ++n) checkGemm(checker, rng, int8GemmTile, int8GemmTile_vnni);
  expectTwinClean(checker);
}

// Sums plus biases near the ends of the 32-bit range: some lanes of a quad
// wrap in 32 bits and some do not, so the 32-bit conversion and the 64-bit
// one are both taken, in every tail of quads (one and two groups of
// four, and past them) and pixels. Scales bring the
// results back into the int8 range, where the rounding of float(sum + bias)
// decides the byte.
TEST(Int8NeonKernels, GemmTileByteDotProductsBiasesNearWrapping) {
  if (!cpuHasInt8DotProducts()) GTEST_SKIP() << "this processor has no AVX-512 VNNI: that form is not checked here";
  const int32_t kMax = std::numeric_limits<int32_t>::max(), kMin = std::numeric_limits<int32_t>::min();
  // Bias values at and near both ends of int32. The sums below stay under 2.1 million in size, so
  // an offset of 1000 from an end still lets them wrap, while an offset of 3000000 leaves room for
  // them.
  const int32_t ends[] = {kMax, kMin, kMax - 1000, kMin + 1000, 0, kMax - 3000000, kMin + 3000000, -7};
  const size_t blocks = 20;
  std::vector<int8_t> tile(blocks * 64), weight(9 * blocks * 64);
  // Runs of 16 equal bytes, each third run -128. Runs go by pixel within a block, so over 20
  // blocks a pixel meets -128 in 6 or 7 of its runs and 127 in the rest.
  for (size_t i = 0; i < tile.size(); ++i) tile[i] = (i / 16) % 3 == 2 ? int8_t(-128) : int8_t(127);
  // Channel c of every quad: all +127, all -128, or mixed, so that sums of
  // both signs and sizes meet the biases.
  for (size_t i = 0; i < weight.size(); ++i) {
    // Adding the quad number shifts the pattern by one channel per quad, so a given channel lane
    // does not keep the same kind of weights in all quads.
    const size_t channel = (i / 16) % 4 + (i / (blocks * 64));
    // Against a tile run of 127, weights of 127 add 16 * 127 * 127 = 258064 per block; against
    // -128 they take away 260096. With 14 and 6 such blocks the sum is 2052320. The mixed weights
    // alternate -100 and 100 over equal tile bytes, so their products cancel and the bias stands
    // alone.
    weight[i] = channel % 3 == 0 ? int8_t(127) : channel % 3 == 1 ? int8_t(-128) : int8_t(i % 2 ? 100 : -100);
  }
  std::vector<int32_t> bias(36);
  // 5 and 8 share no factor, so eight channels in a row get all eight values. The first quad takes
  // entries 0, 5, 2 and 7: kMax, kMax - 3000000, kMax - 1000 and -7. With positive sums, the first
  // and third of these can wrap while the other two do not.
  for (size_t i = 0; i < bias.size(); ++i) bias[i] = ends[(i * 5) % 8];
  std::vector<float> scale(36);
  // Scales of 2^-24, 2^-25 and 2^-26 with alternating sign. A value near 2^31 becomes about 128,
  // 64 or 32, close to or inside the byte range, where a last-bit difference in the float can
  // still move a byte.
  for (size_t i = 0; i < scale.size(); ++i) scale[i] = (i % 2 ? 1.0f : -1.0f) / float(1u << (24 + i % 3));
  for (const bool floatOut : {false, true})
    for (size_t quads = 1; quads <= 9; ++quads)
      for (size_t count = 1; count <= 4; ++count) {
        Int8PostParameters post;
        post.bias = bias.data();
        post.scale = floatOut ? nullptr : scale.data();
        const size_t step = floatOut ? 64 : 16;
        // Both buffers have room for all nine quads whatever the loop asks for, and start with the
        // same fill. The comparison covers the whole vectors, so a form that writes beyond its
        // quads shows up as a difference too.
        std::vector<int8_t> ref(9 * step, 0x55), opt(9 * step, 0x55);
        int8GemmTile(ref.data(), tile.data(), weight.data(), blocks, step, quads, &post, count);
        int8GemmTile_vnni(opt.data(), tile.data(), weight.data(), blocks, step, quads, &post, count);
        EXPECT_EQ(ref, opt) << quads << " output quads, count " << count << (floatOut ? ", float" : "");
      }
}

// The processor's record of which register states are in use (XGETBV with
// ECX = 1): bit 2 the upper halves of ymm0-15, bit 6 the upper halves of
// zmm0-15. Read without touching a vector register.
bool upperHalvesInUse() {
  uint32_t lo, hi;
  // volatile keeps the compiler from reusing an earlier reading: the operands are the same at each
  // call, yet the state changes between them. The instruction writes edx as well as eax, so hi
  // must be named as an output although its value is not needed.
  asm volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(1));
  // 0x44 is bit 2 plus bit 6, so either kind of upper half in use makes this true.
  return (lo & 0x44u) != 0;
}

// The 512-bit forms must return with the upper halves clean: baseline SSE code
// run after them in use (the column kernel, the conversions around an int8
// convolution) ran several times slower on processors with VNNI. Every
// count and number of output quads, the float output included.
TEST(Int8NeonKernels, ByteDotProductsLeaveUpperHalvesClean) {
  if (!cpuHasInt8DotProducts()) GTEST_SKIP() << "this processor has no AVX-512 VNNI: that form is not checked here";
  uint32_t a, b, c, d;
  // Leaf 0xd, subleaf 1 of CPUID tells in eax bit 2 whether XGETBV accepts ECX = 1. Without that
  // support the instruction in upperHalvesInUse would fault, so the test ends here instead.
  __asm__("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(0xd), "c"(1));
  if ((a & 4u) == 0) GTEST_SKIP() << "this processor does not report its register states in use";
  // Sized for the largest case, seven quads of five blocks, with 64 output bytes per quad so that
  // one buffer and one step serve the float output too.
  std::vector<int8_t> tile(5 * 64, 3), weight(7 * 5 * 64, -5), out(7 * 64);
  std::vector<int32_t> bias(28, 7);
  std::vector<float> scale(28, 0.01f);
  for (const bool floatOut : {false, true})
    for (size_t quads = 1; quads <= 7; ++quads)
      for (size_t count = 1; count <= 4; ++count) {
        Int8PostParameters post;
        post.bias = bias.data();
        post.scale = floatOut ? nullptr : scale.data();
        int8GemmTile_vnni(out.data(), tile.data(), weight.data(), 5, 64, quads, &post, count);
        // The state is read straight after the kernel returns. Any vector code placed between the
        // two lines could change the record and hide or fake a result.
        EXPECT_FALSE(upperHalvesInUse()) << quads << " output quads, count " << count << (floatOut ? ", float" : "");
      }
  // The AVX-512 conversions, with and without leftover groups.
  std::vector<float> floats(4 * 7, 1.5f);
  const float s4[4] = {2.0f, 2.0f, 2.0f, 2.0f};
  // Four groups are 16 floats, exactly one 512-bit vector; seven leave three groups over, so the
  // path through the leftovers must also restore the state.
  for (size_t groups : {4, 7}) {
    quantizeFloatToInt8_avx512(floats.data(), out.data(), groups, s4, -127, 127, 0);
    EXPECT_FALSE(upperHalvesInUse()) << "quantizeFloatToInt8_avx512, " << groups << " groups";
    // The two conversions order their arguments differently: quantising takes the source first and
    // the group count before the scales, dequantising takes the destination first and the scales
    // before the count.
    dequantizeInt8ToFloat_avx512(floats.data(), out.data(), s4, groups, 0);
    EXPECT_FALSE(upperHalvesInUse()) << "dequantizeInt8ToFloat_avx512, " << groups << " groups";
  }
}
#endif

#if defined(__x86_64__)
// The SSE2 and AVX-512 general column kernels against the portable one: random
// geometry (kernels 1 to 5, strides 1 and 2, dilations, pads, quads 1 to 9,
// two batch images so that the quads are not one plane apart), tiles from
// every start, poisoned before each call.
TEST(Int8NeonKernels, GeneralColumnKernelSse2) {
  Rng rng(kcheck::seed_from_env(0x4107));
  Checker checker("int8Im2ColGeneral_sse2"), checkerAvx512("int8Im2ColGeneral_avx512");
  for (int n = 0; n < kTwinCases; ++n) {
    Int8Im2ColParameters p;
    p.kernelX = rng.range(1, 5);
    p.kernelY = rng.range(1, 5);
    p.strideX = rng.chance(75) ? 1 : 2;
    p.strideY = rng.range(1, 2);
    p.dilateX = rng.chance(75) ? 1 : 2;
    p.dilateY = rng.range(1, 2);
    p.padX = rng.range(0, 2);
    p.padY = rng.range(0, 2);
    // Multiples of four quads fill whole 16-byte pieces of a tile; they come up in at least 60 of
    // 100 cases, and the rest take any number from 1 to 9.
    p.inputChannelQuads = rng.chance(60) ? 4 * rng.range(1, 2) : rng.range(1, 9);
    p.inputWidth = rng.range(1, 24);
    p.inputHeight = rng.range(1, 8);
    // Number of kernel positions along the padded row. With width 10, pad 1, kernel 3, dilation 2
    // and stride 2 it is (10 + 2 - 4 - 1) / 2 + 1 = 4.
    p.outputWidth = (p.inputWidth + 2 * p.padX - (p.kernelX - 1) * p.dilateX - 1) / p.strideX + 1;
    p.outputHeight = (p.inputHeight + 2 * p.padY - (p.kernelY - 1) * p.dilateY - 1) / p.strideY + 1;
    // Small images with large dilated kernels may leave no output; such a round is dropped, as
    // there is no tile to build.
    if (p.outputWidth < 1 || p.outputHeight < 1) continue;
    // A 64-byte block holds four quads for each of four pixels, so the number of kernel taps times
    // quads is divided by four and rounded up: 3 * 3 * 5 = 45 quads need 12 blocks, with room for
    // three quads left in the last one.
    p.blockCount = (p.kernelX * p.kernelY * p.inputChannelQuads + 3) / 4;
    const int batch = rng.range(1, 2);
    p.sourceRowStride = 4 * p.inputWidth;
    // In bytes, like the row stride. The batch factor puts the other image between two quads of
    // the same image, so a kernel that assumes width times height as the distance reads the wrong
    // bytes.
    p.sourceQuadStride = p.sourceRowStride * p.inputHeight * batch;
    Buffer<int8_t> src = samples<int8_t>(rng, size_t(p.sourceQuadStride) * p.inputChannelQuads);
    const int8_t fill = rng.sample<int8_t>();
    const int plane = p.outputWidth * p.outputHeight;
    // Tiles start at each fourth output pixel in row order and may run over the end of a row. A
    // plane of 10 pixels gives starts 0, 4 and 8 with counts 4, 4 and 2.
    for (int start = 0; start < plane; start += 4) {
      const size_t count = size_t(std::min(4, plane - start));
      // New buffers for each tile, so bytes from an earlier tile cannot stand in for ones a kernel
      // failed to write, such as the padding or the unused quads of the last block.
      Buffer<int8_t> ref(size_t(p.blockCount) * 64), opt(size_t(p.blockCount) * 64);
      int8Im2ColGeneral(ref.data(), src.data(), fill, &p, size_t(start), count);
      int8Im2ColGeneral_sse2(opt.data(), src.data(), fill, &p, size_t(start), count);
      const std::string what = describeCase({{"kx", p.kernelX}, {"ky", p.kernelY}, {"sx", p.strideX},
                                             {"quads", p.inputChannelQuads}, {"width", p.inputWidth},
                                             {"start", start}});
      checker.compare(ref, opt, what);
      // The AVX-512 form is tried under the same processor check that the kernel table uses to
      // choose it, and against the reference already computed for this tile.
      if (cpuHasInt8DotProducts()) {
        Buffer<int8_t> wide(size_t(p.blockCount) * 64);
        int8Im2ColGeneral_avx512(wide.data(), src.data(), fill, &p, size_t(start), count);
        checkerAvx512.compare(ref, wide, what);
      }
    }
  }
  expectTwinClean(checker);
  // Without the check the AVX-512 checker would have no cases on other processors, and
  // expectTwinClean would fail it for that.
  if (cpuHasInt8DotProducts()) expectTwinClean(checkerAvx512);
}
#endif

TEST(Int8NeonKernels, SparseProductsBothBlockSizes) {
  Rng rng(kcheck::seed_from_env(0x4103));
  for (int bs : {1, 4}) {
    Checker checker(bs == 1 ? "sparseInt8MatMulBlock1" : "sparseInt8MatMulBlock4");
    const SparseInt8MatMulKernel portable = bs == 1 ? sparseInt8MatMulBlock1 : sparseInt8MatMulBlock4;
    const SparseInt8MatMulKernel neon = bs == 1 ? sparseInt8MatMulBlock1_neon : sparseInt8MatMulBlock4_neon;
    for (int n = 0; n < kTwinCases / 2; ++n) {
      const int oc = rng.range(1, 14), ic = rng.range(1, 9), taps = rng.range(1, 4);
      // Evaluated from left to right: the product is cut down to a multiple of four. L is never
      // below taps times ic rounded up to four, and can be more: ic 3 with taps 2 gives 12, while
      // the rounded channels take 8.
      const int L = taps * (ic + 3) / 4 * 4;
      std::vector<int8_t> w(size_t(oc) * ic * taps);
      // Share of zero weights in percent, drawn anew for each case from none to all. At 100 no
      // weight is left to store, and the kernels must still produce bias-only results.
      const int zeros = rng.range(0, 100);
      for (auto& v : w) v = rng.chance(zeros) ? int8_t(0) : rng.sample<int8_t>();
      size_t values = 0, entries = 0;
      // First pass over the weights: it gives the amounts of stored values and entries that the
      // packing below will write, so it must get the same block size and shape as
      // packSparseInt8Weights.
      countSparseInt8Blocks(&values, &entries, w.data(), bs, oc, taps, ic);
      // One element more than counted, so that data() points at real storage even when all weights
      // are zero.
      std::vector<int8_t> stored(values + 1);
      // Whole blocks of bs channels plus one entry for each channel left over, and one spare. With
      // oc 14 and bs 4 that is 3 + 2 + 1 = 6.
      std::vector<uint32_t> counts(size_t(oc / bs + oc % bs) + 1);
      std::vector<int32_t> deltas(entries + 1);
      packSparseInt8Weights(stored.data(), counts.data(), deltas.data(), bs, w.data(), oc, taps, ic, 16);
      SparseInt8MatMulParameter p;
      p.count = size_t(rng.range(1, 40));
      p.tileBytes = size_t(16 * L);
      p.depth = size_t(L);
      p.outputChannels = size_t(oc);
      // Bytes from one output quad to the next: four per pixel, plus a gap of zero, four or eight.
      p.cStride = 4 * p.count + size_t(4 * rng.range(0, 2));
      // Tiles hold 16 pixels, so the last one may be partly used: 40 pixels take three tiles, the
      // third with eight pixels.
      Buffer<int8_t> tile = samples<int8_t>(rng, (p.count + 15) / 16 * p.tileBytes);
      std::vector<int32_t> bias(static_cast<size_t>(oc));
      std::vector<float> scale(static_cast<size_t>(oc));
      for (auto& b : bias) b = randomBias(rng);
      for (auto& s : scale) s = randomScale(rng);
      Int8PostParameters post;
      // Bias and scale are dropped independently, so the kernels meet all four combinations of
      // present and null.
      post.bias = rng.chance(70) ? bias.data() : nullptr;
      post.scale = rng.chance(70) ? scale.data() : nullptr;
      randomBounds(rng, &post.minValue, &post.maxValue);
      // As in the dense case, the last quad ends without a gap. The quad count is rounded up, so
      // oc 14 gives four quads, the last with two channels that nobody writes.
      const size_t bytes = size_t((oc + 3) / 4 - 1) * p.cStride + 4 * p.count;
      Buffer<int8_t> ref(bytes), opt(bytes);
      // Channels beyond oc in the last quad are written by neither.
      for (size_t i = 0; i < bytes; ++i) ref[i] = opt[i] = 0x5a;
      // Both forms read the same packed weights, counts and deltas, so this compares the products
      // alone and not the packing.
      portable(ref.data(), tile.data(), stored.data(), &p, &post, counts.data(), deltas.data());
      neon(opt.data(), tile.data(), stored.data(), &p, &post, counts.data(), deltas.data());
      checker.compare(ref, opt, describeCase({{"oc", oc}, {"ic", ic}, {"taps", taps}, {"count", long(p.count)},
                                          {"scale", post.scale != nullptr}, {"bias", post.bias != nullptr}}));
    }
    expectTwinClean(checker);
  }
}

TEST(Int8NeonKernels, DepthwiseLine) {
  Rng rng(kcheck::seed_from_env(0x4104));
  Checker checker("int8DepthwiseLine");
  for (int n = 0; n < kTwinCases; ++n) {
    const size_t width = size_t(rng.range(1, 21)), kx = size_t(rng.range(1, 3)), ky = size_t(rng.range(1, 3));
    const size_t sx = size_t(rng.range(1, 2)), dil = size_t(rng.range(1, 2));
    // Source just large enough for the line without padding: width 5, stride 2, kernel 3 and
    // dilation 2 need 4 * 2 + 2 * 2 + 1 = 13 pixels, and ky 3 with that dilation 5 rows. A kernel
    // that loads beyond its last tap leaves the buffer.
    const size_t srcW = (width - 1) * sx + (kx - 1) * dil + 1, rows = (ky - 1) * dil + 1;
    Buffer<int8_t> src = samples<int8_t>(rng, 4 * srcW * rows), weight = samples<int8_t>(rng, 4 * kx * ky);
    int32_t bias[4];
    float scale[4];
    for (int c = 0; c < 4; ++c) {
      bias[c] = randomBias(rng);
      scale[c] = randomScale(rng);
    }
    Int8PostParameters post;
    post.bias = bias;
    post.scale = scale;
    randomBounds(rng, &post.minValue, &post.maxValue);
    Buffer<int8_t> ref(4 * width), opt(4 * width);
    // Steps are in bytes, four to a pixel. The stride moves between output pixels and the dilation
    // between taps, so the row step carries the dilation too.
    int8DepthwiseLine(ref.data(), src.data(), weight.data(), &post, width, 4 * sx, kx, ky, 4 * dil, 4 * srcW * dil);
    int8DepthwiseLine_neon(opt.data(), src.data(), weight.data(), &post, width, 4 * sx, kx, ky, 4 * dil,
                           4 * srcW * dil);
    checker.compare(ref, opt, describeCase({{"width", long(width)}, {"kx", long(kx)}, {"ky", long(ky)}}));
  }
  expectTwinClean(checker);
}

TEST(Int8NeonKernels, QuantizeAndDequantize) {
  Rng rng(kcheck::seed_from_env(0x4105));
  Checker quantize("quantizeFloatToInt8"), dequantize("dequantizeInt8ToFloat");
#if defined(__x86_64__)
  Checker quantizeSse2("quantizeFloatToInt8_sse2"), quantizeAvx512("quantizeFloatToInt8_avx512"),
      dequantizeAvx512("dequantizeInt8ToFloat_avx512"), quantizeAvx2("quantizeFloatToInt8_avx2"),
      dequantizeAvx2("dequantizeInt8ToFloat_avx2");
#endif
  for (int n = 0; n < kTwinCases; ++n) {
    // Zero groups are included: the forms must then write nothing. Counts up to 23 reach several
    // leftovers after the wide vector steps.
    const size_t groups = size_t(rng.range(0, 23));
    Buffer<float> src(4 * groups);
    src.fill([&] {
      // One value in twenty is a randomScale result times 1e30, which keeps NaN and infinity and
      // makes others far too large for an int32, so conversions out of range are compared as well.
      return rng.chance(5) ? randomScale(rng) * 1e30f : float(rng.range(-40000, 40000)) / float(rng.range(1, 64));
    });
    float scale[4];
    for (float& s : scale) s = rng.chance(10) ? randomScale(rng) : float(rng.range(1, 400)) / 100.0f;
    // Both bounds are any byte, so the lower one is often above the upper one; the zero point is
    // drawn over the whole range as well.
    const int8_t a = rng.sample<int8_t>(), b = rng.sample<int8_t>(), zero = rng.sample<int8_t>();
    Buffer<int8_t> qr(4 * groups), qo(4 * groups);
    // The portable result is computed once and serves as the reference for each vector form below.
    // Those forms draw nothing from rng, so a seed gives the same sequence of cases whichever of
    // them the processor can run.
    quantizeFloatToInt8(src.data(), qr.data(), groups, scale, a, b, zero);
    quantizeFloatToInt8_neon(src.data(), qo.data(), groups, scale, a, b, zero);
    quantize.compare(qr, qo, describeCase({{"groups", long(groups)}, {"min", a}, {"max", b}, {"zero", zero}}));
#if defined(__x86_64__)
    Buffer<int8_t> qx(4 * groups);
    quantizeFloatToInt8_sse2(src.data(), qx.data(), groups, scale, a, b, zero);
    quantizeSse2.compare(qr, qx, describeCase({{"groups", long(groups)}, {"min", a}, {"max", b}, {"zero", zero}}));
    if (cpuHasAvx2()) {
      Buffer<int8_t> qv(4 * groups);
      quantizeFloatToInt8_avx2(src.data(), qv.data(), groups, scale, a, b, zero);
      quantizeAvx2.compare(qr, qv, describeCase({{"groups", long(groups)}, {"min", a}, {"max", b}, {"zero", zero}}));
    }
    if (cpuHasInt8DotProducts()) {
      Buffer<int8_t> qw(4 * groups);
      quantizeFloatToInt8_avx512(src.data(), qw.data(), groups, scale, a, b, zero);
      quantizeAvx512.compare(qr, qw,
                             describeCase({{"groups", long(groups)}, {"min", a}, {"max", b}, {"zero", zero}}));
    }
#endif
    // Dequantising starts from new random codes and not from the quantised output, so codes
    // outside the clamp bounds appear and a fault in one direction does not affect the other.
    Buffer<int8_t> codes = samples<int8_t>(rng, 4 * groups);
    Buffer<float> dr(4 * groups), dq(4 * groups);
    dequantizeInt8ToFloat(dr.data(), codes.data(), scale, groups, zero);
    dequantizeInt8ToFloat_neon(dq.data(), codes.data(), scale, groups, zero);
    dequantize.compare(dr, dq, describeCase({{"groups", long(groups)}, {"zero", zero}}));
#if defined(__x86_64__)
    if (cpuHasAvx2()) {
      Buffer<float> dv(4 * groups);
      dequantizeInt8ToFloat_avx2(dv.data(), codes.data(), scale, groups, zero);
      dequantizeAvx2.compare(dr, dv, describeCase({{"groups", long(groups)}, {"zero", zero}}));
    }
    if (cpuHasInt8DotProducts()) {
      Buffer<float> dw(4 * groups);
      dequantizeInt8ToFloat_avx512(dw.data(), codes.data(), scale, groups, zero);
      dequantizeAvx512.compare(dr, dw, describeCase({{"groups", long(groups)}, {"zero", zero}}));
    }
#endif
  }
  expectTwinClean(quantize);
  expectTwinClean(dequantize);
#if defined(__x86_64__)
  expectTwinClean(quantizeSse2);
  if (cpuHasInt8DotProducts()) {
    expectTwinClean(quantizeAvx512);
    expectTwinClean(dequantizeAvx512);
  }
  if (cpuHasAvx2()) {
    expectTwinClean(quantizeAvx2);
    expectTwinClean(dequantizeAvx2);
  }
#endif
}

#if defined(__x86_64__)
// Outputs large enough to be stored past the caches: the same floats as the
// portable kernel at every destination alignment (an aligned start, heads of
// one to three groups, a start that is not a whole group from alignment,
// which keeps the ordinary stores) and with a tail of fewer groups than a
// step.
TEST(Int8NeonKernels, LargeDequantisationMatchesThePortableKernel) {
  // A group is four floats, 16 bytes, so the output is always a little larger than
  // kDequantizeStreamBytes, and the three extra groups make the tail.
  const size_t groups = kDequantizeStreamBytes / 16 + 3;
  std::vector<int8_t> codes(4 * groups);
  // 37 is odd, so any 256 codes in a row hold each int8 value once. The cast to int comes before
  // the subtraction because size_t would wrap below zero.
  for (size_t i = 0; i < codes.size(); ++i) codes[i] = int8_t(int(i * 37 % 256) - 128);
  const float scale[4] = {0.5f, -0.125f, 3.0e-3f, 1.0f / 3.0f};
  // The 64 spare floats cover up to 15 lost to alignment and an offset of up to 12, and leave at
  // least 37 behind the output to catch writes past its end.
  std::vector<float> want(4 * groups), space(4 * groups + 64);
  dequantizeInt8ToFloat(want.data(), codes.data(), scale, groups, int8_t(-7));
  // One form to run, with the result of its processor check, so that a form the processor lacks is
  // passed over in the loop and the other is still tested.
  struct Form {
    const char* name;
    DequantizeInt8ToFloatKernel kernel;
    bool runs;
  };
  const Form forms[] = {{"avx2", dequantizeInt8ToFloat_avx2, cpuHasAvx2()},
                        {"avx512", dequantizeInt8ToFloat_avx512, cpuHasInt8DotProducts()}};
  // Start of the space on a 64-byte line, then offsets in floats.
  float* line = reinterpret_cast<float*>((reinterpret_cast<uintptr_t>(space.data()) + 63) & ~uintptr_t(63));
  for (const Form& form : forms) {
    if (!form.runs) continue;
    // Four floats are one group. Offset 4 is 16 bytes past a line, so three groups lead to the
    // next one; offset 12 needs one group. Offsets 1 and 6 are 4 and 24 bytes, from which no
    // number of 16-byte groups reaches a line.
    for (size_t offset : {0, 4, 8, 12, 1, 6}) {
      float* dst = line + offset;
      // The whole space is reset before each run, or results left by the previous form or offset
      // would hide a missing store and upset the checks around the output.
      std::fill(space.begin(), space.end(), -1.0f);
      form.kernel(dst, codes.data(), scale, groups, int8_t(-7));
      size_t bad = 0;
      // Compares bits and not values, so 0.0 against -0.0 counts as different. Mismatches are
      // counted first to report one number instead of one failure for each float.
      for (size_t i = 0; i < want.size(); ++i) bad += std::memcmp(&dst[i], &want[i], 4) != 0;
      EXPECT_EQ(bad, 0u) << form.name << " at offset " << offset;
      // Nothing written outside the output.
      for (float* p = space.data(); p < dst; ++p) ASSERT_EQ(*p, -1.0f) << form.name << " before the output";
      for (float* p = dst + want.size(); p < space.data() + space.size(); ++p)
        ASSERT_EQ(*p, -1.0f) << form.name << " after the output";
    }
  }
}
#endif

TEST(Int8NeonKernels, ReluAndElementwiseAddition) {
  Rng rng(kcheck::seed_from_env(0x4106));
  Checker relu("clampInt8AtZero"), add("eltwiseInt8AddC4");
  for (int n = 0; n < kTwinCases; ++n) {
    // Zero to 52 bytes in steps of four, so that the same length serves the clamp as bytes and the
    // addition as whole groups.
    const size_t bytes = 4 * size_t(rng.range(0, 13));
    Buffer<int8_t> src = samples<int8_t>(rng, bytes);
    Buffer<int8_t> rr(bytes), ro(bytes);
    clampInt8AtZero(rr.data(), src.data(), bytes);
    clampInt8AtZero_neon(ro.data(), src.data(), bytes);
    relu.compare(rr, ro, describeCase({{"bytes", long(bytes)}}));
    const size_t groups = bytes / 4;
    Buffer<int8_t> a = samples<int8_t>(rng, bytes), b = samples<int8_t>(rng, bytes);
    float sa[4], sb[4], so[4];
    for (int l = 0; l < 4; ++l) {
      sa[l] = rng.chance(5) ? randomScale(rng) : float(rng.range(-300, 300)) / 128.0f;
      sb[l] = float(rng.range(-300, 300)) / 128.0f;
      // The output scales stay positive, from 1 / 64 to 600 / 64; the special values come in
      // through the first input's scale.
      so[l] = float(rng.range(1, 600)) / 64.0f;
    }
    Buffer<int8_t> ar(bytes), ao(bytes);
    eltwiseInt8AddC4(ar.data(), a.data(), b.data(), sa, sb, so, groups);
    eltwiseInt8AddC4_neon(ao.data(), a.data(), b.data(), sa, sb, so, groups);
    add.compare(ar, ao, describeCase({{"groups", long(groups)}}));
  }
  expectTwinClean(relu);
  expectTwinClean(add);
}

// A fixed-point output stage: mostly one that maps sums of a few thousand
// to hundreds into the byte range (so that rounding shows in the bytes), a
// small right shift now and then (exact halves are common there), and
// multipliers over the whole int32 range, shifts beyond 31, any zero point
// and activation bounds for the saturating paths.
QuantizedOutputStage randomStage(Rng& rng) {
  QuantizedOutputStage s;
  // Four times in five the multiplier lies in 2^30 .. 2^31 - 1, which as a 31-bit fraction is a
  // factor from one half to just under one. The largest draw gives exactly the int32 maximum, so
  // the addition does not overflow.
  s.multiplier = rng.chance(80) ? (1 << 30) + rng.range(0, (1 << 30) - 1) : rng.sample<int32_t>();
  s.leftShift = rng.chance(80) ? 0 : rng.range(0, 34);
  const int kind = rng.range(0, 9);
  // Right shifts are stored as zero or negative numbers. Of ten kinds, six shift by 6 to 14, two
  // by 1 to 3, and two by anything from 0 to 34.
  s.rightShift = kind < 6 ? -rng.range(6, 14) : (kind < 8 ? -rng.range(1, 3) : -rng.range(0, 34));
  s.outputZeroPoint = rng.chance(85) ? rng.range(0, 255) : rng.sample<int32_t>();
  // The usual draws keep the minimum at most 40 and the maximum at least 200; when either comes
  // from the wide range the two may cross.
  s.activationMin = rng.chance(70) ? rng.range(0, 40) : rng.range(-300, 300);
  s.activationMax = rng.chance(70) ? rng.range(200, 255) : rng.range(-300, 300);
  return s;
}

// Sums of the size the stage brings into the byte range, or any int32.
int32_t sumFor(Rng& rng, const QuantizedOutputStage& s) {
  if (rng.chance(10)) return rng.sample<int32_t>();
  // A right shift of 10 gives 18 bits: sums up to 262144, which the multiplier and the shift bring
  // to at most 256 in size. The cap of 29 keeps 1 << bits inside an int when the shift is as large
  // as 34.
  const int bits = std::min(29, 8 - s.rightShift);
  return rng.range(-(1 << bits), 1 << bits);
}

TEST(Int8NeonKernels, Uint8ConvolutionSteps) {
  Rng rng(kcheck::seed_from_env(0x4107));
  Checker prepare("tfQuantizedPrepareSource"), gemm("tfQuantizedGemmTile"), requant("tfQuantizedRequantize");
  for (int n = 0; n < kTwinCases; ++n) {
    const size_t depth = size_t(rng.range(1, 9)), pixels = size_t(rng.range(1, 4));
    const size_t blockStride = 16 + size_t(4 * rng.range(0, 3));
    Buffer<uint8_t> src = samples<uint8_t>(rng, 4 * depth * blockStride);
    // Half the factors are any int32, so the products with the pixel sums also leave the 32-bit
    // range and the forms must agree there.
    const int32_t factor = rng.chance(50) ? rng.range(-300, 300) : rng.sample<int32_t>();
    Buffer<int32_t> sr(4), so(4);
    Buffer<int8_t> tr(64 * depth), to(64 * depth);
    // Both tiles get the same fill, so places that neither form writes when there are fewer than
    // four pixels compare equal, while a place that only one of them writes still shows.
    for (size_t i = 0; i < 64 * depth; ++i) tr[i] = to[i] = 0x33;
    tfQuantizedPrepareSource(sr.data(), tr.data(), src.data(), blockStride, depth, pixels, factor);
    tfQuantizedPrepareSource_neon(so.data(), to.data(), src.data(), blockStride, depth, pixels, factor);
    const std::string what = describeCase({{"depth", long(depth)}, {"pixels", long(pixels)}});
    prepare.compare(tr, to, what + "tile");
    prepare.compare(sr, so, what + "sums");

    const size_t quads = size_t(rng.range(1, 6)), dstStep = 64 + 16 * size_t(rng.range(0, 2));
    // The product takes its own random tile and sums rather than the prepared ones, so it sees the
    // full int8 range and its result does not hang on the step before.
    Buffer<int8_t> tile = samples<int8_t>(rng, 64 * depth), weight = samples<int8_t>(rng, 64 * depth * quads);
    Buffer<int32_t> sums = samples<int32_t>(rng, 4);
    // dstStep is in bytes and the buffer in int32 values, hence the division. Three quads with a
    // step of 80 need 2 * 80 / 4 + 16 = 56 values.
    Buffer<int32_t> gr((quads - 1) * dstStep / 4 + 16), go(gr.size());
    tfQuantizedGemmTile(gr.data(), tile.data(), weight.data(), sums.data(), depth, dstStep, quads);
    tfQuantizedGemmTile_neon(go.data(), tile.data(), weight.data(), sums.data(), depth, dstStep, quads);
    gemm.compare(gr, go, describeCase({{"depth", long(depth)}, {"quads", long(quads)}}));

    const size_t count = size_t(rng.range(1, 11));
    // Per pixel the source holds four int32 values, 16 bytes, and the output four bytes. Each
    // stride may have a gap of one pixel.
    const size_t srcStride = 16 * count + 16 * size_t(rng.range(0, 1)), dstStride = 4 * count + 4 * size_t(rng.range(0, 1));
    const QuantizedOutputStage stage = randomStage(rng);
    Buffer<int32_t> acc(quads * srcStride / 4), bias(4 * quads);
    // The accumulators are drawn to suit the stage, since uniform int32 values would nearly all
    // end at a clamp bound and show nothing of the rounding.
    acc.fill([&] { return sumFor(rng, stage); });
    bias.fill([&] { return rng.chance(80) ? rng.range(-50, 50) : rng.sample<int32_t>(); });
    Buffer<uint8_t> rr((quads - 1) * dstStride + 4 * count), ro(rr.size());
    tfQuantizedRequantize(rr.data(), acc.data(), bias.data(), quads, count, dstStride, srcStride, &stage);
    tfQuantizedRequantize_neon(ro.data(), acc.data(), bias.data(), quads, count, dstStride, srcStride, &stage);
    requant.compare(rr, ro, describeCase({{"pixels", long(count)}, {"left", stage.leftShift},
                                      {"right", stage.rightShift}, {"multiplier", stage.multiplier}}));
  }
  for (const Checker* c : {&prepare, &gemm, &requant}) expectTwinClean(*c);
}

TEST(Int8NeonKernels, Uint8DepthwiseSteps) {
  Rng rng(kcheck::seed_from_env(0x4108));
  Checker widen("widenUint8MinusZero"), line("quantizedDepthwiseLine"), pixel("quantizedDepthwisePixel");
  for (int n = 0; n < kTwinCases; ++n) {
    const size_t pixels = size_t(rng.range(1, 13)), rows = size_t(rng.range(1, 3));
    // Row strides are in bytes. The source may have any gap from 0 to 5, while the output gap is
    // even, so that each row starts on a whole int16.
    const size_t srcRow = 4 * pixels + size_t(rng.range(0, 5)), dstRow = 8 * pixels + 2 * size_t(rng.range(0, 3));
    Buffer<uint8_t> src = samples<uint8_t>(rng, (rows - 1) * srcRow + 4 * pixels);
    const uint8_t zero = rng.sample<uint8_t>();
    // The size is worked out in bytes and halved, because the buffer counts int16 elements.
    Buffer<int16_t> wr(((rows - 1) * dstRow + 8 * pixels) / 2), wo(wr.size());
    widenUint8MinusZero(wr.data(), src.data(), zero, pixels, rows, dstRow, srcRow);
    widenUint8MinusZero_neon(wo.data(), src.data(), zero, pixels, rows, dstRow, srcRow);
    widen.compare(wr, wo, describeCase({{"pixels", long(pixels)}, {"rows", long(rows)}, {"zero", zero}}));

    QuantizedDepthwiseParams p;
    const size_t width = size_t(rng.range(1, 20)), sx = size_t(rng.range(1, 2)), dil = size_t(rng.range(1, 2));
    p.kernelX = size_t(rng.range(1, 3));
    p.kernelY = size_t(rng.range(1, 3));
    p.weightRowStep = 4 * p.kernelX;
    const size_t srcW = (width - 1) * sx + (p.kernelX - 1) * dil + 1;
    // These steps match the buffers below, which count four int16 elements to a pixel, not bytes:
    // one row of weights is 4 * kernelX elements and one source row 4 * srcW.
    p.dilateXStep = 4 * dil;
    p.dilateYStep = 4 * srcW * dil;
    p.sourcePixelStep = 4 * sx;
    p.stage = randomStage(rng);
    // Widened samples and weights as the execution makes them (-255 .. 255),
    // mostly of a size whose sums the stage brings into the byte range.
    const int range = p.stage.rightShift >= -3 ? 3 : (p.stage.rightShift >= -9 ? 24 : 255);
    Buffer<int16_t> in(4 * srcW * ((p.kernelY - 1) * dil + 1)), weight(4 * p.kernelX * p.kernelY);
    in.fill([&] { return int16_t(rng.range(-range, range)); });
    weight.fill([&] { return int16_t(rng.range(-range, range)); });
    int32_t bias[4];
    for (int32_t& b : bias) b = rng.chance(80) ? rng.range(-50, 50) : rng.sample<int32_t>();
    Buffer<uint8_t> lr(4 * width), lo(4 * width);
    quantizedDepthwiseLine(lr.data(), in.data(), weight.data(), width, &p, bias);
    quantizedDepthwiseLine_neon(lo.data(), in.data(), weight.data(), width, &p, bias);
    const std::string what = describeCase({{"width", long(width)}, {"kx", long(p.kernelX)}, {"ky", long(p.kernelY)},
                                       {"left", p.stage.leftShift}, {"right", p.stage.rightShift}});
    line.compare(lr, lo, what);
    // The single-pixel kernel works on a part of the window, as at an image edge. Zero is allowed
    // in either direction, so an empty window is compared as well.
    const size_t fw = size_t(rng.range(0, int(p.kernelX))), fh = size_t(rng.range(0, int(p.kernelY)));
    Buffer<uint8_t> pr(4), po(4);
    quantizedDepthwisePixel(pr.data(), in.data(), weight.data(), fw, fh, &p, bias);
    quantizedDepthwisePixel_neon(po.data(), in.data(), weight.data(), fw, fh, &p, bias);
    pixel.compare(pr, po, what);
  }
  for (const Checker* c : {&widen, &line, &pixel}) expectTwinClean(*c);
}

// Hand-worked edge cases on both forms: +-2.5 rounds to +-3; the addition
// truncates -2.7 to -2; clamping bytes -1, 0, 5 gives 0, 0, 5; halving 3 and
// -3 with multiplier 2^30 gives 2 and -1 (halves up) before the offset.
TEST(Int8NeonKernels, HandWorkedEdges) {
  const float src[4] = {2.5f, -2.5f, 1000.0f, -1000.0f};
  const float unit[4] = {1.0f, 1.0f, 1.0f, 1.0f};
  int8_t q[4];
  // With scale 1 and zero point 0 the results show the rounding directly: halves go away from
  // zero, and +-1000 stop at the bounds of +-127.
  quantizeFloatToInt8_neon(src, q, 1, unit, -127, 127, 0);
  EXPECT_EQ(q[0], 3);
  EXPECT_EQ(q[1], -3);
  EXPECT_EQ(q[2], 127);
  EXPECT_EQ(q[3], -127);
  const int8_t a[4] = {-27, 10, 0, 0}, b[4] = {0, 0, 0, 0};
  const float tenth[4] = {0.1f, 0.1f, 0.1f, 0.1f};
  int8_t sum[4];
  // The first lane is -27 * 0.1 = -2.7 and the second 10 * 0.1 = 1. As a float 0.1f lies slightly
  // above a tenth, so the second product does not fall below 1 and truncate to 0.
  eltwiseInt8AddC4_neon(sum, a, b, tenth, unit, unit, 1);
  EXPECT_EQ(sum[0], -2);
  EXPECT_EQ(sum[1], 1);
  const int8_t bytes[4] = {-1, 0, 5, -128};
  int8_t relu[4];
  clampInt8AtZero_neon(relu, bytes, 4);
  EXPECT_EQ(relu[0], 0);
  EXPECT_EQ(relu[1], 0);
  EXPECT_EQ(relu[2], 5);
  EXPECT_EQ(relu[3], 0);
  // The shifts stay at the values the struct starts with; the factor of one half comes from the
  // multiplier.
  QuantizedOutputStage half;
  half.multiplier = 1 << 30;
  half.outputZeroPoint = 10;
  const int32_t acc[8] = {3, -3, 0, 0, 0, 0, 0, 0}, zeroBias[4] = {0, 0, 0, 0};
  uint8_t out[8];
  // One quad of two pixels, with strides of 8 output bytes and 32 accumulator bytes. The first
  // lane gives 1.5, rounded up to 2, plus 10 = 12; the second gives -1.5, rounded up to -1, plus
  // 10 = 9.
  tfQuantizedRequantize_neon(out, acc, zeroBias, 1, 2, 8, 32, &half);
  EXPECT_EQ(out[0], 12);
  EXPECT_EQ(out[1], 9);
}

// Which form each word and kernel takes, and (with KCHECK_BENCH set) the
// timings those choices rest on.
TEST(Int8NeonKernels, TableChoosesItsForms) {
  // The initialisation comes before the table is read, so the comparisons below see the entries
  // chosen for this processor.
  initCoreKernelTable();
  const Int8KernelTable* t = getInt8KernelTable();
  const QuantizedKernels& k = quantizedKernels();
#if defined(__aarch64__)
  // Function addresses are compared, so changing which form an entry takes means changing this
  // test with it.
  EXPECT_EQ(t->int8GemmTile, &int8GemmTile_neon);
  EXPECT_EQ(t->int8GemmTileAlt, &int8GemmTileAlt_neon);
  EXPECT_EQ(t->sparseInt8MatMulBlock1, &sparseInt8MatMulBlock1_neon);
  EXPECT_EQ(t->sparseInt8MatMulBlock4, &sparseInt8MatMulBlock4_neon);
  EXPECT_EQ(t->int8DepthwiseLine, &int8DepthwiseLine_neon);
  EXPECT_EQ(t->quantizeFloatToInt8, &quantizeFloatToInt8_neon);
  EXPECT_EQ(t->dequantizeInt8ToFloat, &dequantizeInt8ToFloat_neon);
  EXPECT_EQ(k.clampInt8AtZero, &clampInt8AtZero_neon);
  EXPECT_EQ(k.eltwiseInt8AddC4, &eltwiseInt8AddC4_neon);
  EXPECT_EQ(k.tfQuantizedGemmTile, &tfQuantizedGemmTile_neon);
  EXPECT_EQ(k.quantizedDepthwiseLine, &quantizedDepthwiseLine_neon);
#else
  if (cpuHasInt8DotProducts()) {
    EXPECT_EQ(t->int8GemmTile, &int8GemmTile_vnni);
    // Both entries take one VNNI form, which is sound as long as the two portable words give the
    // same result for the same tile and weights.
    EXPECT_EQ(t->int8GemmTileAlt, &int8GemmTile_vnni);
  } else {
    EXPECT_EQ(t->int8GemmTile, &int8GemmTile);
  }
  // The conversions take their AVX-512 forms where the processor has them,
  // else their AVX2 forms; otherwise quantisation takes its SSE2 form and
  // dequantisation its portable one (which vectorises and beats the SIMDe
  // form here). The general column kernel takes its AVX-512 form with the
  // VNNI product, else its SSE2 form.
  if (cpuHasInt8DotProducts()) {
    EXPECT_EQ(t->dequantizeInt8ToFloat, &dequantizeInt8ToFloat_avx512);
    EXPECT_EQ(t->quantizeFloatToInt8, &quantizeFloatToInt8_avx512);
  } else if (cpuHasAvx2()) {
    EXPECT_EQ(t->dequantizeInt8ToFloat, &dequantizeInt8ToFloat_avx2);
    EXPECT_EQ(t->quantizeFloatToInt8, &quantizeFloatToInt8_avx2);
  } else {
    EXPECT_EQ(t->dequantizeInt8ToFloat, &dequantizeInt8ToFloat);
    EXPECT_EQ(t->quantizeFloatToInt8, &quantizeFloatToInt8_sse2);
  }
  if (cpuHasInt8DotProducts())
    EXPECT_EQ(t->selectInt8Im2Col, &selectInt8Im2Col_avx512);
  else
    EXPECT_EQ(t->selectInt8Im2Col, &selectInt8Im2Col_sse2);
  EXPECT_EQ(t->int8DepthwiseLine, &int8DepthwiseLine);
  // Through SIMDe these forms ran faster here than the portable ones.
  EXPECT_EQ(k.clampInt8AtZero, &clampInt8AtZero_neon);
  EXPECT_EQ(k.eltwiseInt8AddC4, &eltwiseInt8AddC4_neon);
  EXPECT_EQ(k.tfQuantizedGemmTile, &tfQuantizedGemmTile_neon);
  EXPECT_EQ(k.widenUint8MinusZero, &widenUint8MinusZero_neon);
  // Requantisation and the depthwise line stay portable off aarch64, although their NEON forms do
  // run there through SIMDe and are checked above.
  EXPECT_EQ(k.tfQuantizedRequantize, &tfQuantizedRequantize);
  EXPECT_EQ(k.quantizedDepthwiseLine, &quantizedDepthwiseLine);
#endif
  // Timings on realistic cases: the 3x3 32-to-32 convolution's tile (18
  // blocks, 8 output quads), a depthwise line of 960, a 4096-byte ReLU.
  std::vector<int8_t> tile(18 * 64, 3), weight(8 * 18 * 64, -5), out(8 * 64);
  std::vector<int32_t> bias(32, 7);
  std::vector<float> scale(32, 0.01f);
  Int8PostParameters post;
  post.bias = bias.data();
  post.scale = scale.data();
  kcheck::bench("int8GemmTile 18 blocks x 8 quads",
                [&] { int8GemmTile(out.data(), tile.data(), weight.data(), 18, 64, 8, &post, 4); },
                [&] { int8GemmTile_neon(out.data(), tile.data(), weight.data(), 18, 64, 8, &post, 4); });
#if defined(__x86_64__)
  if (cpuHasInt8DotProducts())
    kcheck::bench("int8GemmTile 18 blocks x 8 quads, VNNI",
                  [&] { int8GemmTile(out.data(), tile.data(), weight.data(), 18, 64, 8, &post, 4); },
                  [&] { int8GemmTile_vnni(out.data(), tile.data(), weight.data(), 18, 64, 8, &post, 4); });
#endif
  // A 3-wide kernel over 960 output pixels reads 962 source pixels in each of three rows, four
  // bytes to a pixel.
  std::vector<int8_t> line(4 * 962 * 3, 9), lineOut(4 * 960);
  kcheck::bench("int8DepthwiseLine 3x3 width 960",
                [&] { int8DepthwiseLine(lineOut.data(), line.data(), weight.data(), &post, 960, 4, 3, 3, 4, 4 * 962); },
                [&] { int8DepthwiseLine_neon(lineOut.data(), line.data(), weight.data(), &post, 960, 4, 3, 3, 4, 4 * 962); });
  // relu is also the output of the quantising and addition timings: 1024 groups of four bytes fill
  // exactly its 4096 bytes.
  std::vector<int8_t> bytes(4096, -3), relu(4096);
  kcheck::bench("clampInt8AtZero 4096", [&] { clampInt8AtZero(relu.data(), bytes.data(), 4096); },
                [&] { clampInt8AtZero_neon(relu.data(), bytes.data(), 4096); });
  // The quantising timings read this array and the dequantising ones write over it, so the former
  // come first and still see 1.7, which scales to 5.1.
  std::vector<float> floats(4096, 1.7f);
  const float s4[4] = {3.0f, 3.0f, 3.0f, 3.0f};
  kcheck::bench("quantizeFloatToInt8 1024 groups",
                [&] { quantizeFloatToInt8(floats.data(), relu.data(), 1024, s4, -127, 127, 0); },
                [&] { quantizeFloatToInt8_neon(floats.data(), relu.data(), 1024, s4, -127, 127, 0); });
#if defined(__x86_64__)
  kcheck::bench("quantizeFloatToInt8 1024 groups, SSE2",
                [&] { quantizeFloatToInt8(floats.data(), relu.data(), 1024, s4, -127, 127, 0); },
                [&] { quantizeFloatToInt8_sse2(floats.data(), relu.data(), 1024, s4, -127, 127, 0); });
  if (cpuHasInt8DotProducts()) {
    kcheck::bench("quantizeFloatToInt8 1024 groups, AVX-512",
                  [&] { quantizeFloatToInt8(floats.data(), relu.data(), 1024, s4, -127, 127, 0); },
                  [&] { quantizeFloatToInt8_avx512(floats.data(), relu.data(), 1024, s4, -127, 127, 0); });
    kcheck::bench("dequantizeInt8ToFloat 1024 groups, AVX-512",
                  [&] { dequantizeInt8ToFloat(floats.data(), bytes.data(), s4, 1024, 0); },
                  [&] { dequantizeInt8ToFloat_avx512(floats.data(), bytes.data(), s4, 1024, 0); });
  }
#endif
  kcheck::bench("dequantizeInt8ToFloat 1024 groups",
                [&] { dequantizeInt8ToFloat(floats.data(), bytes.data(), s4, 1024, 0); },
                [&] { dequantizeInt8ToFloat_neon(floats.data(), bytes.data(), s4, 1024, 0); });
  kcheck::bench("eltwiseInt8AddC4 1024 groups",
                [&] { eltwiseInt8AddC4(relu.data(), bytes.data(), bytes.data(), s4, s4, s4, 1024); },
                [&] { eltwiseInt8AddC4_neon(relu.data(), bytes.data(), bytes.data(), s4, s4, s4, 1024); });
  // The depth of 288 is nine taps of 32 input channels, and one tile holds 16 pixels of it.
  std::vector<int8_t> sparseTile(16 * 288, 2);
  std::vector<int8_t> dense(32 * 288);
  // Values fall on multiples of 3, and those that are also multiples of 7 are zero, so about two
  // weights in seven are non-zero.
  for (size_t i = 0; i < dense.size(); ++i) dense[i] = i % 3 == 0 ? int8_t(i % 7) : 0;
  size_t values = 0, entries = 0;
  countSparseInt8Blocks(&values, &entries, dense.data(), 4, 32, 9, 32);
  std::vector<int8_t> stored(values + 1);
  // 32 channels in blocks of four make eight counts, with one spare as in the random test.
  std::vector<uint32_t> counts(9);
  std::vector<int32_t> deltas(entries + 1);
  packSparseInt8Weights(stored.data(), counts.data(), deltas.data(), 4, dense.data(), 32, 9, 32, 16);
  SparseInt8MatMulParameter sp;
  sp.count = 16;
  sp.tileBytes = 16 * 288;
  sp.depth = 288;
  sp.outputChannels = 32;
  sp.cStride = 64;
  std::vector<int8_t> sparseOut(8 * 64);
  kcheck::bench("sparseInt8MatMulBlock4 32 x 288",
                [&] { sparseInt8MatMulBlock4(sparseOut.data(), sparseTile.data(), stored.data(), &sp, &post, counts.data(), deltas.data()); },
                [&] { sparseInt8MatMulBlock4_neon(sparseOut.data(), sparseTile.data(), stored.data(), &sp, &post, counts.data(), deltas.data()); });
  std::vector<uint8_t> u8(4 * 4 * 64, 200);
  std::vector<int32_t> pixelSums(4), acc32(16 * 8);
  kcheck::bench("tfQuantizedPrepareSource 8 steps x 4 pixels",
                [&] { tfQuantizedPrepareSource(pixelSums.data(), tile.data(), u8.data(), 16, 8, 4, 3); },
                [&] { tfQuantizedPrepareSource_neon(pixelSums.data(), tile.data(), u8.data(), 16, 8, 4, 3); });
  // Works on what the previous timing left in tile and pixelSums, and fills acc32 with 8 quads of
  // 16 sums, which the requantising timing then reads.
  kcheck::bench("tfQuantizedGemmTile 8 steps x 8 quads",
                [&] { tfQuantizedGemmTile(acc32.data(), tile.data(), weight.data(), pixelSums.data(), 8, 64, 8); },
                [&] { tfQuantizedGemmTile_neon(acc32.data(), tile.data(), weight.data(), pixelSums.data(), 8, 64, 8); });
  // A factor of one half and a right shift of 3 divide the sums by 16. The same stage is used for
  // the depthwise timings.
  QuantizedOutputStage stage;
  stage.multiplier = 1 << 30;
  stage.rightShift = -3;
  kcheck::bench("tfQuantizedRequantize 8 quads x 4 pixels",
                [&] { tfQuantizedRequantize(u8.data(), acc32.data(), bias.data(), 8, 4, 16, 64, &stage); },
                [&] { tfQuantizedRequantize_neon(u8.data(), acc32.data(), bias.data(), 8, 4, 16, 64, &stage); });
  // Three rows of 962 pixels, four int16 values each, and the 36 weights of a 3x3 kernel on four
  // channels.
  std::vector<int16_t> wide(4 * 962 * 3, 11), w16(36, 3);
  kcheck::bench("widenUint8MinusZero 240 pixels x 4 rows",
                [&] { widenUint8MinusZero(wide.data(), u8.data(), 128, 240, 1, 0, 0); },
                [&] { widenUint8MinusZero_neon(wide.data(), u8.data(), 128, 240, 1, 0, 0); });
  QuantizedDepthwiseParams dp;
  dp.kernelX = dp.kernelY = 3;
  dp.weightRowStep = 12;
  dp.dilateXStep = 4;
  // One full source row in int16 elements, as the rows of wide follow each other without a gap.
  dp.dilateYStep = 4 * 962;
  dp.sourcePixelStep = 4;
  dp.stage = stage;
  std::vector<uint8_t> dwOut(4 * 960);
  kcheck::bench("quantizedDepthwiseLine 3x3 width 960",
                [&] { quantizedDepthwiseLine(dwOut.data(), wide.data(), w16.data(), 960, &dp, bias.data()); },
                [&] { quantizedDepthwiseLine_neon(dwOut.data(), wide.data(), w16.data(), 960, &dp, bias.data()); });
  kcheck::bench("quantizedDepthwisePixel 3x3",
                [&] { quantizedDepthwisePixel(dwOut.data(), wide.data(), w16.data(), 3, 3, &dp, bias.data()); },
                [&] { quantizedDepthwisePixel_neon(dwOut.data(), wide.data(), w16.data(), 3, 3, &dp, bias.data()); });
}

}  // namespace
}  // namespace hnq
