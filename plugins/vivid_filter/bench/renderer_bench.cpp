// Speed of the binaural renderer as a multiple of real time at 48 kHz: 16
// moving objects rendered at ambisonic orders 1, 3 and 7 in blocks of 1024
// frames, and the same with a 7.1.4 bed and an order-3 ambisonic input beside
// the objects (the heaviest Audio Vivid scene).
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "binaural_renderer.h"

namespace {

constexpr int kRate = 48000;
constexpr int kFrames = 1024;

void Render(benchmark::State& state) {
    const int order = static_cast<int>(state.range(0));
    const int objects = static_cast<int>(state.range(1));
    const bool full = state.range(2) != 0;  // with a 12-channel bed and order-3 input
    audio_context* c = nullptr;
    audio_create_context(&c, order, kFrames, kRate);
    audio_initialize_context(c);
    const int sources = objects + (full ? 12 : 0);
    std::vector<int> ids(static_cast<size_t>(sources));
    for (int i = 0; i < sources; ++i) {
        const float a = 6.2831853f * i / sources;
        const float p[3] = {std::sin(a), 0.2f, std::cos(a)};
        audio_add_source(c, SOURCE_SPATIALISED, p, &ids[static_cast<size_t>(i)], false);
    }
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> u(-0.3f, 0.3f);
    std::vector<float> signal(kFrames), hoa(16 * kFrames), out(2 * kFrames);
    for (float& v : signal) v = u(rng);
    for (float& v : hoa) v = u(rng);
    long block = 0;
    for (auto _ : state) {
        // The objects move a little every block, as dynamic metadata moves them.
        for (int i = 0; i < objects; ++i) {
            const float a = 6.2831853f * i / sources + 0.01f * static_cast<float>(block);
            const float p[3] = {2.0f * std::sin(a), 0.2f, 2.0f * std::cos(a)};
            audio_set_source_position(c, ids[static_cast<size_t>(i)], p);
        }
        for (int id : ids) audio_submit_source_buffer(c, id, signal.data(), kFrames);
        if (full) audio_submit_interleaved_ambisonic_buffer(c, hoa.data(), 3, 1, 1.0f);
        audio_get_interleaved_binaural_buffer(c, out.data(), kFrames, false);
        benchmark::DoNotOptimize(out.data());
        ++block;
    }
    state.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kFrames / kRate, benchmark::Counter::kIsRate);
    audio_destroy(c);
}

BENCHMARK(Render)->Args({1, 16, 0})->Args({3, 16, 0})->Args({7, 16, 0})->Args({7, 16, 1})->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
