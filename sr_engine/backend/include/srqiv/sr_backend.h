// The abstract back end: one object is one SR instance. The frame road hands
// `process` two step functions that render, lock and convert the stage
// pictures on the calling thread; the back end runs its network between them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "srqiv/model_container.h"

class EGLTextureProxy;

namespace srqiv {

// The record a back end hands through the output step to its own
// post_process; each back end derives its own.
struct SRFrameInfo {
    virtual ~SRFrameInfo() = default;
};

// Renders the input into the stage-1 proxy and converts it into `model_input`.
using Stage1Step = std::function<bool(void* model_input, bool finish)>;
// Writes the network output into the stage-2 proxy and renders the final picture.
using OutputStep = std::function<bool(void* model_output, void* model_output2, EGLTextureProxy* origin,
                                      EGLTextureProxy* low_freq_map, float out_scale,
                                      float out_zero_point, SRFrameInfo& info)>;

// Both network back ends keep two model slots: frames run on the ready slot
// built last, while the other one is rebuilt with fresh weights. A slot has
// `state` (Slot::kEmpty, kReady, kBuilding), `built_at_ms` and `is_old(now)`.
template <class Slot>
Slot* newest_ready_slot(Slot* a, Slot* b) {
    const int32_t sa = a->state.load(), sb = b->state.load();
    if (sa == Slot::kReady && sb == Slot::kReady)
        return a->built_at_ms.load() > b->built_at_ms.load() ? a : b;
    if (sa == Slot::kReady) return a;
    if (sb == Slot::kReady) return b;
    return nullptr;
}

// The slot to rebuild after a frame on `cur`, or null: the other slot once
// both are old, or the empty second slot once the first is old; never while
// an old build of the other slot is still running.
template <class Slot>
Slot* slot_to_update(Slot* cur, Slot* a, Slot* b, uint64_t now) {
    Slot* other = cur == a ? b : a;
    const int32_t other_state = other->state.load();
    const bool other_old = other->is_old(now);
    if (other_old && other_state == Slot::kBuilding) return nullptr;
    if (cur->is_old(now) && other_old && other_state == Slot::kReady) return other;
    if (cur == a && cur->is_old(now) && other_state == Slot::kEmpty) return other;
    return nullptr;
}

}  // namespace srqiv

namespace srqiv::cl {
class LiteClNetwork;
}

class SRBackend {
public:
    SRBackend() = default;
    SRBackend(const SRBackend&) = delete;
    SRBackend& operator=(const SRBackend&) = delete;

    // Rounding steps of the frame size (powers of two); 0 means no rounding.
    virtual void get_alignment(size_t* width_align, size_t* height_align) = 0;
    virtual ~SRBackend() = default;
    // One frame at the aligned size; 0 or the back end's code.
    virtual int process(int width, int height, const srqiv::Stage1Step& stage1,
                        const srqiv::OutputStep& output, bool allow_pipelining) = 0;
    virtual void post_process(void* model_output, void* model_output2, void* locked_pixels, int width,
                              int height, int stride, srqiv::SRFrameInfo& info) = 0;
    virtual void pre_process(void* locked_pixels, void* model_input, int width, int height, int stride,
                             int channel_count) = 0;
    virtual void set_need_rebuild() = 0;
    // Handed to the stage-1 render, which does not use it.
    virtual float render_param() = 0;
    // AHardwareBuffer format of the stage-1 and stage-2 buffers.
    virtual int buffer_format() = 0;

    // Members in this order; destroyed in reverse.
    std::shared_ptr<srqiv::SRModelContainer> container;
    std::mutex instance_mutex;
    // The back end's lite OpenCL network, made on the first liteNetwork()
    // call (null when this device has no usable OpenCL GPU).
    std::shared_ptr<srqiv::cl::LiteClNetwork> lite_network;
    std::mutex reserved_mutex;
    // Set by the release under the instance mutex: a frame that got the
    // instance before its release finds it released and does nothing.
    bool released = false;
    bool lite_requested = false;

    // The lite network, made once on the process-wide OpenCL runtime; later
    // calls return the same pointer, null included. Not locked: for the back
    // end's own thread. (Defined with the OpenCL road, sr_engine/opencl.)
    std::shared_ptr<srqiv::cl::LiteClNetwork>& liteNetwork();
    bool hasLiteNetwork();
};
