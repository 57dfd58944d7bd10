// Time per call of the DMVR, BDOF and PROF slots of the inter table (Google
// Benchmark; run by hand, never as a test), each in three forms: the plain C
// loop (the portable template built at -O2 without vectorisation), the
// portable kernel as the decoder builds it, and the NEON form (through SIMDe
// on x86). The NEON fills' choice per slot on x86 rests on these figures.
// Run pinned to one core, e.g.
//   taskset -c 5 vvc_inter_kernels_bench --benchmark_filter=Dmvr|Bdof|Prof --benchmark_repetitions=5
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "inter_kernels.h"

// The portable DMVR and BDOF/PROF templates compiled once more, plainly.
void VVCD_INTER_FillDmvrKernelsPlain_8bit(VVCD_INTER_Kernels* k);
void VVCD_INTER_FillDmvrKernelsPlain_10bit(VVCD_INTER_Kernels* k);
void VVCD_INTER_FillBdofKernelsPlain_8bit(VVCD_INTER_Kernels* k);
void VVCD_INTER_FillBdofKernelsPlain_10bit(VVCD_INTER_Kernels* k);

namespace {

enum Form { kPlain, kPortable, kNeon, kForms };
const char* const kFormName[kForms] = {"plainC", "portable", "neon"};

// The three tables of one bit depth; false when this CPU cannot run the NEON forms.
bool table(int bd, Form form, VVCD_INTER_Kernels* k) {
    switch (form) {
    case kPlain:
        // The two plain fills set their own groups of slots; clearing first leaves any other slot
        // null instead of holding whatever was on the stack in run().
        std::memset(k, 0, sizeof(*k));
        if (bd == 8) {
            VVCD_INTER_FillDmvrKernelsPlain_8bit(k);
            VVCD_INTER_FillBdofKernelsPlain_8bit(k);
        } else {
            VVCD_INTER_FillDmvrKernelsPlain_10bit(k);
            VVCD_INTER_FillBdofKernelsPlain_10bit(k);
        }
        return true;
    case kPortable: return VVCD_INTER_InitKernelsPortable(k, bd);
    default: return VVCD_INTER_InitKernelsNeon(k, bd);
    }
}

// Xorshift state. It must not start at zero, because shifts and XORs would keep it at zero.
uint32_t g_seed = 2463534242u;
// Returns lo to hi, both included; hi must not be below lo. For next_in(-15, 15) the remainder
// modulo 31 is 0 to 30, which gives -15 to 15.
int next_in(int lo, int hi) {
    g_seed ^= g_seed << 13;
    g_seed ^= g_seed >> 17;
    g_seed ^= g_seed << 5;
    return lo + static_cast<int>(g_seed % static_cast<uint32_t>(hi - lo + 1));
}

// Inputs shaped as the decoder's: samples, refinement arrays, prediction
// intermediates and gradients of real ranges.
struct Inputs {
    // Member initialisers run in declaration order and draw from the one random stream, then the
    // constructor body follows. Inserting or moving a member therefore changes the data of those
    // after it.
    std::vector<uint16_t> samples16 = fill<uint16_t>(40 * 40, 0, 1023);
    std::vector<uint8_t> samples8 = fill<uint8_t>(40 * 40, 0, 255);
    std::vector<int16_t> refine0 = fill<int16_t>(24 * 24, 0, 1023), refine1 = fill<int16_t>(24 * 24, 0, 1023);
    std::vector<int16_t> pred0 = fill<int16_t>(128 * 20, -8192, 8000), pred1 = fill<int16_t>(128 * 20, -8192, 8000);
    std::vector<int16_t> grad[4] = {fill<int16_t>(128 * 20, -260, 260), fill<int16_t>(128 * 20, -260, 260),
                                    fill<int16_t>(128 * 20, -260, 260), fill<int16_t>(128 * 20, -260, 260)};
    std::vector<int32_t> sums[5] = {fill<int32_t>(16, 1, 1 << 16), fill<int32_t>(16, 1, 1 << 16),
                                    fill<int32_t>(16, -(1 << 15), 1 << 15), fill<int32_t>(16, -(1 << 15), 1 << 15),
                                    fill<int32_t>(16, -(1 << 15), 1 << 15)};
    int16_t vx[16], vy[16], dvX[16], dvY[16];
    // 12800 entries, shared as output by kernels that write two results at fixed offsets, such as
    // 0 and 400, and viewed as 32-bit words by the BDOF sums.
    std::vector<int16_t> out16 = std::vector<int16_t>(128 * 20 * 5);
    std::vector<uint16_t> outPix = std::vector<uint16_t>(128 * 20);
    Inputs() {
        for (int i = 0; i < 16; ++i) {
            vx[i] = static_cast<int16_t>(next_in(-15, 15));
            vy[i] = static_cast<int16_t>(next_in(-15, 15));
            dvX[i] = static_cast<int16_t>(next_in(-100, 100));
            dvY[i] = static_cast<int16_t>(next_in(-100, 100));
        }
    }
    template <class T>
    static std::vector<T> fill(size_t n, int lo, int hi) {
        std::vector<T> v(n);
        for (T& x : v) x = static_cast<T>(next_in(lo, hi));
        return v;
    }
    // The sample kernels take an untyped pointer and are told the depth apart, so pointer and bd
    // must be chosen together: bytes for 8, 16-bit words otherwise.
    const void* src(int bd) const {
        return bd == 8 ? static_cast<const void*>(samples8.data()) : static_cast<const void*>(samples16.data());
    }
};

Inputs& inputs() {
    // Built on first use and kept for the whole process, so the forms of a slot are compared on
    // the same input values.
    static Inputs in;
    return in;
}

using Call = std::function<void(const VVCD_INTER_Kernels&, Inputs&, int bd)>;

void run(benchmark::State& state, int bd, Form form, const Call& call) {
    VVCD_INTER_Kernels k;
    if (!table(bd, form, &k)) {
        state.SkipWithError("no NEON forms on this CPU");
        return;
    }
    Inputs& in = inputs();
    for (auto _ : state) {
        call(k, in, bd);
        benchmark::DoNotOptimize(in.out16.data());
        benchmark::DoNotOptimize(in.outPix.data());
        benchmark::ClobberMemory();
    }
}

const int16_t kPairA[2] = {11, 5}, kPairB[2] = {3, 13};

// One entry per slot (and size); `depths` 8, 10 or both (0).
struct Slot {
    std::string name;
    int depth;
    Call call;
};

std::vector<Slot> slots() {
    std::vector<Slot> s;
    s.push_back({"Dmvr/bilinear2D_20x20", 0, [](const VVCD_INTER_Kernels& k, Inputs& in, int bd) {
                     k.dmvrBilinear2D(in.src(bd), 40, in.out16.data(), 20, 20, kPairA, kPairB, bd);
                 }});
    // Reads 16-bit intermediates from pred0 instead of picture samples, so the source does not
    // depend on the depth; it is listed for 8 bits alone.
    s.push_back({"Dmvr/bilinearVer16_20x20", 8, [](const VVCD_INTER_Kernels& k, Inputs& in, int bd) {
                     k.dmvrBilinear[0](in.pred0.data(), 24, in.out16.data(), 20, 20, kPairA, 1, 0, bd);
                 }});
    s.push_back({"Dmvr/bilinearHor_20x20", 0, [](const VVCD_INTER_Kernels& k, Inputs& in, int bd) {
                     k.dmvrBilinear[1](in.src(bd), 40, in.out16.data(), 20, 20, kPairA, 1, 0, bd);
                 }});
    s.push_back({"Dmvr/bilinearVer_20x20", 0, [](const VVCD_INTER_Kernels& k, Inputs& in, int bd) {
                     k.dmvrBilinear[2](in.src(bd), 40, in.out16.data(), 20, 20, kPairB, 1, 0, bd);
                 }});
    s.push_back({"Dmvr/integerFetch_20x20", 0, [](const VVCD_INTER_Kernels& k, Inputs& in, int bd) {
                     k.dmvrIntegerFetch(in.src(bd), 40, in.out16.data(), 20, 20, kPairA, 1, 0, bd);
                 }});
    // wi picks both the table index and the geometry: 0 is 16 wide with stride 20, 1 is 8 wide
    // with stride 16.
    for (int wi = 0; wi < 2; ++wi) {
        const std::string w = wi ? "8x16" : "16x16";
        s.push_back({"", 0, nullptr});
        s.back().name = "Dmvr/sad_" + w;
        s.back().call = [wi](const VVCD_INTER_Kernels& k, Inputs& in, int) {
            // The SAD is stored in out16, a buffer run() marks as observed, so the result counts
            // as used. The cast may cut it to 16 bits, which does not matter for timing.
            in.out16[0] = static_cast<int16_t>(k.dmvrSad[wi](in.refine0.data() + 50, 20 - 4 * wi, in.refine1.data() + 50,
                                                             20 - 4 * wi, 16 - 8 * wi, 16));
        };
        s.push_back({"", 8, nullptr});
        s.back().name = "Dmvr/sadSamples_" + w;
        s.back().call = [wi](const VVCD_INTER_Kernels& k, Inputs& in, int bd) {
            // The second block is read from samples8 directly, which ties this entry to 8 bits. It
            // starts at row 10 (400 / 40), and its last sample, 400 + 15 * 40 + 15 = 1015, is
            // inside the 1600.
            in.out16[0] = static_cast<int16_t>(k.dmvrSadSamples[wi](in.src(bd), 40, in.samples8.data() + 400, 40,
                                                                    16 - 8 * wi, 16, bd));
        };
        for (int four = 0; four < 2; ++four) {
            s.push_back({"", 0, nullptr});
            s.back().name = "Dmvr/sadColumn" + std::string(four ? "Four_" : "Five_") + w;
            s.back().call = [wi, four](const VVCD_INTER_Kernels& k, Inputs& in, int) {
                // Zeroed so that the sum below is defined even for entries a kernel does not
                // write.
                uint32_t c[5] = {};
                k.dmvrSadColumn[2 * four + wi](in.refine0.data() + 1, 20 - 4 * wi, in.refine1.data() + 3, 20 - 4 * wi,
                                               16 - 8 * wi, 16, c);
                in.out16[0] = static_cast<int16_t>(c[0] + c[1] + c[3]);
            };
        }
    }
    s.push_back({"Bdof/gradient_16x16", 0, [](const VVCD_INTER_Kernels& k, Inputs& in, int) {
                     // An 18 x 18 result fills 324 entries, so the second output at 400 does not
                     // overlap the first.
                     k.bdofGradient16(in.pred0.data() + 1, 20, 18, 18, 18, in.out16.data(), in.out16.data() + 400);
                 }});
    s.push_back({"Bdof/gradient_8x16", 0, [](const VVCD_INTER_Kernels& k, Inputs& in, int) {
                     k.bdofGradient8(in.pred0.data() + 1, 12, 10, 18, 10, in.out16.data(), in.out16.data() + 400);
                 }});
    // The correlation sums of a 16x16 block: one call (16-bit samples) or one
    // per 4x4 sub-block (bytes), as the BDOF stage makes them.
    s.push_back({"Bdof/sums_16x16", 0, [](const VVCD_INTER_Kernels& k, Inputs& in, int bd) {
                     // Five groups of 16 sums lie back to back in 32-bit units, at 0, 16, 32, 48
                     // and 64, taking 80 words or 160 entries of out16.
                     int32_t* o = reinterpret_cast<int32_t*>(in.out16.data());
                     if (bd == 8) {
                         for (int sy = 0, i = 0; sy < 16; sy += 4)
                             for (int sx = 0; sx < 16; sx += 4, ++i) {
                                 // Prediction rows are 20 apart with one leading column, gradient
                                 // rows 18 apart with none. For sy = 4, sx = 8 this gives po = 89,
                                 // go = 80 and sum index i = 6.
                                 const int po = sy * 20 + sx + 1, go = sy * 18 + sx;
                                 k.bdofSums[1](in.pred0.data() + po, in.pred1.data() + po, in.grad[0].data() + go,
                                               in.grad[1].data() + go, in.grad[2].data() + go, in.grad[3].data() + go, 20,
                                               18, o + i, o + 16 + i, o + 32 + i, o + 48 + i, o + 64 + i, 0);
                             }
                     } else {
                         k.bdofSums[0](in.pred0.data() + 1, in.pred1.data() + 1, in.grad[0].data(), in.grad[1].data(),
                                       in.grad[2].data(), in.grad[3].data(), 20, 18, o, o + 16, o + 32, o + 48, o + 64,
                                       18);
                     }
                 }});
    s.push_back({"Bdof/motion_16", 0, [](const VVCD_INTER_Kernels& k, Inputs& in, int) {
                     k.bdofMotion(16, in.sums[0].data(), in.sums[1].data(), in.sums[2].data(), in.sums[3].data(),
                                  in.sums[4].data(), in.out16.data(), in.out16.data() + 16);
                 }});
    // Static because the lambdas below read it after slots() has returned; b is captured by value.
    // The row number is also the index into bdofBlock, and the loop starts at 1, so 8x8 is not
    // timed.
    static const int kShape[4][2] = {{8, 8}, {8, 16}, {16, 8}, {16, 16}};
    for (int b = 1; b < 4; ++b) {
        s.push_back({"", 0, nullptr});
        s.back().name = "Bdof/block_" + std::to_string(kShape[b][0]) + "x" + std::to_string(kShape[b][1]);
        s.back().call = [b](const VVCD_INTER_Kernels& k, Inputs& in, int bd) {
            // Gradient rows are the block width plus 2, prediction rows the width plus 4. The
            // sources start past the border: for 16 wide, gs = 18, the prediction offset is 2 * 20
            // + 2 = 42 and the gradient offset 19.
            const int gs = kShape[b][0] + 2;
            k.bdofBlock[b](in.pred0.data() + 2 * (gs + 2) + 2, in.pred1.data() + 2 * (gs + 2) + 2, in.outPix.data(), 64,
                           gs, in.vx, in.vy, in.grad[0].data() + gs + 1, in.grad[1].data() + gs + 1,
                           in.grad[2].data() + gs + 1, in.grad[3].data() + gs + 1, bd);
        };
    }
    s.push_back({"Prof/gradient_4x4", 0, [](const VVCD_INTER_Kernels& k, Inputs& in, int) {
                     // With stride 16, four rows span 64 entries, so the second output begins
                     // right after the first.
                     k.profGradient(in.pred0.data(), 8, 4, 4, 16, in.out16.data(), in.out16.data() + 64);
                 }});
    s.push_back({"Prof/refineIntermediate_16x16", 0, [](const VVCD_INTER_Kernels& k, Inputs& in, int bd) {
                     k.profRefine[0](in.out16.data(), 16, in.pred0.data(), 16, in.grad[0].data(), in.grad[1].data(),
                                     in.dvX, in.dvY, 16, 16, bd);
                 }});
    s.push_back({"Prof/refineSamples_16x16", 0, [](const VVCD_INTER_Kernels& k, Inputs& in, int bd) {
                     k.profRefine[1](in.outPix.data(), 16, in.pred0.data(), 16, in.grad[0].data(), in.grad[1].data(),
                                     in.dvX, in.dvY, 16, 16, bd);
                 }});
    return s;
}

// Runs during static initialisation, so the entries exist before main starts; the bool is there to
// make the lambda run. 20 entries at both depths and 3 at 8 bits, in three forms, make 129
// benchmarks.
const bool g_registered = [] {
    for (const Slot& slot : slots())
        for (int bd : {8, 10}) {
            if (slot.depth && slot.depth != bd) continue;
            for (int f = 0; f < kForms; ++f) {
                const std::string name = slot.name + "/" + std::to_string(bd) + "bit/" + kFormName[f];
                // Copied because slot belongs to the temporary vector from slots(), which is gone
                // when the benchmark runs; the lambda then keeps its own copy.
                const Call call = slot.call;
                benchmark::RegisterBenchmark(name.c_str(), [bd, f, call](benchmark::State& st) {
                    run(st, bd, static_cast<Form>(f), call);
                });
            }
        }
    return true;
}();

}  // namespace
