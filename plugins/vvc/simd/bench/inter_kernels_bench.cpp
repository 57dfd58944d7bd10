// Time per call of the inter fetch, combining and blending slots (Google
// Benchmark; run by hand, pinned to one core, never as a test): for each
// slot the plain C loop (no vectorisation), the portable kernel and the NEON
// form (through SIMDe on x86). The NEON fills take a slot on x86 only where
// this benchmark shows the SIMDe form faster than the portable kernel.
// Arguments: variant (0 plain C, 1 portable, 2 NEON), bit depth, width.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "inter_kernels.h"
#include "inter_plain_loops.h"
#include "inter_tables.h"

namespace {

// Rounds down to a whole exponent: 16 gives 31 - 27 = 4. v must be above zero, as __builtin_clz(0)
// is undefined.
int log2i(int v) { return 31 - __builtin_clz(static_cast<unsigned>(v)); }

struct Setup {
    VVCD_INTER_Kernels k{};
    bool ok = true;
    Setup(int variant, int bd) {
        // Variant 0 also gets the portable table, though its runs call the plain loops instead. ok
        // turns false when a fill reports failure.
        ok = variant == 2 ? VVCD_INTER_InitKernelsNeon(&k, bd) : VVCD_INTER_InitKernelsPortable(&k, bd);
    }
};

std::vector<int16_t> mids(size_t n, uint32_t seed) {
    std::vector<int16_t> v(n);
    for (int16_t& t : v) {
        seed = seed * 1103515245u + 12345u;
        // The remainder, 0 to 15999, shifted down gives -8192 to 7807. The seed is a parameter, so
        // the variants all get the same values.
        t = static_cast<int16_t>(static_cast<int>((seed >> 16) % 16000u) - 8192);
    }
    return v;
}
template <class Pixel>
std::vector<Pixel> pixels(size_t n, int bd, uint32_t seed) {
    std::vector<Pixel> v(n);
    for (Pixel& p : v) {
        seed = seed * 1103515245u + 12345u;
        p = static_cast<Pixel>((seed >> 16) & ((1u << bd) - 1));
    }
    return v;
}

// A macro because it declares locals in the caller and can return from it. It expects a parameter
// called state, sets h equal to w, and leaves out the last semicolon for the caller to write. The
// argument order must match sizes().
#define BENCH_PREAMBLE                                                          \
    const int variant = static_cast<int>(state.range(0));                       \
    const int bd = static_cast<int>(state.range(1));                            \
    const int w = static_cast<int>(state.range(2)), h = w;                      \
    Setup s(variant, bd);                                                       \
    if (!s.ok) {                                                                \
        state.SkipWithError("NEON forms cannot run here");                      \
        return;                                                                 \
    }                                                                           \
    const std::vector<int16_t> a = mids(static_cast<size_t>(w) * h, 1), b = mids(static_cast<size_t>(w) * h, 2)

template <class Pixel>
void run_bi(benchmark::State& state, int kind) {
    BENCH_PREAMBLE;
    std::vector<Pixel> d(static_cast<size_t>(w) * h);
    for (auto _ : state) {
        if (variant == 0) {
            if (kind == 0) plain_bi_average<Pixel>(a.data(), b.data(), d.data(), w, h, w, bd);
            if (kind == 1) plain_bi_weighted<Pixel>(a.data(), b.data(), d.data(), w, h, w, 5, bd);
            if (kind == 2) plain_weighted_uni<Pixel>(a.data(), d.data(), w, w, h, 37, 3, 14 - bd + 5, bd);
            if (kind == 3) plain_weighted_bi<Pixel>(a.data(), b.data(), d.data(), w, w, h, 37, 5, 29, 14 - bd + 6, bd);
        } else {
            // Width 4 uses index 1 and width 128 index 6, so entry 0 corresponds to width 2.
            if (kind == 0) s.k.biPredAverage[log2i(w) - 1](a.data(), b.data(), d.data(), w, h, w, bd);
            if (kind == 1) s.k.biPredWeighted[log2i(w) - 1](a.data(), b.data(), d.data(), w, h, w, 5, bd);
            // Unlike the plain loop, the slot takes the rounding term as well as the shift. At 8
            // bits the shift is 14 - 8 + 5 = 11 and the term 1 << 10 = 1024, half of one output
            // step; the bi form has 12 and 1 << 11.
            if (kind == 2)
                s.k.weightedUni[5](a.data(), d.data(), w, w, h, 37, 3, 14 - bd + 5, 1 << (13 - bd + 5), bd);
            if (kind == 3)
                s.k.weightedBi[5](a.data(), b.data(), d.data(), w, w, h, 37, 5, 29, 14 - bd + 6, 1 << (14 - bd + 5), bd);
        }
        benchmark::DoNotOptimize(d.data());
        benchmark::ClobberMemory();
    }
}
// The wrappers choose the pixel type from the same argument that run_bi() reads as the bit depth,
// so the two agree.
void BM_BiPredAverage(benchmark::State& st) { st.range(1) == 8 ? run_bi<uint8_t>(st, 0) : run_bi<uint16_t>(st, 0); }
void BM_BiPredWeighted(benchmark::State& st) { st.range(1) == 8 ? run_bi<uint8_t>(st, 1) : run_bi<uint16_t>(st, 1); }
void BM_WeightedUni(benchmark::State& st) { st.range(1) == 8 ? run_bi<uint8_t>(st, 2) : run_bi<uint16_t>(st, 2); }
void BM_WeightedBi(benchmark::State& st) { st.range(1) == 8 ? run_bi<uint8_t>(st, 3) : run_bi<uint16_t>(st, 3); }

template <class Pixel>
void run_blend(benchmark::State& state, int kind) {
    BENCH_PREAMBLE;
    const std::vector<Pixel> intra = pixels<Pixel>(static_cast<size_t>(w) * h, bd, 3);
    // The CIIP calls take one source besides d, so d needs real sample values at the start.
    std::vector<Pixel> d = pixels<Pixel>(static_cast<size_t>(w) * h, bd, 4);
    std::vector<uint8_t> mask(112 * 112);
    // Mask values 0 to 8 in a repeating pattern: 0, 7, 5, 3, 1, 8 and so on.
    for (size_t i = 0; i < mask.size(); ++i) mask[i] = static_cast<uint8_t>((i * 7) % 9);
    // kind 1 to 4: mask steps +1, -1 (luma), +2, -2 (chroma), slots 158 to 161.
    static const int kStep[5] = {0, 1, -1, 2, -2};
    const int step = kStep[kind], slot = kind > 0 ? kind - 1 : 0;
    const uint8_t* start = mask.data() + (step > 0 ? 0 : 111);
    // Added after each row of w steps to reach the next mask row, or the one after next for steps
    // of 2. With w = 16, step 1 gives 96, so 16 + 96 = 112; step -1 gives 128, so 111 - 16 + 128 =
    // 223, the end of row 1; step 2 gives 192, so 32 + 192 = 224.
    const int adjust = (step == 1 || step == -1 ? 112 : 224) - w * step;
    for (auto _ : state) {
        if (variant == 0) {
            if (kind == 0) plain_ciip<Pixel>(intra.data(), w, d.data(), w, h, w, 2);
            else plain_gpm<Pixel>(a.data(), b.data(), w, h, d.data(), w, start, step, adjust, bd);
        } else {
            if (kind == 0) s.k.ciipBlend[log2i(w) - 2](intra.data(), w, d.data(), w, h, w, 2, 2, bd);
            else s.k.gpmBlend[slot](a.data(), b.data(), w, h, d.data(), w, start, step, adjust, bd);
        }
        benchmark::DoNotOptimize(d.data());
        benchmark::ClobberMemory();
    }
}
void BM_CiipBlend(benchmark::State& st) { st.range(1) == 8 ? run_blend<uint8_t>(st, 0) : run_blend<uint16_t>(st, 0); }
void BM_GpmBlendStep1(benchmark::State& st) { st.range(1) == 8 ? run_blend<uint8_t>(st, 1) : run_blend<uint16_t>(st, 1); }
void BM_GpmBlendStepMinus1(benchmark::State& st) { st.range(1) == 8 ? run_blend<uint8_t>(st, 2) : run_blend<uint16_t>(st, 2); }
void BM_GpmBlendStep2(benchmark::State& st) { st.range(1) == 8 ? run_blend<uint8_t>(st, 3) : run_blend<uint16_t>(st, 3); }
void BM_GpmBlendStepMinus2(benchmark::State& st) { st.range(1) == 8 ? run_blend<uint8_t>(st, 4) : run_blend<uint16_t>(st, 4); }

template <class Pixel>
void run_fetch(benchmark::State& state, int kind) {
    BENCH_PREAMBLE;
    const int ss = 136;
    const std::vector<Pixel> src = pixels<Pixel>(static_cast<size_t>(ss) * (h + 16), bd, 5);
    // The fixed stride of 136 holds the widest block, 128, from column 4 on. Starting at row 4,
    // column 4 leaves samples above and to the left for filter taps.
    const Pixel* s0 = src.data() + 4 * ss + 4;
    std::vector<int16_t> t(static_cast<size_t>(w + 8) * (h + 16));
    // Has room for the padded block too: 23 x 23 with 2 samples around is 27 wide and fits stride
    // 28, and starting at 2 * 28 + 2 leaves space for the top and left border.
    std::vector<Pixel> d(static_cast<size_t>(w + 40) * (h + 40));
    const VVCD_INTER_FilterBlock& F = VVCD_INTER_Filters;
    for (auto _ : state) {
        if (variant == 0) {
            if (kind == 0) plain_convert<Pixel>(s0, ss, t.data(), w, w, h, bd);
            if (kind == 1) plain_twin_hor<Pixel>(s0, s0 + 37, ss, t.data(), 11, F.affine[5], F.affine[11], bd);
            if (kind == 2) plain_ref_pad<Pixel>(s0, ss, d.data() + 2 * 28 + 2, 28, 23, 23, 2);
            if (kind == 3) plain_convert<Pixel>(s0, ss, t.data(), 16, 16, 1, bd);
            if (kind == 4)
                for (int y = 0; y < h; ++y)
                    for (int x = 0; x < w; ++x) d[static_cast<size_t>(y) * w + x] = s0[static_cast<ptrdiff_t>(y) * ss + x];
        } else {
            // The same copyBlock slots serve kinds 0 and 4. Here the intermediate output t is
            // given and the sample output is null; kind 4 passes them the other way round and sets
            // the argument before bd to 1.
            if (kind == 0) s.k.copyBlock[log2i(w) - 1](s0, ss, t.data(), w, nullptr, 0, w, h, nullptr, 1, 0, bd);
            if (kind == 1)
                s.k.subblockTwin[2](s0, ss, s0 + 37, ss, t.data(), 8, nullptr, 0, 8, 11, F.affine[5], F.affine[11], 1, 0, bd);
            if (kind == 2) s.k.dmvrRefPad[1](s0, ss, d.data() + 2 * 28 + 2, 28, 23, 23);
            // The shift brings samples to 14 bits: 6 at 8 bits, 4 at 10.
            if (kind == 3) s.k.toIntermediate[0](s0, t.data(), 16, static_cast<unsigned>(14 - bd), bd);
            if (kind == 4) s.k.copyBlock[log2i(w) - 1](s0, ss, nullptr, 0, d.data(), w, w, h, nullptr, 1, 1, bd);
        }
        benchmark::DoNotOptimize(t.data());
        benchmark::DoNotOptimize(d.data());
        benchmark::ClobberMemory();
    }
}
void BM_CopyBlockConvert(benchmark::State& st) { st.range(1) == 8 ? run_fetch<uint8_t>(st, 0) : run_fetch<uint16_t>(st, 0); }
void BM_SubblockPairFirstPass(benchmark::State& st) { st.range(1) == 8 ? run_fetch<uint8_t>(st, 1) : run_fetch<uint16_t>(st, 1); }
void BM_DmvrRefPadLuma16(benchmark::State& st) { st.range(1) == 8 ? run_fetch<uint8_t>(st, 2) : run_fetch<uint16_t>(st, 2); }
void BM_ToIntermediate16(benchmark::State& st) { st.range(1) == 8 ? run_fetch<uint8_t>(st, 3) : run_fetch<uint16_t>(st, 3); }
// Whole-sample uni-prediction: rows copied straight into the picture.
void BM_CopyBlockSamples(benchmark::State& st) { st.range(1) == 8 ? run_fetch<uint8_t>(st, 4) : run_fetch<uint16_t>(st, 4); }

// Pushes variant, depth and width in the order the preamble reads them. Six widths at two depths
// in three variants make 36 runs; tenBit = false leaves out the 10-bit half.
void sizes(benchmark::internal::Benchmark* b, std::initializer_list<int> widths, bool tenBit = true) {
    for (int bd : {8, 10})
        if (bd == 8 || tenBit)
            for (int w : widths)
                for (int v = 0; v < 3; ++v) b->Args({v, bd, w});
}

}  // namespace

