// Google Benchmark of the hot kernel words, each on one realistic case, in
// its portable form and its Advanced SIMD twin (through SIMDe off aarch64;
// the tile product's AVX2 form too where the processor has it):
// the 3x3 32-to-32 convolution's tile product (depth 288), a 3x3 depthwise
// row, the image samplers, the Winograd transforms of unit 6, pooling, grid
// sampling, the strided deconvolution's block transform and the bias-and-
// clamp pass. Built on request (the `benchmarks` target), run by hand
// (build/<dir>/bin/hnq_kernels_bench), never as a test.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "hnq_kernels/core_kernel_table.h"
#include "hnq_kernels/core_kernels_neon.h"
#include "hnq_kernels/core_kernels_x86.h"
#include "hnq_kernels/image_kernels.h"
#include "hnq_kernels/pool_kernels.h"

namespace hnq {
namespace {

// One registered benchmark per kernel form: "<case>/portable" and
// "<case>/neon". The buffers live as long as the process.
void pair(const std::string& name, std::function<void()> portable, std::function<void()> neon) {
  for (auto& form : {std::make_pair(std::string("portable"), portable), std::make_pair(std::string("neon"), neon)}) {
    // Each lambda holds its own copy of the call, because the benchmarks run after this function
    // has returned. Both forms go through std::function, so they carry the same call overhead.
    std::function<void()> call = form.second;
    benchmark::RegisterBenchmark((name + "/" + form.first).c_str(), [call](benchmark::State& state) {
      for (auto _ : state) {
        call();
        // Makes the compiler assume the output memory is read, so the kernel's stores cannot be
        // optimised away.
        benchmark::ClobberMemory();
      }
    });
  }
}

template <class T>
T* keep(std::vector<T> v) {
  // The vector moves to the heap and is not deleted, so the pointer is still valid when the timed
  // lambdas use it after registerAll has returned.
  return (new std::vector<T>(std::move(v)))->data();
}

void registerAll() {
  const float* post = keep(std::vector<float>{1.0f, 1.0f, 0.0f, 6.0f});
  {
    // The depth 288 is 3 x 3 x 32, kernel points times input channels. The tile is 12 wide, so A
    // holds 288 x 12 floats, B 288 x 32 and C 12 x 32 = 384.
    float* A = keep(std::vector<float>(288 * 12, 0.5f));
    float* B = keep(std::vector<float>(288 * 32, 0.25f));
    float* C = keep(std::vector<float>(12 * 32));
    float* bias = keep(std::vector<float>(32, 1.0f));
    const size_t* parameter = keep(std::vector<size_t>{48, 288, 32, 48 * 4, 0, 0});
    pair("multiplyPackedTile h=32 l=288", [=] { multiplyPackedTile(C, A, B, parameter, post, bias); },
         [=] { multiplyPackedTile_neon(C, A, B, parameter, post, bias); });
#if defined(__x86_64__)
    if (cpuHasAvx2()) {
      // The x86 form the table takes where the processor has AVX2; the
      // 1x1 64-to-64 convolution's depth as well.
      benchmark::RegisterBenchmark("multiplyPackedTile h=32 l=288/avx2", [=](benchmark::State& state) {
        for (auto _ : state) {
          multiplyPackedTile_avx2(C, A, B, parameter, post, bias);
          benchmark::ClobberMemory();
        }
      });
      // Depth 64 is 1 x 1 x 64. A and B are reused: sized for depth 288, they hold more than the
      // 64 x 12 and 64 x 32 floats needed here.
      const size_t* shallow = keep(std::vector<size_t>{48, 64, 32, 48 * 4, 0, 0});
      pair("multiplyPackedTile h=32 l=64", [=] { multiplyPackedTile(C, A, B, shallow, post, bias); },
           [=] { multiplyPackedTile_neon(C, A, B, shallow, post, bias); });
      benchmark::RegisterBenchmark("multiplyPackedTile h=32 l=64/avx2", [=](benchmark::State& state) {
        for (auto _ : state) {
          multiplyPackedTile_avx2(C, A, B, shallow, post, bias);
          benchmark::ClobberMemory();
        }
      });
    }
#endif
  }
  {
    // A row of 960 outputs under a kernel 3 wide takes 960 + 3 - 1 = 962 source points. At 4
    // floats a point, the 3 source rows lie 4 x 962 = 3848 floats apart.
    float* src = keep(std::vector<float>(4 * 962 * 3, 0.5f));
    float* w = keep(std::vector<float>(36, 0.1f));
    float* dst = keep(std::vector<float>(4 * 960));
    pair("depthwiseOutputRow 3x3 width=960",
         [=] { depthwiseOutputRow(dst, src, w, 960, 4, 3, 3, 4, 4 * 962, 1, 0, 0); },
         [=] { depthwiseOutputRow_neon(dst, src, w, 960, 4, 3, 3, 4, 4 * 962, 1, 0, 0); });
  }
  {
    // Sized for the 4-byte samplers; the 1-byte ones need only the first 256 x 256 bytes. The
    // stride below follows the pixel size: 256 or 1024 bytes a row.
    uint8_t* image = keep(std::vector<uint8_t>(4 * 256 * 256, 7));
    uint8_t* line = keep(std::vector<uint8_t>(4 * 512));
    const float* walk = keep(std::vector<float>{0.3f, 17.6f, 0.49f, 0.01f});
    using Sampler = decltype(&sampleNearestC1);
    const struct {
      const char* name;
      Sampler portable, neon;
      int bpp;
    } samplers[] = {{"sampleNearestC1", sampleNearestC1, sampleNearestC1_neon, 1},
                    {"sampleNearestC4", sampleNearestC4, sampleNearestC4_neon, 4},
                    {"sampleBilinearC1", sampleBilinearC1, sampleBilinearC1_neon, 1},
                    {"sampleBilinearC4", sampleBilinearC4, sampleBilinearC4_neon, 4}};
    for (const auto& s : samplers) {
      // The lambdas keep copies of the function pointers, as the table is gone by the time they
      // run.
      const Sampler p = s.portable, n = s.neon;
      const int stride = 256 * s.bpp;
      pair(std::string(s.name) + " 512", [=] { p(image, line, walk, 512, 255, 255, stride); },
           [=] { n(image, line, walk, 512, 255, 255, stride); });
    }
  }
  {
    int32_t* words = keep(std::vector<int32_t>(64 * 300));
    int32_t* wordsT = keep(std::vector<int32_t>(64 * 300));
    const int32_t* dims = keep(std::vector<int32_t>{64, 300, 300, 64});
    pair("transposeWords 64x300", [=] { transposeWordsPortable(wordsT, words, dims); },
         [=] { transposeWords_neon(wordsT, words, dims); });
  }
  {
    // The Winograd transforms of the 3x3 convolution's unit 6 (alpha 8).
    float* tileIn = keep(std::vector<float>(4 * 64, 0.5f));
    // Alpha 8 gives 8 x 8 = 64 points of 4 floats, so a point step is 4 and a row step 8 x 4 = 32.
    float* tileOut = keep(std::vector<float>(4 * 64));
    // The transforms are looked up once here, which keeps the selection out of the timed loop.
    auto tileRef = selectWinogradTileSourceTransform(8, 8);
    auto tileOpt = selectWinogradTileSourceTransform_neon(8, 8);
    pair("tileSourceTransform alpha 8", [=] { tileRef(tileIn, tileOut, 32, 4, 4, 32); },
         [=] { tileOpt(tileIn, tileOut, 32, 4, 4, 32); });
    // The tables are indexed by column count, so nine entries are needed to reach index 8. The
    // choose calls must fill them before a benchmark calls destRef[8] or destOpt[8].
    WinogradDestKernel* destRef = keep(std::vector<WinogradDestKernel>(9));
    WinogradDestKernel* destOpt = keep(std::vector<WinogradDestKernel>(9));
    chooseWinoDestUnrollTransform(destRef, 9, 8, 6);
    chooseWinoDestUnrollTransform_neon(destOpt, 9, 8, 6);
    pair("unrolledDestTransform alpha 8 unit 6, 8 columns", [=] { destRef[8](tileIn, tileOut, 4, 4, 32, 32); },
         [=] { destOpt[8](tileIn, tileOut, 4, 4, 32, 32); });
    float* packIn = keep(std::vector<float>(48 * 8, 0.5f));
    float* packOut = keep(std::vector<float>(48 * 8));
    auto packRef = selectWinogradSourceTransform(8, 8, 12, 1, 4);
    auto packOpt = selectWinogradSourceTransform_neon(8, 8, 12, 1, 4);
    pair("packedSourceTransform alpha 8", [=] { packRef(packIn, packOut, 48); }, [=] { packOpt(packIn, packOut, 48); });
  }
  {
    // (64 + 2 x 1 - 3) / 2 rounds down to 31, and 1 more gives the 32 outputs a side. The first
    // window starts at -1 and overlaps the padding; the last covers 61 to 63 and stays inside.
    PoolWindow pw;
    pw.inW = pw.inH = 64;
    pw.outW = pw.outH = 32;
    pw.kernelX = pw.kernelY = 3;
    pw.strideX = pw.strideY = 2;
    pw.padX = pw.padY = 1;
    float* poolIn = keep(std::vector<float>(4 * 64 * 64, 0.5f));
    float* poolOut = keep(std::vector<float>(4 * 32 * 32));
    pair("avgPoolC4 64x64 3x3/2", [=] { avgPoolC4(poolIn, poolOut, pw); }, [=] { avgPoolC4_neon(poolIn, poolOut, pw); });
    pair("maxPoolC4 64x64 3x3/2", [=] { maxPoolC4(poolIn, poolOut, pw); }, [=] { maxPoolC4_neon(poolIn, poolOut, pw); });
    float* gridIn = keep(std::vector<float>(2 * 32 * 32, 0.25f));
    float* coords = keep(std::vector<float>(2 * 32 * 32));
    float* sampled = keep(std::vector<float>(4 * 32 * 32 * 2));
    pair("gridSampleCoordinates 32x32", [=] { gridSampleCoordinates(coords, gridIn, 64, 64, 32, 32, 64, false); },
         [=] { gridSampleCoordinates_neon(coords, gridIn, 64, 64, 32, 32, 64, false); });
    // Run once during registration so that coords is filled even when a filter selects only the
    // interpolation benchmark, which would otherwise read the buffer's initial zeros.
    gridSampleCoordinates(coords, gridIn, 64, 64, 32, 32, 64, false);
    pair("gridSampleInterpolate 1024 bilinear",
         [=] { gridSampleInterpolate(sampled, poolIn, coords, 64, 64, 1024, 1, 0, 0, false, true); },
         [=] { gridSampleInterpolate_neon(sampled, poolIn, coords, 64, 64, 1024, 1, 0, 0, false, true); });
  }
  {
    // The strided deconvolution's source transform of one 6-point block:
    // 3 x 3 planes of 12 positions x 32 channels.
    float* planes = keep(std::vector<float>(9 * 12 * 32, 0.5f));
    // The left transform turns 3 rows of planes into 6 and keeps the 3 columns, so the output
    // takes 6 x 3 planes of 12 x 32 = 384 floats, or 96 vectors of 4 each.
    float* half = keep(std::vector<float>(6 * 3 * 12 * 32));
    float* ay = keep(std::vector<float>(3 * 6, 0.5f));
    pair("blockTransformLeft 6x3 of 3, 96 vectors", [=] { blockTransformLeftPortable(planes, ay, half, 3, 6, 3, 96); },
         [=] { blockTransformLeft_neon(planes, ay, half, 3, 6, 3, 96); });
    float* plane = keep(std::vector<float>(4 * 4096, 0.5f));
    float* out = keep(std::vector<float>(4 * 4096));
    // One bias per lane of the 4-float vectors, shared by all 4096 of them.
    float* b4 = keep(std::vector<float>(4, 1.0f));
    pair("addBiasAndClamp 4096", [=] { addBiasAndClamp(out, plane, b4, 4096, 0, 0, 1, post); },
         [=] { addBiasAndClamp_neon(out, plane, b4, 4096, 0, 0, 1, post); });
  }
}

}  // namespace
}  // namespace hnq

int main(int argc, char** argv) {
  hnq::registerAll();
  // Initialize takes its own flags out of argv; whatever is left is unknown and ends the program
  // with 1 before any timing. Registration has to come before RunSpecifiedBenchmarks, which runs
  // only what is registered by then.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
