// Time per call of the portable transform and intra kernels on typical block
// sizes (Google Benchmark; run by hand, never as a test).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "intra_kernels.h"
#include "intra_tables.h"
#include "itx_kernels.h"
#include "itx_tables.h"

namespace {

int log2i(int v) { return 31 - __builtin_clz(static_cast<unsigned>(v)); }

std::vector<int16_t> coefficients(int n, int bits) {
    std::vector<int16_t> c(n);
    uint32_t s = 12345;
    for (int16_t& v : c) {
        s = s * 1103515245u + 12345u;
        v = static_cast<int16_t>(static_cast<int>((s >> 16) % (2u << bits)) - (1 << bits));
    }
    return c;
}

// Both passes of a full W x H transform (trType for both directions).
void BM_InvTransform2D(benchmark::State& state) {
    const int W = static_cast<int>(state.range(0)), H = W, tr = static_cast<int>(state.range(1));
    VVCD_IQT_Kernels k;
    VVCD_IQT_InitKernels(&k, 10);
    const int nz = tr == 0 ? (W < 32 ? W : 32) : (W < 16 ? W : 16);
    std::vector<int16_t> coeff = coefficients(W * H, 9), tmp(W * H), res(W * H);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            if (x >= nz || y >= nz) coeff[y * W + x] = 0;
    const int16_t* m = VVCD_IQT_TransformMatrix[tr][log2i(W) - 1];
    for (auto _ : state) {
        VVCD_IQT_FirstPass(k, tr, log2i(H))(coeff.data(), tmp.data(), 7, W, nz, nz, m);
        VVCD_IQT_SecondPass(k, tr, log2i(W))(tmp.data(), res.data(), 10, H, H, nz, m);
        benchmark::DoNotOptimize(res.data());
    }
}
BENCHMARK(BM_InvTransform2D)->Args({4, 0})->Args({8, 0})->Args({16, 0})->Args({32, 0})
    ->Args({64, 0})->Args({4, 1})->Args({16, 1})->Args({32, 2});

template <class Pixel>
void BM_ReconAdd(benchmark::State& state) {
    const int W = static_cast<int>(state.range(0));
    const int bd = sizeof(Pixel) == 1 ? 8 : 10;
    VVCD_IQT_Kernels k;
    VVCD_IQT_InitKernels(&k, bd);
    std::vector<int16_t> res = coefficients(W * W, bd);
    std::vector<Pixel> dst(W * W, static_cast<Pixel>(100));
    for (auto _ : state) {
        k.reconAdd[log2i(W) - 2](res.data(), dst.data(), W, W, W, bd);
        benchmark::DoNotOptimize(dst.data());
    }
}
BENCHMARK_TEMPLATE(BM_ReconAdd, uint8_t)->Arg(8)->Arg(32);
BENCHMARK_TEMPLATE(BM_ReconAdd, uint16_t)->Arg(8)->Arg(32);

void BM_InvLfnst48(benchmark::State& state) {
    VVCD_IQT_Kernels k;
    VVCD_IQT_InitKernels(&k, 10);
    std::vector<int16_t> in = coefficients(16, 10), out(48);
    for (auto _ : state) {
        k.invLfnst(in.data(), out.data(), 48, 16, VVCD_IQT_LfnstMatrix48[1][0]);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_InvLfnst48);

enum IntraKind { kPlanar, kDc, kPdpc, kAngular, kAngularChroma };

template <class Pixel>
void BM_Intra(benchmark::State& state) {
    const int W = static_cast<int>(state.range(0)), H = W;
    const IntraKind kind = static_cast<IntraKind>(state.range(1));
    const int bd = sizeof(Pixel) == 1 ? 8 : 10;
    VVCD_INTRA_Kernels k;
    VVCD_INTRA_InitKernels(&k, bd);
    std::vector<Pixel> refs(4 * 140), dst(W * H);
    for (size_t i = 0; i < refs.size(); ++i) refs[i] = static_cast<Pixel>((i * 37) & 255);
    const VVCD_INTRA_BlockSize size{static_cast<uint16_t>(W), static_cast<uint16_t>(H)};
    const VVCD_INTRA_RefExtent ext{static_cast<int16_t>(W), static_cast<int16_t>(H)};
    for (auto _ : state) {
        switch (kind) {
        case kPlanar: k.planar(dst.data(), W, refs.data(), size, ext, 0, bd); break;
        case kDc: k.dc(dst.data(), W, refs.data(), size, ext, 0, bd); break;
        case kPdpc: k.pdpc(dst.data(), W, refs.data(), size, ext, 0, bd); break;
        case kAngular:
            k.angularLuma(dst.data(), W, refs.data() + 140, W, H, 13, 13, VVCD_INTRA_FilterC, bd);
            break;
        case kAngularChroma:
            k.angularChroma(dst.data(), W, refs.data() + 140, W, H, 13, 13, bd);
            break;
        }
        benchmark::DoNotOptimize(dst.data());
    }
}
BENCHMARK_TEMPLATE(BM_Intra, uint8_t)->ArgsProduct({{8, 32}, {kPlanar, kDc, kPdpc, kAngular, kAngularChroma}});
BENCHMARK_TEMPLATE(BM_Intra, uint16_t)->ArgsProduct({{8, 32}, {kPlanar, kDc, kPdpc, kAngular, kAngularChroma}});

template <class Pixel>
void BM_MipCclm(benchmark::State& state) {
    const int which = static_cast<int>(state.range(0));
    const int bd = sizeof(Pixel) == 1 ? 8 : 10;
    VVCD_INTRA_Kernels k;
    VVCD_INTRA_InitKernels(&k, bd);
    std::vector<Pixel> luma(66 * 66, static_cast<Pixel>(90)), dst(64 * 64), top(64);
    int16_t input[8] = {0, 3, -5, 7, 1, -2, 4, 9};
    for (auto _ : state) {
        if (which == 0)
            k.mipMatrix[2](input, VVCD_INTRA_MipWeight2[3], dst.data(), -500, 80, 0, 2, bd);
        else if (which == 1)
            k.mipUpsample[6](dst.data(), top.data(), 8, 64, 64 * 8, 64, 1, 8, dst.data(), bd);
        else
            k.cclmDownsample[0](luma.data() + 67, 66, dst.data(), 32, 32, 32, 1, 1, 0, bd);
        benchmark::DoNotOptimize(dst.data());
    }
}
BENCHMARK_TEMPLATE(BM_MipCclm, uint8_t)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK_TEMPLATE(BM_MipCclm, uint16_t)->Arg(0)->Arg(1)->Arg(2);

}  // namespace

BENCHMARK_MAIN();
