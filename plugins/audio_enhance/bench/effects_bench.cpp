// Speed of each audio effect as a multiple of real time at 48 kHz, in calls
// of 1024 frames of noise.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "dialoguenhance.h"
#include "normalizer.h"
#include "surround.h"
#ifdef HAVE_ZEL
#include "tb_vr_audio.h"
#include "zel_log.h"
#endif

namespace {

// Together these make each call worth 1024 / 48000 s, about 21.3 ms of audio, the unit that the
// x_realtime figure counts in.
constexpr int kRate = 48000;
constexpr int kFrames = 1024;

// Returns n samples, not n frames, so callers multiply by the channel count. The fixed seed gives
// each run the same noise; 8000 of 32768 peaks at about a quarter of full scale.
std::vector<short> pcm(size_t n) {
    std::mt19937 rng(1);
    std::uniform_int_distribution<int> u(-8000, 8000);
    std::vector<short> v(n);
    for (auto& s : v) s = static_cast<short>(u(rng));
    return v;
}

void realtime(benchmark::State& state) {
    state.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kFrames / kRate, benchmark::Counter::kIsRate);
}

void Surround(benchmark::State& state) {
    const int type = static_cast<int>(state.range(0)), channels = static_cast<int>(state.range(1));
    // Created outside the timed loop, so the cost of setting up the effect stays out of the
    // figure. The last two arguments are the mode and the limiter.
    void* h = zel_CreateSurround(channels, kRate, type, 2, 1);
    auto in = pcm(static_cast<size_t>(kFrames) * channels);
    std::vector<short> out(2 * kFrames);
    for (auto _ : state) benchmark::DoNotOptimize(zel_ProcessSurround(h, in.data(), out.data(), kFrames));
    realtime(state);
    zel_ReleaseSurround(h);
}
// The product of both lists gives six runs. Types 1 and 13 are the ones the filter's options
// select as 3DSurround and MegaBass.
BENCHMARK(Surround)->ArgNames({"type", "channels"})->ArgsProduct({{1, 13}, {2, 6, 8}});

void Dialogue(benchmark::State& state) {
    void* h = zel_CreateDialoguEnhance(2, kRate, 1.0, 1.0, 1.5);
    auto in = pcm(2 * kFrames);
    std::vector<short> out(2 * kFrames);
    for (auto _ : state) benchmark::DoNotOptimize(zel_ProcessDialoguEnhance(h, in.data(), out.data(), kFrames, kRate));
    realtime(state);
    zel_ReleaseDialoguEnhance(h);
}
BENCHMARK(Dialogue);

void Normalizer(benchmark::State& state) {
    const int channels = static_cast<int>(state.range(0));
    void* h = zel_CreateNormalizer(channels, kRate);
    auto in = pcm(static_cast<size_t>(kFrames) * channels);
    // The normaliser keeps the channel count, so its output is as large as its input.
    std::vector<short> out(in.size());
    for (auto _ : state) benchmark::DoNotOptimize(zel_ProcessNormalizer(h, in.data(), out.data(), kFrames, channels));
    realtime(state);
    zel_ReleaseNormalizer(h);
}
BENCHMARK(Normalizer)->ArgName("channels")->Arg(2)->Arg(8);

#ifdef HAVE_ZEL
int quiet(const char*, size_t) { return 0; }

// Modes 1 mono, 2 stereo, 3 5.1, 4 7.1, 5 first-order ambisonics (renderer);
// 6 here stands for mode 5 through the SOFA chain.
void VrEffect(benchmark::State& state) {
    zel_SetLogCallback(quiet);
    const int which = static_cast<int>(state.range(0));
    const int mode = which == 6 ? 5 : which;
    // Indexed by mode, which starts at 1, so entry 0 is only a filler. Run 6 becomes mode 5 and so
    // gets 4 channels, 4096 floats a call.
    const int channels[] = {0, 1, 2, 6, 8, 4};
    TbVrAudio* h = CreateTbVrAudio(kFrames, kRate, mode, which == 6 ? ZEL_SOFA : nullptr);
    std::vector<float> in(static_cast<size_t>(kFrames) * channels[mode]), out(2 * kFrames);
    std::mt19937 rng(2);
    std::normal_distribution<float> g(0.f, 0.1f);
    for (auto& v : in) v = g(rng);
    SetTbVrAudio(h, 30.f, 0.f, 0.f);
    for (auto _ : state) benchmark::DoNotOptimize(ProcessTbVrAudio(h, in.data(), out.data(), kFrames));
    realtime(state);
    ReleaseTbVrAudio(h);
}
BENCHMARK(VrEffect)->ArgName("mode")->DenseRange(1, 6);
#endif

}  // namespace

BENCHMARK_MAIN();
