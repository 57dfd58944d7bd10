// The steps of the per-frame road that both network back ends take the same
// way around their two model slots: the model lock before a size change or a
// rebuild, a fresh pair of slots, the stage-1 and stage-4 proxies, and the
// weight update of the next slot after a frame. All run on the frame thread
// under the back end's frame mutex.
#pragma once

#include <EGL/egl.h>
#include <GLES3/gl3.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "srqiv/busy_flag.h"
#include "srqiv/egl_proxy_key.h"
#include "srqiv/egl_texture_proxy.h"
#include "srqiv/proxy_cache.h"
#include "srqiv/qiv_log.h"
#include "srqiv/slot_support.h"
#include "srqiv/sr_backend.h"
#include "srqiv/wall_clock.h"

namespace srqiv {

// Ends the back end's update thread (the caller holds the frame mutex); with
// `last_stage1_ms` also keeps a later frame from running pipelined (the
// destructors).
inline void join_update(std::thread& update_thread, uint64_t* last_stage1_ms) {
    if (last_stage1_ms != nullptr) *last_stage1_ms = 0;
    if (update_thread.joinable()) update_thread.join();
}

// True when no update holds the model lock (none can start meanwhile: the
// frame mutex is held); false, logged, while one does.
inline bool model_idle(BusyFlag& model_lock) {
    if (!model_lock.try_take()) {
        QIV_LOGE("K-Model is during procession. Try later.\n");
        return false;
    }
    model_lock.release();
    return true;
}

// Both slots anew (made by `make`) for a rebuild; false when an update holds
// the model lock, and the back end rebuilds at a later frame.
template <class Slot, class Make>
bool renew_slots(SRBackend* backend, BusyFlag& model_lock, std::thread& update_thread,
                 std::unique_ptr<Slot>* a, std::unique_ptr<Slot>* b, Make make) {
    if (!model_idle(model_lock)) {
        QIV_LOGE("Fail to rebuild and set_need_rebuild() now.\n");
        backend->set_need_rebuild();
        return false;
    }
    // No update runs (the lock was free); its thread may still be finishing.
    if (update_thread.joinable()) update_thread.join();
    *a = make();
    *b = make();
    return true;
}

// Whether either slot is being built (a frame then waits for it).
template <class Slot>
bool slot_building(const Slot* a, const Slot* b) {
    return a->state.load() == Slot::kBuilding || b->state.load() == Slot::kBuilding;
}

// The stage-1 proxy of a frame (made by the stage-1 step's rendering); null,
// logged, when it cannot be had.
inline EGLTextureProxy* stage1_proxy(SRBackend* backend, int width, int height, EGLContext context,
                                     uint32_t format, uint64_t usage, bool log_key) {
    const EGLProxyKey key{width, height, context, GL_NEAREST, backend, make_format_stage(format, 1), usage};
    EGLTextureProxy* proxy = acquire_proxy(&key, false, nullptr);
    if (proxy == nullptr) {
        if (log_key)
            QIV_LOGE("EGLTextureProxy not found, context:%p, backend:%p\n", context, static_cast<void*>(backend));
        QIV_LOGE("Fail to fetch stage-1 proxy.\n");
    }
    return proxy;
}

// A pipelined frame's picture: a stage-4 copy of its stage-1 picture, shown
// with the output the running inference gives for the previous frame. Gives
// the inference thread a head start first. Null, logged and with the
// inference joined, when it cannot be made.
template <class Slot>
EGLTextureProxy* stage4_copy(SRBackend* backend, int width, int height, EGLContext context, uint32_t format_stage,
                             uint64_t usage, EGLTextureProxy* stage1, InferenceThread<Slot>& inference) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const EGLProxyKey key{width, height, context, GL_NEAREST, backend, format_stage, usage};
    EGLTextureProxy* stage4 = acquire_proxy(&key, true, nullptr);
    if (stage4 == nullptr) {
        inference.join();
        QIV_LOGE("Fail to fetch stage 4 proxy.\n");
        return nullptr;
    }
    if (!stage4->copy_from(stage1)) {
        inference.join();
        QIV_LOGE("Fail to copy stage 4 proxy from stage 1.\n");
        return nullptr;
    }
    return stage4;
}

// After a frame: when a slot is due for fresh weights and its back-off has
// passed, its update starts on a copy of this frame's input (`copy_input`,
// null when out of memory) through `start`.
template <class Slot, class CopyInput, class Start>
void update_next(std::thread& update_thread, Slot* next, CopyInput copy_input, Start start,
                 const char* allocation_message) {
    if (next == nullptr) return;
    if (update_thread.joinable()) update_thread.join();
    if (wall_clock_ms() < next->not_before_ms.load()) return;
    uint16_t* input = copy_input();
    if (input == nullptr)
        QIV_LOGE("%s", allocation_message);
    else
        start(next, input);
}

}  // namespace srqiv