BENCHMARK(BM_BiPredAverage)->Apply([](auto* b) { sizes(b, {4, 8, 16, 32, 64, 128}); });
BENCHMARK(BM_BiPredWeighted)->Apply([](auto* b) { sizes(b, {4, 8, 16, 32, 64, 128}); });
BENCHMARK(BM_WeightedUni)->Apply([](auto* b) { sizes(b, {8, 16}); });
BENCHMARK(BM_WeightedBi)->Apply([](auto* b) { sizes(b, {8, 16}); });
BENCHMARK(BM_CiipBlend)->Apply([](auto* b) { sizes(b, {4, 8, 16}); });
// The GPM entries pass false and so run at 8 bits alone.
BENCHMARK(BM_GpmBlendStep1)->Apply([](auto* b) { sizes(b, {8, 16, 32}, false); });
BENCHMARK(BM_GpmBlendStepMinus1)->Apply([](auto* b) { sizes(b, {8, 16, 32}, false); });
BENCHMARK(BM_GpmBlendStep2)->Apply([](auto* b) { sizes(b, {8, 16}, false); });
BENCHMARK(BM_GpmBlendStepMinus2)->Apply([](auto* b) { sizes(b, {8, 16}, false); });
BENCHMARK(BM_CopyBlockConvert)->Apply([](auto* b) { sizes(b, {4, 8, 16, 32}); });
// The call sizes of this and the next two entries are fixed in run_fetch(), so the one width
// listed sets just the buffer sizes.
BENCHMARK(BM_SubblockPairFirstPass)->Apply([](auto* b) { sizes(b, {8}); });
BENCHMARK(BM_DmvrRefPadLuma16)->Apply([](auto* b) { sizes(b, {16}); });
BENCHMARK(BM_ToIntermediate16)->Apply([](auto* b) { sizes(b, {16}); });
BENCHMARK(BM_CopyBlockSamples)->Apply([](auto* b) { sizes(b, {8, 16, 32, 64, 128}); });
BENCHMARK_MAIN();
