// Time per call of the interpolation slots of the INTER table: the plain C
// loop (no vectorisation), the portable kernel (with its compiler clones) and
// the NEON form (through SIMDe on x86), on the block sizes and passes the
// decoder calls most. Google Benchmark; run by hand pinned to one core, never
// as a test. Names: <slot>/<w>x<h>/<out>/<depth>/<plain|portable|neon>.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "inter_kernels.h"
#include "inter_mc_plain.h"
#include "inter_tables.h"

namespace {

// Times one interpolation pass at a time, through a slot of the kernel table and through the plain
// loop, on the same data. main registers the rows of kCases at 8 and 10 bits in three variants,
// and run builds the table, the source and the output buffers for one such combination before its
// timed loop. A row ties a slot number to a filter length, a direction and a source kind. The slot
// function is not told the length or direction, so a row that disagrees with its slot would
// compare two different filters.
struct Case {
    const char* name;
    size_t slot;
    int w, h;
    int taps;
    bool vertical, fromSamples;
    int final;
    int phase;  // fL / affine 1..15, chroma 1..31; alternative row when taps == 6 and slot != 81..84
};

// The odd heights are a block height plus the extra rows a following vertical pass reads: 16x23 is
// 16 + 7 for 8 taps, 32x37 is 32 + 5 for 6 taps and 8x11 is 8 + 3 for 4 taps. The rows at the end
// with final set to 1 write finished samples, and there the horizontal pass is 16x16 because
// nothing follows it.
const Case kCases[] = {
    {"lumaHorFirst", 55, 4, 11, 8, false, true, 0, 5},
    {"lumaHorFirst", 56, 8, 15, 8, false, true, 0, 5},
    {"lumaHorAltHpel", 67, 4, 9, 6, false, true, 0, 8},
    {"lumaHorAltHpel", 68, 8, 13, 6, false, true, 0, 8},
    {"lumaHorAltHpel", 69, 16, 21, 6, false, true, 0, 8},
    {"lumaHorAltHpel", 70, 32, 37, 6, false, true, 0, 8},
    {"lumaHorAltHpel", 71, 64, 37, 6, false, true, 0, 8},
    {"lumaHorAltHpel", 72, 128, 37, 6, false, true, 0, 8},
    {"lumaHorByPhase", 73, 16, 23, 8, false, true, 0, 1},
    {"lumaHorByPhase", 73, 32, 39, 8, false, true, 0, 1},
    {"lumaHorByPhase", 73, 64, 71, 8, false, true, 0, 1},
    {"lumaHorByPhase", 74, 16, 23, 8, false, true, 0, 3},
    {"lumaHorByPhase", 74, 32, 39, 8, false, true, 0, 3},
    {"lumaHorByPhase", 74, 64, 71, 8, false, true, 0, 3},
    {"lumaHorByPhase", 75, 16, 23, 8, false, true, 0, 8},
    {"lumaHorByPhase", 75, 32, 39, 8, false, true, 0, 8},
    {"lumaHorByPhase", 75, 64, 71, 8, false, true, 0, 8},
    {"lumaHorByPhase", 76, 16, 23, 8, false, true, 0, 13},
    {"lumaHorByPhase", 76, 32, 39, 8, false, true, 0, 13},
    {"lumaHorByPhase", 76, 64, 71, 8, false, true, 0, 13},
    {"lumaVerSecondByPhase", 77, 16, 16, 8, true, false, 0, 1},
    {"lumaVerSecondByPhase", 77, 32, 32, 8, true, false, 0, 1},
    {"lumaVerSecondByPhase", 77, 64, 64, 8, true, false, 0, 1},
    {"lumaVerSecondByPhase", 78, 16, 16, 8, true, false, 0, 3},
    {"lumaVerSecondByPhase", 78, 32, 32, 8, true, false, 0, 3},
    {"lumaVerSecondByPhase", 78, 64, 64, 8, true, false, 0, 3},
    {"lumaVerSecondByPhase", 79, 16, 16, 8, true, false, 0, 8},
    {"lumaVerSecondByPhase", 79, 32, 32, 8, true, false, 0, 8},
    {"lumaVerSecondByPhase", 79, 64, 64, 8, true, false, 0, 8},
    {"lumaVerSecondByPhase", 80, 16, 16, 8, true, false, 0, 13},
    {"lumaVerSecondByPhase", 80, 32, 32, 8, true, false, 0, 13},
    {"lumaVerSecondByPhase", 80, 64, 64, 8, true, false, 0, 13},
    {"lumaAffineHor", 81, 4, 4, 6, false, true, 0, 7},
    {"lumaAffineHorFirst", 82, 4, 11, 6, false, true, 0, 7},
    {"lumaAffineVerOnly", 83, 4, 4, 6, true, true, 0, 7},
    {"lumaAffineVerSecond", 84, 4, 4, 6, true, false, 0, 7},
    {"lumaVerOnly", 85, 4, 4, 8, true, true, 0, 8},
    {"lumaVerOnlyAltHpel", 97, 4, 4, 6, true, true, 0, 8},
    {"lumaVerSecond", 103, 4, 4, 8, true, false, 0, 8},
    {"lumaVerSecondAltHpel", 115, 4, 4, 6, true, false, 0, 8},
    {"lumaVerOnly", 86, 8, 8, 8, true, true, 0, 8},
    {"lumaVerOnlyAltHpel", 98, 8, 8, 6, true, true, 0, 8},
    {"lumaVerSecond", 104, 8, 8, 8, true, false, 0, 8},
    {"lumaVerSecondAltHpel", 116, 8, 8, 6, true, false, 0, 8},
    {"lumaVerOnly", 87, 16, 16, 8, true, true, 0, 8},
    {"lumaVerOnlyAltHpel", 99, 16, 16, 6, true, true, 0, 8},
    {"lumaVerSecond", 105, 16, 16, 8, true, false, 0, 8},
    {"lumaVerSecondAltHpel", 117, 16, 16, 6, true, false, 0, 8},
    {"lumaVerOnly", 88, 32, 32, 8, true, true, 0, 8},
    {"lumaVerOnlyAltHpel", 100, 32, 32, 6, true, true, 0, 8},
    {"lumaVerSecond", 106, 32, 32, 8, true, false, 0, 8},
    {"lumaVerSecondAltHpel", 118, 32, 32, 6, true, false, 0, 8},
    {"lumaVerOnly", 89, 64, 32, 8, true, true, 0, 8},
    {"lumaVerOnlyAltHpel", 101, 64, 32, 6, true, true, 0, 8},
    {"lumaVerSecond", 107, 64, 32, 8, true, false, 0, 8},
    {"lumaVerSecondAltHpel", 119, 64, 32, 6, true, false, 0, 8},
    {"lumaVerOnly", 90, 128, 32, 8, true, true, 0, 8},
    {"lumaVerOnlyAltHpel", 102, 128, 32, 6, true, true, 0, 8},
    {"lumaVerSecond", 108, 128, 32, 8, true, false, 0, 8},
    {"lumaVerSecondAltHpel", 120, 128, 32, 6, true, false, 0, 8},
    {"chromaHor", 61, 2, 7, 4, false, true, 0, 11},
    {"chromaVerOnly", 91, 2, 4, 4, true, true, 0, 11},
    {"chromaVerSecond", 109, 2, 4, 4, true, false, 0, 11},
    {"chromaHor", 62, 4, 7, 4, false, true, 0, 11},
    {"chromaVerOnly", 92, 4, 4, 4, true, true, 0, 11},
    {"chromaVerSecond", 110, 4, 4, 4, true, false, 0, 11},
    {"chromaHor", 63, 8, 11, 4, false, true, 0, 11},
    {"chromaVerOnly", 93, 8, 8, 4, true, true, 0, 11},
    {"chromaVerSecond", 111, 8, 8, 4, true, false, 0, 11},
    {"chromaHor", 64, 16, 19, 4, false, true, 0, 11},
    {"chromaVerOnly", 94, 16, 16, 4, true, true, 0, 11},
    {"chromaVerSecond", 112, 16, 16, 4, true, false, 0, 11},
    {"chromaHor", 65, 32, 35, 4, false, true, 0, 11},
    {"chromaVerOnly", 95, 32, 32, 4, true, true, 0, 11},
    {"chromaVerSecond", 113, 32, 32, 4, true, false, 0, 11},
    {"chromaHor", 66, 64, 35, 4, false, true, 0, 11},
    {"chromaVerOnly", 96, 64, 32, 4, true, true, 0, 11},
    {"chromaVerSecond", 114, 64, 32, 4, true, false, 0, 11},
    {"lumaHorByPhase", 75, 16, 16, 8, false, true, 1, 8},
    {"lumaVerSecond", 104, 8, 8, 8, true, false, 1, 8},
    {"chromaVerSecond", 110, 4, 4, 4, true, false, 1, 11},
};

// The order must match kVariant in main, which casts its loop index to this type.
enum Variant { kPlain, kPortable, kNeon };

// The order of the tests matters. The affine slots also have 6 taps, so they must be caught before
// the taps == 6 test: slot 81 with phase 7 gets affine[7], while slot 67, also 6 taps, gets
// altHpel and its phase is ignored.
const int16_t* coefficients(const Case& c) {
    const VVCD_INTER_FilterBlock& F = VVCD_INTER_Filters;
    if (c.taps == 4) return F.chroma[c.phase];
    if (c.slot >= 81 && c.slot <= 84) return F.affine[c.phase];
    if (c.taps == 6) return F.altHpel;
    return F.luma[c.phase];
}

template <class Pixel>
void run(benchmark::State& state, const Case& c, Variant variant) {
    // The sample type fixes the bit depth, uint8_t for 8 and uint16_t for 10, and the depth in
    // turn selects the table.
    const int bd = sizeof(Pixel) == 1 ? 8 : 10;
    VVCD_INTER_Kernels k;
    // The plain variant also fills the portable table although it never calls it, so a slot that
    // is null there is skipped for both and no baseline is left without its counterpart.
    const bool ok = variant == kNeon ? VVCD_INTER_InitKernelsNeon(&k, bd) : VVCD_INTER_InitKernelsPortable(&k, bd);
    // The table is read as a flat array of function pointers, so slot numbers count pointers from
    // the start of VVCD_INTER_Kernels. Inserting or moving a member there shifts the numbers in
    // kCases, and the call below would go to another kernel without a compile error.
    const VVCD_INTER_FilterFn fn = ok ? reinterpret_cast<const VVCD_INTER_FilterFn*>(&k)[c.slot] : nullptr;
    if (!fn) {
        state.SkipWithError("slot not available");
        return;
    }
    // The margins cover the filter's reach. Eight taps read 3 samples before and 4 after the
    // current one; with the origin at row 4, the rows touched are 1 to h + 7, and h + 8 are
    // allocated. Columns end at w + 7 of w + 16, which leaves 8 spare on the right.
    const int stride = c.w + 16, rows = c.h + 8;
    std::vector<Pixel> pix(static_cast<size_t>(stride) * rows);
    std::vector<int16_t> mid(pix.size());
    // A fixed seed gives the variants of a case identical input. The unsigned multiplication wraps
    // by definition, so the sequence is the same on any platform.
    uint32_t s = 7;
    for (size_t i = 0; i < pix.size(); ++i) {
        s = s * 1103515245u + 12345u;
        // The mask keeps samples within the depth: 0..255 at 8 bits, 0..1023 at 10.
        pix[i] = static_cast<Pixel>((s >> 16) & ((1u << bd) - 1));
        // Intermediates span -10000..9999, negative values included, as they carry an offset of
        // -8192 in real passes.
        mid[i] = static_cast<int16_t>(static_cast<int>((s >> 8) % 20000u) - 10000);
    }
    // For w = 8 the stride is 24, so the origin is sample 4 * 24 + 4 = 100.
    const size_t origin = static_cast<size_t>(4) * stride + 4;
    // Both buffers share one stride because it counts elements, not bytes; fromSamples tells the
    // callee which element type is behind the void pointer.
    const void* src = c.fromSamples ? static_cast<const void*>(pix.data() + origin)
                                    : static_cast<const void*>(mid.data() + origin);
    std::vector<int16_t> tmp(static_cast<size_t>(c.w) * c.h);
    std::vector<Pixel> dst(tmp.size());
    const int16_t* coeff = coefficients(c);
    // Aggregate initialisation goes by position, so this list must follow the member order of
    // PlainPass. Several neighbours are plain ints, and a swapped pair would still compile.
    const PlainPass plain{src,   stride, tmp.data(), c.w,        dst.data(), c.w, c.w, c.h, coeff, c.taps,
                          c.vertical, c.fromSamples, c.final, bd};
    for (auto _ : state) {
        if (variant == kPlain)
            plain_interpolation(plain);
        else
            fn(src, stride, tmp.data(), c.w, dst.data(), c.w, c.w, c.h, coeff, c.fromSamples, c.final, bd);
        // Without these the compiler could see that the results are never read and drop the
        // stores, or the whole plain loop.
        benchmark::DoNotOptimize(tmp.data());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
}

}  // namespace

int main(int argc, char** argv) {
    static const char* kVariant[] = {"plain", "portable", "neon"};
    // The lambdas below outlive this loop. Capturing c by reference works because it refers to an
    // element of kCases, which has static storage; v changes with the loop and is therefore
    // copied.
    for (const Case& c : kCases)
        for (int bd = 8; bd <= 10; bd += 2)
            for (int v = 0; v < 3; ++v) {
                // A typical name is 73.lumaHorByPhase/16x23/mid/8bit/plain. The slot prefix keeps
                // slots 73 to 76 apart, which share name and sizes, and the mid or final part is
                // all that separates the two 8x8 runs of slot 104.
                const std::string name = std::to_string(c.slot) + "." + c.name + "/" + std::to_string(c.w) + "x" +
                                         std::to_string(c.h) + "/" + (c.final ? "final" : "mid") + "/" +
                                         std::to_string(bd) + "bit/" + kVariant[v];
                if (bd == 8)
                    benchmark::RegisterBenchmark(name.c_str(), [&c, v](benchmark::State& st) {
                        run<uint8_t>(st, c, static_cast<Variant>(v));
                    });
                else
                    benchmark::RegisterBenchmark(name.c_str(), [&c, v](benchmark::State& st) {
                        run<uint16_t>(st, c, static_cast<Variant>(v));
                    });
            }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
