/*
 * Records each engine call and answers it from a script, so a test decides the result codes and
 * reads back what the filter passed. One State behind one mutex serves the three C entry points
 * and the test's accessors, since an active filter calls in from its worker thread. A test resets
 * the state, sets a script, drives the filter, then reads the records as copies.
 */
#include "fake_srqiv.h"

#include <orvia_platform/host_control.h>

#include <mutex>

#include "srqiv/srqiv.h"

namespace fake_srqiv {
namespace {

struct State {
    std::mutex mutex;
    Script script;
    std::vector<InitCall> inits;
    std::vector<FrameCall> frames;
    std::vector<uint64_t> released;
};

State& state() {
    static State s;
    return s;
}

}  // namespace

void reset() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.script = Script();
    s.inits.clear();
    s.frames.clear();
    s.released.clear();
}

void set_script(const Script& script) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.script = script;
}

std::vector<InitCall> init_calls() {
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().inits;
}

std::vector<FrameCall> frame_calls() {
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().frames;
}

std::vector<uint64_t> released_handles() {
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().released;
}

}  // namespace fake_srqiv

using fake_srqiv::state;

extern "C" int init_instance(void* unused1, void* unused2, const char* model_path,
                             uint64_t* out_handle, int update_interval_s, int selector) {
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // A null path is recorded as text, because building a std::string from a null pointer is
    // undefined.
    s.inits.push_back({unused1, unused2, model_path ? model_path : "<null>", update_interval_s,
                       selector});
    *out_handle = s.script.init_code == 0 ? s.script.handle : 0;
    return s.script.init_code;
}

extern "C" int do_super_resolution_with_texture(uint64_t handle, SRTextureParams* p) {
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Recorded before any result is written, so output_texture here is what the caller passed in.
    s.frames.push_back({handle, p->width, p->height, p->input_texture, p->is_external,
                        p->texture_transform, p->output_texture, p->add_watermark});
    // The clock moves before the code is looked at, so failing calls take time too: with frame_ms
    // 30 the filter measures 30 ms either way.
    orvia::host::clock_advance_ms(s.script.frame_ms);
    if (s.script.frame_code != 0) return s.script.frame_code;
    p->output_texture = p->input_texture + fake_srqiv::kTextureStep;
    p->output_width = 2 * p->width;
    p->output_height = 2 * p->height;
    p->output_handle = &s;
    return 0;
}

extern "C" int release_instance(uint64_t handle) {
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.released.push_back(handle);
    // The handle is recorded even when it does not match; after a failed init the filter releases
    // 0.
    return handle == s.script.handle ? 0 : 7;
}
