// Kernel check of the IQT table: every filled slot of the decoder's table
// against the portable kernel, on random cases with extreme values, odd strides
// and misaligned buffers, for both bit depths. With KCHECK_BENCH set it also
// times both on one case per slot.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "h266_data.h"
#include "itx_kernels.h"
#include "itx_tables.h"
#include "twin_check.h"

namespace {

using kcheck::Checker;
using kcheck::Rng;
using vvc_check::twin;

constexpr int kCases = 60;

std::string checker_name(int pass, int tr, int N) {
    return std::string(pass ? "invTransformB" : "invTransformA") + " trType " +
           std::to_string(tr) + " N " + std::to_string(N);
}

std::vector<int16_t> random_coeffs(Rng& rng, size_t n, int bits) {
    std::vector<int16_t> v(n);
    for (int16_t& x : v) x = rng.sample<int16_t>(bits);
    return v;
}

// `active` holds every NEON form where this CPU can run them (natively or
// through SIMDe), else the decoder's own table (`neon` false: the twin checks
// then have nothing to compare and skip).
struct Tables {
    VVCD_IQT_Kernels portable, active, decoder;
    bool neon = true;
    explicit Tables(int bd) {
        VVCD_IQT_InitKernelsPortable(&portable, bd);
        VVCD_IQT_InitKernels(&decoder, bd);
        if (!VVCD_IQT_InitKernelsNeon(&active, bd)) {
            neon = false;
            active = decoder;
        }
    }
};

// Coefficients at the ends of the 16-bit range (saturating sums) or random.
std::vector<int16_t> coeffs_for_case(Rng& rng, size_t n, int c) {
    if (c % 5 != 4) return random_coeffs(rng, n, 16);
    std::vector<int16_t> v(n);
    for (int16_t& x : v) x = rng.chance(50) ? int16_t{32767} : int16_t{-32768};
    return v;
}

class ItxTableCheck : public ::testing::TestWithParam<int> {};

// Per slot, the decoder runs the portable kernel or the form checked here; a
// slot without a portable kernel has no other.
TEST_P(ItxTableCheck, EverySlotHasANeonFormOrIsPortableByDesign) {
    Tables t(GetParam());
    if (!t.neon) GTEST_SKIP() << "no NEON forms on this CPU (no AVX2 for SIMDe)";
    vvc_check::expectNeonCoverage(t.portable, t.active, "IQT", GetParam());
}

TEST_P(ItxTableCheck, DecoderHoldsCheckedKernels) {
    const Tables t(GetParam());
    const void* const* p = reinterpret_cast<const void* const*>(&t.portable);
    const void* const* a = reinterpret_cast<const void* const*>(&t.active);
    const void* const* d = reinterpret_cast<const void* const*>(&t.decoder);
    for (size_t s = 0; s < sizeof(t.portable) / sizeof(void*); ++s) {
        if (!p[s]) {
            EXPECT_EQ(a[s], nullptr) << "slot " << s << " filled without a portable kernel";
        }
        EXPECT_TRUE(d[s] == p[s] || d[s] == a[s]) << "slot " << s << " holds an unchecked kernel";
    }
}

INSTANTIATE_TEST_SUITE_P(Depths, ItxTableCheck, ::testing::Values(8, 10, 12));

TEST(ItxKernelCheck, TransformSlots) {
    Tables t(10);
    if (!t.neon) GTEST_SKIP() << "no NEON forms on this CPU (no AVX2 for SIMDe)";
    Rng rng(kcheck::seed_from_env());
    for (int pass = 0; pass < 2; ++pass)
        for (int tr = 0; tr < 3; ++tr)
            for (int log2N = 1; log2N <= 6; ++log2N) {
                const int N = 1 << log2N;
                if (tr && (N < 4 || N > 32)) continue;
                auto slot = [&](const VVCD_IQT_Kernels& k) {
                    return pass ? VVCD_IQT_SecondPass(k, tr, log2N) : VVCD_IQT_FirstPass(k, tr, log2N);
                };
                Checker checker(checker_name(pass, tr, N));
                const int16_t* m = VVCD_IQT_TransformMatrix[tr][log2N - 1];
                for (int c = 0; c < kCases; ++c) {
                    static const int kShifts[3] = {7, 10, 12};
                    const int shift = kShifts[c % 3];
                    const int count = rng.chance(25) ? 2 : 4 * rng.range(1, 16);
                    const int line = count + rng.range(0, 4);
                    const int nonZero = N == 2 ? 2 : rng.range(tr == 0 ? 1 : 0, N);
                    // Coefficients from nonZero on are zero (the contract).
                    // Misaligned by up to three elements.
                    const size_t off = static_cast<size_t>(rng.range(0, 3));
                    std::vector<int16_t> buf =
                        coeffs_for_case(rng, static_cast<size_t>(N + 4) * (line + 4) + off, c);
                    for (size_t i = off + static_cast<size_t>(nonZero) * line; i < buf.size(); ++i)
                        buf[i] = 0;
                    // Sparse lines: whole groups of four neighbouring lines zero.
                    if (c % 7 == 3)
                        for (size_t i = off; i < buf.size(); ++i)
                            if (((i - off) % static_cast<size_t>(line)) / 4 % 2 == 1) buf[i] = 0;
                    const int16_t* srcp = buf.data() + off;
                    // Exactly count lines: every kernel reads and writes only
                    // its lines (the guards catch a write beyond them).
                    const size_t lines = static_cast<size_t>(count);
                    std::ostringstream what;
                    what << "shift " << shift << " count " << count << " line " << line
                         << " nonZero " << nonZero;
                    twin<int16_t>(checker, t.portable, t.active, lines * N, 2 * rng.range(0, 3), {},
                                  [&](const VVCD_IQT_Kernels& k, int16_t* out) {
                                      slot(k)(srcp, out, shift, line, count, nonZero, m);
                                  },
                                  what.str(), static_cast<size_t>(count) * N);
                    if (c == 0)
                        kcheck::bench(checker_name(pass, tr, N),
                                      [&] {
                                          std::vector<int16_t> o(lines * N);
                                          slot(t.portable)(srcp, o.data(), shift, line, count, nonZero, m);
                                      },
                                      [&] {
                                          std::vector<int16_t> o(lines * N);
                                          slot(t.active)(srcp, o.data(), shift, line, count, nonZero, m);
                                      });
                }
                EXPECT_TRUE(checker.ok()) << checker.report();
            }
}

// M[k][i] of the N-point transform of trType (0 DCT-II, 1 DST-VII, 2
// DCT-VIII), from the H.266 data files (the N-point DCT-II takes every
// (64 / N)-th row of the 64-point one), not from the kernels' tables.
std::vector<int> standard_matrix(int trType, int N) {
    if (trType == 0) {
        const std::vector<int>& t = h266::table("transMatrix", 64 * 64);
        std::vector<int> m(static_cast<size_t>(N) * N);
        if (t.empty()) return m;
        for (int k = 0; k < N; ++k)
            for (int i = 0; i < N; ++i) m[k * N + i] = t[(k * 64 / N) * 64 + i];
        return m;
    }
    return h266::table((trType == 1 ? "transMatrix_DST7_" : "transMatrix_DCT8_") + std::to_string(N),
                       static_cast<size_t>(N) * N);
}

int16_t sat_round(int64_t v, int shift) {
    v = (v + (int64_t{1} << (shift - 1))) >> shift;
    return static_cast<int16_t>(std::min<int64_t>(32767, std::max<int64_t>(-32768, v)));
}

// These slots have no NEON form: each table (the portable one, the decoder's
// and, where they run, the NEON forms) against plain integer matrix products
// with the standard's matrices, in 64 bits.
TEST(ItxKernelCheck, SingleCoefficientAndOneDimensionalSlots) {
    Tables t(8);
    std::vector<std::pair<std::string, const VVCD_IQT_Kernels*>> tables = {
        {"portable", &t.portable}, {"decoder", &t.decoder}};
    if (t.neon) tables.push_back({"neon", &t.active});
    for (const auto& [name, k] : tables) {
        Rng rng(kcheck::seed_from_env() + 1);
        for (int c = 0; c < kCases; ++c) {
            const int tr = rng.range(0, 2);
            const int log2N = tr ? rng.range(2, 4) : rng.range(1, 6);
            const int N = 1 << log2N;
            const int16_t* m = VVCD_IQT_TransformMatrix[tr][log2N - 1];
            const std::vector<int> M = standard_matrix(tr, N);
            ASSERT_FALSE(M.empty());
            const int shift = rng.range(7, 13);
            std::vector<int16_t> src = c % 5 == 4 ? std::vector<int16_t>(64, rng.chance(50) ? 32767 : -32768)
                                                  : random_coeffs(rng, 64, 16);
            const std::string what = name + " trType " + std::to_string(tr) + " N " + std::to_string(N) +
                                     " shift " + std::to_string(shift) + " case " + std::to_string(c);
            // dcBasis: output i of the first coefficient alone (both slot
            // groups hold the same operation).
            std::vector<int16_t> out(N + 4, int16_t{0x5A5A});
            k->dcBasis[3 * (c & 1) + tr](src.data(), out.data(), N, shift, m);
            for (int i = 0; i < N; ++i)
                ASSERT_EQ(out[i], sat_round(int64_t{M[i]} * src[0], shift)) << "dcBasis " << what << " i " << i;
            for (int i = N; i < N + 4; ++i) ASSERT_EQ(out[i], 0x5A5A) << "dcBasis wrote past N, " << what;
            // outerProduct: column value y times basis row entry x.
            const int H = 1 << rng.range(1, 6);
            std::vector<int16_t> prod(static_cast<size_t>(N) * H + 4, int16_t{0x5A5A});
            k->outerProduct[tr](src.data(), prod.data(), N, H, shift, m);
            for (int y = 0; y < H; ++y)
                for (int x = 0; x < N; ++x)
                    ASSERT_EQ(prod[static_cast<size_t>(y) * N + x], sat_round(int64_t{src[y]} * M[x], shift))
                        << "outerProduct " << what << " H " << H << " at " << x << "," << y;
            for (size_t i = static_cast<size_t>(N) * H; i < prod.size(); ++i)
                ASSERT_EQ(prod[i], 0x5A5A) << "outerProduct wrote past W x H, " << what;
            // invTransform1D: one line, the first nonZero coefficients.
            const int nonZero = rng.range(0, N);
            std::vector<int16_t> in(src.begin(), src.begin() + N);
            for (int i = nonZero; i < N; ++i) in[i] = 0;
            std::vector<int16_t> line(N + 4, int16_t{0x5A5A});
            k->invTransform1D(in.data(), line.data(), shift, 1, 1, nonZero, m, N);
            for (int i = 0; i < N; ++i) {
                int64_t y = 0;
                for (int j = 0; j < nonZero; ++j) y += int64_t{M[j * N + i]} * in[j];
                ASSERT_EQ(line[i], nonZero ? sat_round(y, shift) : 0)
                    << "invTransform1D " << what << " nonZero " << nonZero << " i " << i;
            }
            for (int i = N; i < N + 4; ++i) ASSERT_EQ(line[i], 0x5A5A) << "invTransform1D wrote past N, " << what;
        }
    }
}

class ItxDepthCheck : public ::testing::TestWithParam<int> {};

TEST_P(ItxDepthCheck, LfnstAndDequantSlots) {
    const int bd = GetParam();
    Tables t(bd);
    if (!t.neon) GTEST_SKIP() << "no NEON forms on this CPU (no AVX2 for SIMDe)";
    Rng rng(kcheck::seed_from_env() + bd);
    Checker checker("invLfnst / dequantFlat");
    for (int c = 0; c < kCases; ++c) {
        const int nTrS = rng.chance(50) ? 16 : 48;
        const int nonZeroSize = rng.chance(50) ? 8 : 16;
        const int16_t* m = nTrS == 16 ? VVCD_IQT_LfnstMatrix16[rng.range(0, 3)][rng.range(0, 1)]
                                      : VVCD_IQT_LfnstMatrix48[rng.range(0, 3)][rng.range(0, 1)];
        std::vector<int16_t> in = random_coeffs(rng, 16, 16);
        twin<int16_t>(checker, t.portable, t.active, nTrS, 2 * rng.range(0, 3), {},
                      [&](const VVCD_IQT_Kernels& k, int16_t* out) {
                          k.invLfnst(in.data(), out, nTrS, nonZeroSize, m);
                      },
                      "invLfnst");
        const int W = 1 << rng.range(2, 6), H = 1 << rng.range(0, 6);
        // The 16-bit kernel also takes widths off the multiples of four.
        const int width = bd == 10 && rng.chance(25) ? rng.range(1, W) : 4 * rng.range(1, W / 4);
        const int height = rng.range(1, H);
        const int shift = rng.range(1, 24);
        const int32_t scale = (VVCD_IQT_LevelScale[rng.range(0, 1)][rng.range(0, 5)] * 16)
                              << rng.range(0, 10);
        twin<int16_t>(checker, t.portable, t.active, static_cast<size_t>(W) * H, 2 * rng.range(0, 3),
                      random_coeffs(rng, static_cast<size_t>(W) * H, rng.range(2, 16)),
                      [&](const VVCD_IQT_Kernels& k, int16_t* coeff) {
                          k.dequantFlat(coeff, W, scale, width, height, shift);
                      },
                      "dequantFlat");
    }
    EXPECT_TRUE(checker.ok()) << checker.report();
}

template <class Pixel>
void check_recon(int bd) {
    Tables t(bd);
    if (!t.neon) GTEST_SKIP() << "no NEON forms on this CPU (no AVX2 for SIMDe)";
    Rng rng(kcheck::seed_from_env() + 2 * bd);
    Checker checker("reconAdd / reconAddChromaScaled");
    for (int log2W = 2; log2W <= 7; ++log2W)
        for (int c = 0; c < kCases / 4; ++c) {
            const int W = 1 << log2W;
            const int H = W == 4 ? 2 * rng.range(1, 8) : rng.range(1, 20);
            const int stride = W + rng.range(0, 9);
            std::vector<int16_t> res = random_coeffs(rng, static_cast<size_t>(W) * H, rng.chance(30) ? 16 : bd + 2);
            std::vector<Pixel> pred(static_cast<size_t>(stride) * H);
            for (Pixel& p : pred) p = static_cast<Pixel>(rng.sample<uint16_t>(bd));
            const size_t n = static_cast<size_t>(stride) * (H - 1) + W;
            // Samples at the ends of the range and residuals at the ends of
            // the 16-bit range in some cases.
            if (c % 4 == 3) {
                for (Pixel& p : pred) p = rng.chance(50) ? Pixel{0} : static_cast<Pixel>((1 << bd) - 1);
                for (int16_t& r : res) r = rng.chance(50) ? int16_t{32767} : int16_t{-32768};
            }
            const size_t mis = sizeof(Pixel) * static_cast<size_t>(rng.range(0, 3));
            twin<Pixel>(checker, t.portable, t.active, n, mis, pred,
                        [&](const VVCD_IQT_Kernels& k, Pixel* dst) {
                            k.reconAdd[log2W - 2](res.data(), dst, W, H, stride, bd);
                        },
                        "reconAdd W " + std::to_string(W));
            if (log2W <= 6) {
                const int scale = c % 5 == 1 ? 32767 : (c % 5 == 2 ? 0 : rng.range(0, 32767));
                twin<Pixel>(checker, t.portable, t.active, n, mis, pred,
                            [&](const VVCD_IQT_Kernels& k, Pixel* dst) {
                                k.reconAddChromaScaled[log2W - 2](res.data(), dst, W, H, stride,
                                                                  scale, bd);
                            },
                            "reconAddChromaScaled W " + std::to_string(W));
            }
        }
    EXPECT_TRUE(checker.ok()) << checker.report();
}

TEST_P(ItxDepthCheck, ReconstructionSlots) {
    if (GetParam() == 8)
        check_recon<uint8_t>(8);
    else
        check_recon<uint16_t>(10);
}

INSTANTIATE_TEST_SUITE_P(BothDepths, ItxDepthCheck, ::testing::Values(8, 10));

}  // namespace
