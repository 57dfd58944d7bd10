// Time per frame of every pixel conversion at 960 x 540 and 1920 x 1080, each
// beside a plain memcpy of the bytes the conversion writes: the bound a
// conversion that only moves values should approach. Input border 8, output
// border 4, 8 overlap rows for the folds.
//   srqiv_pixel_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "srqiv/pixel_convert.h"

namespace {

// Both borders are counted in tensor positions, so on the block tensors, which are half as wide
// and high, the same 8 positions cover 16 frame pixels.
constexpr int kP = 8;  // input border
constexpr int kB = 4;  // output border
constexpr int kO = 8;  // fold overlap rows

// Bytes of a stage buffer without row padding: four values of two bytes per pixel, 4147200 for 960
// x 540. The runs below pass w as the stride to match. Casting w first makes the whole product
// size_t.
size_t stageHalf(int w, int h) { return size_t(w) * h * 4 * 2; }
size_t stageByte(int w, int h) { return size_t(w) * h * 4; }
// Counts positions, not bytes, so each caller multiplies by its value size and its planes or
// channels. 960 x 540 with border 8 gives 976 * 556 = 542656.
size_t bordered(int w, int h, int border) { return size_t(w + 2 * border) * (h + 2 * border); }
// For h = 540 this is 8 + 556 / 2 = 286 rows. The second group then starts at source row 8 + 270 -
// 8 = 270 and ends at row 555, the last of the 556 bordered rows.
int foldRows(int h) { return kO + (h + 2 * kP) / 2; }

srqiv::FrameRegion region(int w, int h) {
    srqiv::FrameRegion r;
    r.width = r.full_width = w;
    r.height = r.full_height = h;
    r.border = kP;
    return r;
}

uint16_t* u16(uint8_t* p) { return reinterpret_cast<uint16_t*>(p); }
const uint16_t* u16(const uint8_t* p) { return reinterpret_cast<const uint16_t*>(p); }

// Both size functions return bytes. destBytes sizes the destination buffer, the reported
// throughput and the paired memcpy, so it has to cover everything run writes.
struct Conversion {
    const char* name;
    size_t (*sourceBytes)(int w, int h);
    size_t (*destBytes)(int w, int h);
    void (*run)(const uint8_t* src, uint8_t* dst, int w, int h);
};

// The lambdas capture nothing, which lets them convert to the plain function pointers of
// Conversion. They also hide the argument order: input conversions take the destination first,
// output conversions and the folds take the source first.
const Conversion kConversions[] = {
    {"y_to_plane_half", stageHalf, [](int w, int h) { return bordered(w, h, kP) * 2; },
     [](const uint8_t* s, uint8_t* d, int w, int h) { srqiv::y_to_plane_half(u16(d), u16(s), w, h, w, kP); }},
    {"y_to_blocks_half", stageHalf, [](int w, int h) { return 4 * bordered(w / 2, h / 2, kP) * 2; },
     [](const uint8_t* s, uint8_t* d, int w, int h) { srqiv::y_to_blocks_half(u16(d), u16(s), w, h, w, kP); }},
    {"planes4_half_to_stage2", [](int w, int h) { return 4 * bordered(w, h, kB) * 2; }, stageHalf,
     [](const uint8_t* s, uint8_t* d, int w, int h) {
         // The half-float calls take the stride before the border, while bytes4_to_stage2 and its
         // byte relatives take the border first. Both are int, so a swap would still compile.
         srqiv::planes4_half_to_stage2(u16(s), u16(d), w, h, w, kB);
     }},
    {"planes16_half_to_stage2", [](int w, int h) { return 16 * bordered(w / 2, h / 2, kB) * 2; }, stageHalf,
     [](const uint8_t* s, uint8_t* d, int w, int h) {
         srqiv::planes16_half_to_stage2(u16(s), u16(d), w, h, w, kB);
     }},
    {"y_to_plane_byte", stageByte, [](int w, int h) { return bordered(w, h, kP); },
     [](const uint8_t* s, uint8_t* d, int w, int h) { srqiv::y_to_plane_byte(d, s, w, h, w, kP); }},
    {"y_to_blocks_byte", stageByte, [](int w, int h) { return bordered(w / 2, h / 2, kP) * 4; },
     [](const uint8_t* s, uint8_t* d, int w, int h) { srqiv::y_to_blocks_byte(d, s, w, h, w, kP); }},
    {"fold_model_input_c1", [](int w, int h) { return bordered(w, h, kP); },
     [](int w, int h) { return size_t(foldRows(h)) * (w + 2 * kP) * 2; },
     [](const uint8_t* s, uint8_t* d, int w, int h) {
         srqiv::fold_model_input(2, s, d, w + 2 * kP, h + 2 * kP, 1, kO, region(w, h));
     }},
    {"fold_model_input_c4", [](int w, int h) { return bordered(w / 2, h / 2, kP) * 4; },
     [](int w, int h) { return size_t(foldRows(h / 2)) * (w / 2 + 2 * kP) * 8; },
     [](const uint8_t* s, uint8_t* d, int w, int h) {
         // The region is halved together with the tensor because the fold counts rows of block
         // positions: h = 540 gives 270 block rows, hence 8 + 286 / 2 = 151 folded rows.
         srqiv::fold_model_input(2, s, d, w / 2 + 2 * kP, h / 2 + 2 * kP, 4, kO, region(w / 2, h / 2));
     }},
    {"bytes4_to_stage2", [](int w, int h) { return bordered(w, h, kB) * 4; }, stageByte,
     [](const uint8_t* s, uint8_t* d, int w, int h) { srqiv::bytes4_to_stage2(s, d, w, h, kB, w); }},
    {"bytes16_to_stage2", [](int w, int h) { return bordered(w / 2, h / 2, kB) * 16; }, stageByte,
     [](const uint8_t* s, uint8_t* d, int w, int h) { srqiv::bytes16_to_stage2(s, d, w, h, kB, w); }},
    {"unfold_bytes32_to_stage2", [](int w, int h) { return bordered(w / 2, h / 2, kB) * 32; }, stageByte,
     [](const uint8_t* s, uint8_t* d, int w, int h) { srqiv::unfold_bytes32_to_stage2(s, d, w, h, kB, w); }},
    {"unfold_bytes8_to_stage2", [](int w, int h) { return size_t(foldRows(h)) * (w + 2 * kB) * 8; }, stageByte,
     [](const uint8_t* s, uint8_t* d, int w, int h) {
         // The row count of this output follows the input border, through foldRows and the region,
         // while its columns carry the output border kB.
         srqiv::unfold_bytes8_to_stage2(s, d, w, h, kO, kB, w, region(w, h));
     }},
};

struct FreeDeleter {
    // The memory comes from std::aligned_alloc, which must be released with std::free and not with
    // delete.
    void operator()(uint8_t* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<uint8_t, FreeDeleter>;

// 64-byte aligned like the engine's tensors, filled with noise.
Buffer noise(size_t bytes, uint32_t seed) {
    // aligned_alloc wants a size that is a multiple of the alignment; 100 bytes become 128.
    const size_t rounded = (bytes + 63) / 64 * 64;
    Buffer b(static_cast<uint8_t*>(std::aligned_alloc(64, rounded)));
    std::mt19937 random(seed);
    // Writing every byte also touches the pages before the timed loop starts, and the fixed seeds
    // give the same contents on each run.
    for (size_t i = 0; i < rounded; ++i) b.get()[i] = static_cast<uint8_t>(random());
    return b;
}

void convert(benchmark::State& state, const Conversion* c, int w, int h) {
    const size_t out = c->destBytes(w, h);
    Buffer src = noise(c->sourceBytes(w, h), 1), dst = noise(out, 2);
    for (auto _ : state) {
        c->run(src.get(), dst.get(), w, h);
        // Exposing the pointer and then clobbering memory makes the compiler treat the written
        // bytes as observed, so the work cannot be dropped as dead stores.
        benchmark::DoNotOptimize(dst.get());
        benchmark::ClobberMemory();
    }
    // Only bytes written are counted, not those read, so the rate compares directly with that of
    // the memcpy of the same size.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(out));
}

void copy(benchmark::State& state, size_t bytes) {
    Buffer src = noise(bytes, 1), dst = noise(bytes, 2);
    for (auto _ : state) {
        std::memcpy(dst.get(), src.get(), bytes);
        benchmark::DoNotOptimize(dst.get());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

}  // namespace

int main(int argc, char** argv) {
    const int sizes[][2] = {{960, 540}, {1920, 1080}};
    for (const auto& size : sizes) {
        const int w = size[0], h = size[1];
        const std::string frame = "/" + std::to_string(w) + "x" + std::to_string(h);
        for (const Conversion& c : kConversions) {
            // The address of c stays valid until the benchmarks run because c refers to an element
            // of the static table; a loop copy would be gone by then. Names come out as
            // y_to_plane_half/960x540 and y_to_plane_half_memcpy/960x540.
            benchmark::RegisterBenchmark((c.name + frame).c_str(), convert, &c, w, h)
                ->Unit(benchmark::kMicrosecond);
            benchmark::RegisterBenchmark((std::string(c.name) + "_memcpy" + frame).c_str(), copy,
                                         c.destBytes(w, h))
                ->Unit(benchmark::kMicrosecond);
        }
    }
    // Initialize removes the flags it knows from argv, so whatever is left for the next check is
    // unknown and ends the program with 1.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
