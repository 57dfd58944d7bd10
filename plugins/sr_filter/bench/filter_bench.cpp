// The "sr" filter's own cost per frame, push to pull, over the real plug-in and
// engine on a machine where the engine supports no device, so every frame
// passes through:
//   valid_inline   the host's usual inline clone switched on: the frame goes
//                  through the guards and the engine call, which refuses it;
//   invalid_inline a clone left invalid: the queues only;
//   worker_thread  an active clone: the hand-over to the worker and back.
// Point ORVIA_PROC_CPUINFO at a cpuinfo without fphp/asimdhp for a device-less
// engine on any machine.
#include <benchmark/benchmark.h>

#include <dlfcn.h>

#include <cstdio>
#include <memory>

#include <orvia_host/AVZTFrame.h>
#include <orvia_host/IVideoFilter.h>
#include <orvia_host/filterPrototype.h>

#include "orvia_test/tree_paths.h"

namespace {

Orvia::IVideoFilter* prototype() {
    static Orvia::IVideoFilter* sr = [] {
        if (dlopen(orvia_test::buildPath(SR_FILTER_PLUGIN).c_str(), RTLD_NOW | RTLD_LOCAL) == nullptr) {
            std::fprintf(stderr, "filter_bench: %s\n", dlerror());
            return static_cast<Orvia::IVideoFilter*>(nullptr);
        }
        return filterPrototype::findVideoFilter("sr");
    }();
    return sr;
}

enum Mode { kValidInline, kInvalidInline, kWorker };

void pushToPull(benchmark::State& state, Mode mode) {
    if (prototype() == nullptr) {
        state.SkipWithError("the sr filter plug-in does not load");
        return;
    }
    const IZTFrame::videoInfo in{960, 540, IZTFrame::TEXTURE_FORMAT};
    const IZTFrame::videoInfo out{1920, 1080, IZTFrame::TEXTURE_FORMAT};
    std::unique_ptr<Orvia::IVideoFilter> filter(prototype()->clone(in, out, mode == kWorker));
    filter->init(0);
    if (mode != kInvalidInline) filter->setInvalid(false);

    std::unique_ptr<IZTFrame> frame = std::make_unique<ZTTextureFrame>(960, 540, 7);
    std::unique_ptr<IZTFrame> back;
    for (auto _ : state) {
        if (filter->push(frame, 0) != 0) {
            state.SkipWithError("push refused a frame into an empty filter");
            break;
        }
        while (filter->pull(back, 0) != 0) {
        }
        frame = std::move(back);
    }
    if (frame && frame->getInfo().video.width != 960) state.SkipWithError("the frame did not pass through");
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK_CAPTURE(pushToPull, valid_inline, kValidInline)->Unit(benchmark::kNanosecond);
BENCHMARK_CAPTURE(pushToPull, invalid_inline, kInvalidInline)->Unit(benchmark::kNanosecond);
BENCHMARK_CAPTURE(pushToPull, worker_thread, kWorker)->Unit(benchmark::kNanosecond)->UseRealTime();

BENCHMARK_MAIN();
