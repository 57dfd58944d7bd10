// Time per call of the transform and intra kernels, per slot, in three forms:
// the plain C loop (the portable source compiled -O2 without vectorisation),
// the portable kernel as the library builds it, and the NEON form (through
// SIMDe on x86). The last argument of every case picks the form: 0 plain C,
// 1 portable, 2 NEON. Google Benchmark; run by hand pinned to one core, never
// as a test. The table set-up's per-slot choice on x86 cites these figures.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "intra_kernels.h"
#include "intra_tables.h"
#include "itx_kernels.h"
#include "itx_tables.h"
#include "plain_c.h"

namespace {

// Measures transform, dequantisation, reconstruction and intra prediction kernels in three
// interchangeable forms. A benchmark reads its form from its last argument, fills a whole kernel
// table through iqt_table or intra_table, prepares fixed input and then calls one slot, or the two
// transform passes, in the timed loop. If the table cannot be filled, the case is skipped before
// the loop starts. The helper here turns block sizes into table indices and needs v > 0, as the
// count of leading zeros is undefined for 0.
int log2i(int v) { return 31 - __builtin_clz(static_cast<unsigned>(v)); }

// The values are the last benchmark argument, so they must stay in step with the {0, 1, 2} lists
// of the registrations.
enum Form { kPlainC, kPortable, kNeon };

// The table of one form; false (the case is skipped) where the NEON forms
// cannot run on this CPU.
bool iqt_table(VVCD_IQT_Kernels* k, int bd, int form) {
    if (form == kPlainC) {
        if (bd == 8)
            vvc_plain_c_iqt_8bit(k);
        else
            vvc_plain_c_iqt_10bit(k);
        return true;
    }
    if (form == kPortable) {
        VVCD_IQT_InitKernelsPortable(k, bd);
        return true;
    }
    return VVCD_IQT_InitKernelsNeon(k, bd);
}

// The portable set-up reports success here, unlike its transform counterpart, so its result is
// passed on as well.
bool intra_table(VVCD_INTRA_Kernels* k, int bd, int form) {
    if (form == kPlainC) {
        if (bd == 8)
            vvc_plain_c_intra_8bit(k);
        else
            vvc_plain_c_intra_10bit(k);
        return true;
    }
    if (form == kPortable) return VVCD_INTRA_InitKernelsPortable(k, bd);
    return VVCD_INTRA_InitKernelsNeon(k, bd);
}

const char* form_name(int form) {
    return form == kPlainC ? "plainC" : (form == kPortable ? "portable" : "neon");
}

// Repeatable pseudo-random values in -(1 << bits) .. (1 << bits) - 1: bits = 9 gives -512..511.
// bits must not exceed 15, or values would no longer fit int16_t.
std::vector<int16_t> coefficients(int n, int bits) {
    std::vector<int16_t> c(n);
    uint32_t s = 12345;
    for (int16_t& v : c) {
        s = s * 1103515245u + 12345u;
        v = static_cast<int16_t>(static_cast<int>((s >> 16) % (2u << bits)) - (1 << bits));
    }
    return c;
}

// Both passes of a W x H transform (trType for both directions), the nonzero
// region the zero-out bound leaves, or only its top-left 4 x 4 when the
// second argument asks for a sparse block.
void BM_InvTransform2D(benchmark::State& state) {
    const int W = static_cast<int>(state.range(0)), H = W, tr = static_cast<int>(state.range(1));
    const bool sparse = state.range(2) != 0;
    VVCD_IQT_Kernels k;
    if (!iqt_table(&k, 10, static_cast<int>(state.range(3)))) return state.SkipWithError("no NEON");
    state.SetLabel(form_name(static_cast<int>(state.range(3))));
    // Type 0 keeps at most 32 nonzero rows and columns and other types at most 16, so a 64-point
    // block has nz = 32 and a 32-point block of type 1 has nz = 16.
    int nz = tr == 0 ? (W < 32 ? W : 32) : (W < 16 ? W : 16);
    if (sparse) nz = 4;
    std::vector<int16_t> coeff = coefficients(W * H, 9), tmp(W * H), res(W * H);
    // The kernels are told to look at nz rows and columns only, so whatever lies beyond must
    // really be zero for the input to be valid.
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            if (x >= nz || y >= nz) coeff[y * W + x] = 0;
    // The matrix index is log2 of the size less 1, so 4 maps to 1 and 64 to 5. One matrix serves
    // both passes because W equals H.
    const int16_t* m = VVCD_IQT_TransformMatrix[tr][log2i(W) - 1];
    for (auto _ : state) {
        // The first pass is chosen by the height and the second by the width, and tmp carries the
        // result between them. The second shift, 10, is 20 minus the bit depth, so it belongs with
        // the 10 passed to iqt_table.
        VVCD_IQT_FirstPass(k, tr, log2i(H))(coeff.data(), tmp.data(), 7, W, nz, nz, m);
        VVCD_IQT_SecondPass(k, tr, log2i(W))(tmp.data(), res.data(), 10, H, H, nz, m);
        benchmark::DoNotOptimize(res.data());
    }
}
// Arguments are size, transform type, sparse and form. Type 1 stops at 32 and has no sparse run.
BENCHMARK(BM_InvTransform2D)
    ->ArgsProduct({{4, 8, 16, 32, 64}, {0}, {0, 1}, {0, 1, 2}})
    ->ArgsProduct({{4, 8, 16, 32}, {1}, {0}, {0, 1, 2}});

template <class Pixel>
void BM_ReconAdd(benchmark::State& state) {
    // Width 128 is paired with height 64; the other sizes are square.
    const int W = static_cast<int>(state.range(0)), H = W == 128 ? 64 : W;
    const bool scaled = state.range(1) != 0;
    const int bd = sizeof(Pixel) == 1 ? 8 : 10;
    VVCD_IQT_Kernels k;
    if (!iqt_table(&k, bd, static_cast<int>(state.range(2)))) return state.SkipWithError("no NEON");
    state.SetLabel(form_name(static_cast<int>(state.range(2))));
    std::vector<int16_t> res = coefficients(W * H, bd);
    std::vector<Pixel> dst(W * H, static_cast<Pixel>(100));
    // dst is not reset between iterations, so calls after the first start from the samples the
    // previous one left.
    for (auto _ : state) {
        if (scaled)
            k.reconAddChromaScaled[log2i(W) - 2](res.data(), dst.data(), W, H, W, 1500, bd);
        else
            k.reconAdd[log2i(W) - 2](res.data(), dst.data(), W, H, W, bd);
        benchmark::DoNotOptimize(dst.data());
    }
}
BENCHMARK_TEMPLATE(BM_ReconAdd, uint8_t)
    ->ArgsProduct({{4, 8, 16, 32, 64, 128}, {0}, {0, 1, 2}})
    ->ArgsProduct({{4, 8, 16, 32, 64}, {1}, {0, 1, 2}});
BENCHMARK_TEMPLATE(BM_ReconAdd, uint16_t)
    ->ArgsProduct({{4, 8, 16, 32, 64, 128}, {0}, {0, 1, 2}})
    ->ArgsProduct({{4, 8, 16, 32, 64}, {1}, {0, 1, 2}});

void BM_InvLfnst(benchmark::State& state) {
    const int nTrS = static_cast<int>(state.range(0));
    VVCD_IQT_Kernels k;
    if (!iqt_table(&k, 10, static_cast<int>(state.range(1)))) return state.SkipWithError("no NEON");
    state.SetLabel(form_name(static_cast<int>(state.range(1))));
    // Both sizes take 16 input coefficients; out is sized for the larger one, 48.
    std::vector<int16_t> in = coefficients(16, 10), out(48);
    const int16_t* m = nTrS == 48 ? VVCD_IQT_LfnstMatrix48[1][0] : VVCD_IQT_LfnstMatrix16[1][0];
    for (auto _ : state) {
        k.invLfnst(in.data(), out.data(), nTrS, 16, m);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_InvLfnst)->ArgsProduct({{16, 48}, {0, 1, 2}});

// A 16 x 16 region at qP 27 (scale 57 x 16 << 4) and at qP 37 (<< 6, beyond
// 16 significant bits).
void BM_DequantFlat(benchmark::State& state) {
    const int qPdiv6 = static_cast<int>(state.range(0));
    VVCD_IQT_Kernels k;
    if (!iqt_table(&k, 10, static_cast<int>(state.range(1)))) return state.SkipWithError("no NEON");
    state.SetLabel(form_name(static_cast<int>(state.range(1))));
    // Levels lie in -64..63, in a 32-wide buffer of which the call covers the top-left 16 x 16.
    const std::vector<int16_t> levels = coefficients(32 * 32, 6);
    std::vector<int16_t> c = levels;
    for (auto _ : state) {
        // The scale is 912 << 4 = 14592 in the first case and 912 << 6 = 58368 in the second,
        // which no longer fits int16_t.
        k.dequantFlat(c.data(), 32, (57 * 16) << qPdiv6, 16, 16, 9);
        benchmark::DoNotOptimize(c.data());
        // The kernel works in place, so the levels are restored before the next call. This copy of
        // 1024 values is inside the timed loop and adds the same cost to the three forms.
        c = levels;
    }
}
BENCHMARK(BM_DequantFlat)->ArgsProduct({{4, 6}, {0, 1, 2}});

// The values travel as a benchmark argument and show up as numbers in the benchmark names, so
// reordering them changes what an old result line refers to.
enum IntraKind { kPlanar, kDc, kPdpc, kAngular, kAngularChroma, kTranspose, kAvail };

template <class Pixel>
void BM_Intra(benchmark::State& state) {
    const int W = static_cast<int>(state.range(0)), H = W;
    const IntraKind kind = static_cast<IntraKind>(state.range(1));
    const int bd = sizeof(Pixel) == 1 ? 8 : 10;
    VVCD_INTRA_Kernels k;
    if (!intra_table(&k, bd, static_cast<int>(state.range(2)))) return state.SkipWithError("no NEON");
    state.SetLabel(form_name(static_cast<int>(state.range(2))));
    std::vector<Pixel> refs(4 * 140), dst(128 * 64), src(128 * 64);
    // The pattern stays within 0..255 at both depths, so the 10-bit runs see only the lower
    // quarter of their range.
    for (size_t i = 0; i < refs.size(); ++i) refs[i] = static_cast<Pixel>((i * 37) & 255);
    for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<Pixel>((i * 11) & 255);
    std::vector<uint32_t> words(32);
    const VVCD_INTRA_BlockSize size{static_cast<uint16_t>(W), static_cast<uint16_t>(H)};
    const VVCD_INTRA_RefExtent ext{static_cast<int16_t>(W), static_cast<int16_t>(H)};
    const uint8_t d = static_cast<uint8_t>(bd);
    for (auto _ : state) {
        // The switch is evaluated in each iteration; its small cost is the same for the three
        // forms and does not disturb their comparison.
        switch (kind) {
        case kPlanar: k.planar(dst.data(), W, refs.data(), size, ext, 0, d); break;
        case kDc: k.dc(dst.data(), W, refs.data(), size, ext, 0, d); break;
        case kPdpc: k.pdpc(dst.data(), W, refs.data(), size, ext, 0, d); break;
        case kAngular:
            // The reference pointer starts 140 samples into the buffer, which leaves room for
            // reads at negative offsets.
            k.angularLuma(dst.data(), W, refs.data() + 140, W, H, 13, 13, VVCD_INTRA_FilterC, d);
            break;
        case kAngularChroma: k.angularChroma(dst.data(), W, refs.data() + 140, W, H, 13, 13, d); break;
        // The source stride is 128 while the output is packed at H, the width of a transposed
        // block.
        case kTranspose: k.transpose(dst.data(), H, src.data(), 128, W, H, d); break;
        // The count is capped at the 32 entries of words; W = 8 marks 2 and W = 32 marks 8.
        case kAvail: k.availMark(words.data(), W / 4 < 32 ? W / 4 : 32, 0xf0f0u); break;
        }
        benchmark::DoNotOptimize(dst.data());
        // availMark writes words and not dst, so both buffers have to be kept alive.
        benchmark::DoNotOptimize(words.data());
    }
}
BENCHMARK_TEMPLATE(BM_Intra, uint8_t)
    ->ArgsProduct({{8, 32}, {kPlanar, kDc, kPdpc, kAngular, kAngularChroma, kTranspose, kAvail}, {0, 1, 2}});
BENCHMARK_TEMPLATE(BM_Intra, uint16_t)
    ->ArgsProduct({{8, 32}, {kPlanar, kDc, kPdpc, kAngular, kAngularChroma, kTranspose, kAvail}, {0, 1, 2}});

// 0-2: MIP product of size class 0-2; 3: upsampling 4 -> 16 rows (factor 4,
// 16 wide); 4: 8 -> 64 rows (factor 8, 64 wide); 5, 6: CCLM 6-tap, 5-tap on a
// 16 x 16 chroma block.
template <class Pixel>
void BM_MipCclm(benchmark::State& state) {
    const int which = static_cast<int>(state.range(0));
    const int bd = sizeof(Pixel) == 1 ? 8 : 10;
    VVCD_INTRA_Kernels k;
    if (!intra_table(&k, bd, static_cast<int>(state.range(1)))) return state.SkipWithError("no NEON");
    state.SetLabel(form_name(static_cast<int>(state.range(1))));
    std::vector<Pixel> luma(66 * 66, static_cast<Pixel>(90)), dst(64 * 64), top(64);
    for (size_t i = 0; i < luma.size(); ++i) luma[i] = static_cast<Pixel>((i * 29) & 255);
    for (size_t i = 0; i < dst.size(); ++i) dst[i] = static_cast<Pixel>((i * 13) & 255);
    const uint8_t d = static_cast<uint8_t>(bd);
    int16_t input[8] = {0, 3, -5, 7, 1, -2, 4, 9};
    // Cases above 2 also end up with the last table, but they never use w.
    const uint8_t* w = which == 0 ? VVCD_INTRA_MipWeight0[3]
                       : which == 1 ? VVCD_INTRA_MipWeight1[3] : VVCD_INTRA_MipWeight2[3];
    for (auto _ : state) {
        // The cases index their slots directly: 0 to 2 are the matrix slots themselves, and 5 and
        // 6 map to downsampling slots 0 and 1.
        if (which <= 2)
            k.mipMatrix[which](input, w, dst.data(), -500, 80, 0, which, d);
        else if (which == 3)
            k.mipUpsample[1](dst.data(), top.data(), 4, 16, 16, 16, 1, 4, dst.data() + 1024, d);
        else if (which == 4)
            k.mipUpsample[6](dst.data(), top.data(), 8, 64, 64 * 8, 64, 1, 8, dst.data(), d);
        else
            k.cclmDownsample[which - 5](luma.data() + 67, 66, dst.data(), 32, 16, 16, 1, 1,
                                        static_cast<uint8_t>(which - 5), d);
        benchmark::DoNotOptimize(dst.data());
    }
}
BENCHMARK_TEMPLATE(BM_MipCclm, uint8_t)->ArgsProduct({{0, 1, 2, 3, 4, 5, 6}, {0, 1, 2}});
BENCHMARK_TEMPLATE(BM_MipCclm, uint16_t)->ArgsProduct({{0, 1, 2, 3, 4, 5, 6}, {0, 1, 2}});

}  // namespace

// Supplies main and runs what the BENCHMARK macros registered during static initialisation, so a
// new benchmark needs only its own registration.
BENCHMARK_MAIN();
