// The object and the per-frame road.
#include "srqiv/hiai_backend.h"

#include <EGL/egl.h>
#include <GLES3/gl3.h>

#include <chrono>
#include <cstring>

#include "hnq_interpreter/interpreter.h"
#include "srqiv/egl_proxy_key.h"
#include "srqiv/egl_texture_proxy.h"
#include "srqiv/ext_buffers.h"
#include "srqiv/pixel_convert.h"
#include "srqiv/proxy_cache.h"
#include "srqiv/qiv_log.h"
#include "srqiv/slot_road.h"
#include "srqiv/slot_support.h"
#include "srqiv/wall_clock.h"

namespace srqiv {
namespace {

// Runs one frame at a time through a neural upscaler: a stage-1 step fills the NPU input with half
// floats, the serving model slot runs, and an output step draws the result. Two slots hold builds
// of the main network, so one can be rebuilt on the update thread while the other serves.
// frame_mutex_ serialises frames, queries and teardown; model_lock_ marks an update in progress,
// and tensors_mutex_ guards the NPU tensors that the update thread may replace. Until a slot is
// ready, frames return 2 and the caller gets no picture.
constexpr uint32_t kHalfFormat = 22;  // AHARDWAREBUFFER_FORMAT_R16G16B16A16_FLOAT
constexpr uint64_t kStage1Usage = 0x203;
constexpr uint64_t kStage4Usage = 0x130;

}  // namespace

// Loads the small kernel network that predicts weights on the CPU. Its input is shaped later, when
// process first sees a frame size, and the slots are not created here either.
SRHiAIBackend::SRHiAIBackend(std::shared_ptr<SRModelContainer> model_container) {
    container = std::move(model_container);
    cpu_net_ = hnq::ModelInterpreter::loadFromComplementedBuffer(container->kernel_network.data(),
                                                                container->kernel_network.size());
    if (cpu_net_ == nullptr) return;
    // Static, so the pointer kept in the config stays valid after the constructor returns.
    static const hnq::BackendTuning zero_tuning{};
    hnq::SessionConfig config;
    config.forwardType = hnq::FORWARD_CPU;
    config.threadCount = 2;
    config.tuning = &zero_tuning;
    const hnq::RuntimeSet runtimes = cpu_net_->createRuntimes({config});
    cpu_session_ = cpu_net_->createSessionOnRuntimes(config, runtimes);
}

SRHiAIBackend::~SRHiAIBackend() {
    std::lock_guard<std::mutex> lock(frame_mutex_);
    // The update thread uses the CPU session, the slots and the tensors, so it has to end before
    // any of them is freed.
    join_update(update_thread_, &last_stage1_ms_);
    if (cpu_net_ != nullptr) {
        if (cpu_session_ != nullptr) cpu_net_->dropSession(cpu_session_);
        delete cpu_net_;
    }
    // The slots go before the tensors because their main sessions are bound to them.
    slot_a_.reset();
    slot_b_.reset();
    npu_output_.reset();
    npu_input_.reset();
}

// Sizes aligned to 8 x 4 also divide evenly by the fold of 2 that four-channel models use.
void SRHiAIBackend::get_alignment(size_t* width_align, size_t* height_align) {
    *width_align = 8;
    *height_align = 4;
}

// Holds the frame lock during the join, so frames wait too. This cannot deadlock as long as the
// update thread never takes frame_mutex_.
void SRHiAIBackend::wait_for_update() {
    std::lock_guard<std::mutex> lock(frame_mutex_);
    join_update(update_thread_, nullptr);
}

// Index 0 is slot A and any other index slot B; -1 means the slot object does not exist yet. The
// lock keeps the pointer from being renewed during the read, while the atomic covers changes by
// the update thread.
int32_t SRHiAIBackend::slot_state(int index) {
    std::lock_guard<std::mutex> lock(frame_mutex_);
    HiAIModelSlot* s = index == 0 ? slot_a_.get() : slot_b_.get();
    return s != nullptr ? s->state.load() : -1;
}

uint64_t SRHiAIBackend::slot_built_at(int index) {
    std::lock_guard<std::mutex> lock(frame_mutex_);
    HiAIModelSlot* s = index == 0 ? slot_a_.get() : slot_b_.get();
    return s != nullptr ? s->built_at_ms.load() : 0;
}

uint64_t SRHiAIBackend::slot_not_before(int index) {
    std::lock_guard<std::mutex> lock(frame_mutex_);
    HiAIModelSlot* s = index == 0 ? slot_a_.get() : slot_b_.get();
    return s != nullptr ? s->not_before_ms.load() : 0;
}

// Derives the model's size from the frame's. A four-channel model sees 2 x 2 pixels as one
// position, so both sides are halved; the border p is at least 8 on each side.
SRHiAIBackend::Geometry SRHiAIBackend::geometry(int width, int height) const {
    Geometry g;
    g.c = container->channel_count;
    g.fold = g.c == 4 ? 2 : 1;
    g.x = width / g.fold;
    g.y = height / g.fold;
    g.p = container->model_pad > 8 ? container->model_pad : 8;
    // Element count, not bytes. A 64 x 32 frame with border 8 gives 1 * 48 * 80 = 3840 for one
    // channel, and 4 * 32 * 48 = 6144 for four.
    g.n = size_t(g.c) * size_t(g.y + 2 * g.p) * size_t(g.x + 2 * g.p);
    return g;
}

HiAIFrameInfo SRHiAIBackend::frame_info(const Geometry& g, int width, int height) const {
    HiAIFrameInfo info;
    info.region = FrameRegion{0, 0, g.x, g.y, width, height, g.p};
    return info;
}

// Starts a build of slot A from the current frame. Returns 2 once the update is under way, or 14
// when the input copy cannot be allocated. The buffer then belongs to the update thread, which
// frees it.
int SRHiAIBackend::start_first_build(const Geometry& g, const Stage1Step& stage1, const char* allocation_message,
                                     bool report_rebuild) {
    uint16_t* input = allocate_buffer<uint16_t>(ExtBuffer::kHalfFloats, g.n);
    if (input == nullptr) {
        QIV_LOGE("%s", allocation_message);
        if (report_rebuild) {
            QIV_LOGE("Fail to rebuild and set_need_rebuild() now.\n");
            set_need_rebuild();
        }
        return 14;
    }
    stage1(input, true);  // the result is not looked at: the update judges the input
    start_update(slot_a_.get(), input, frame_info(g, g.x * g.fold, g.y * g.fold));
    return 2;
}

HiAIModelSlot* SRHiAIBackend::choose_next(HiAIModelSlot* cur, uint64_t now) const {
    return slot_to_update(cur, slot_a_.get(), slot_b_.get(), now);
}

int SRHiAIBackend::process(int width, int height, const Stage1Step& stage1, const OutputStep& output,
                           bool allow_pipelining) {
    std::lock_guard<std::mutex> lock(frame_mutex_);
    // Reads and clears the request in one step, so a request made while this frame runs is kept
    // for the next one.
    bool rebuild = need_rebuild_.exchange(false);
    const Geometry g = geometry(width, height);
    if (g.x != model_width_ || g.y != model_height_) {
        // An update may be running the CPU session that is about to be resized. Leaving before the
        // new size is stored makes the next frame of that size try again.
        if (!model_idle(model_lock_)) return 2;
        model_width_ = g.x;
        model_height_ = g.y;
        const float scale = container->kernel_input_scale;
        if (cpu_session_ != nullptr) {
            hnq::Tensor* in = cpu_net_->sessionInput(cpu_session_, nullptr);
            if (in != nullptr) {
                // The kernel network sees a scaled-down frame without border: a one-channel 64 x
                // 32 frame at scale 0.5 gives {1, 1, 16, 32}.
                cpu_net_->setTensorShape(in, {1, g.c, int(scale * float(g.y)), int(scale * float(g.x))});
                cpu_net_->resizeSession(cpu_session_);
            }
        }
        rebuild = true;
    }
    if (rebuild) {
        // A slot is given its model size at construction, so a change of size needs new slot
        // objects rather than another build of the old ones.
        if (!renew_slots(this, model_lock_, update_thread_, &slot_a_, &slot_b_, [&] {
                return std::make_unique<HiAIModelSlot>(g.x, g.y, *container, kUpdateIntervalMs);
            })) {
            return 2;
        }
        return start_first_build(g, stage1, "Fail to allocate `copied_input` during rebuild.\n", true);
    }

    HiAIModelSlot* cur = newest_ready_slot(slot_a_.get(), slot_b_.get());
    if (cur == nullptr) {
        if (slot_building(slot_a_.get(), slot_b_.get())) {
            QIV_LOGI("Wait model to be initialized.\n");
            return 2;
        }
        // Neither slot is ready or building, as after a first update that gave up on a flat frame
        // and put the state back to empty. This frame's content gets the next try.
        const int code = start_first_build(g, stage1, "Fail to allocate `copied_input` during rebuild\xE2\x80\x94" "2.\n",
                                           false);
        if (code == 2) QIV_LOGI("Model state machine error.\n");
        return code;
    }
    const uint64_t now = wall_clock_ms();
    // The slot is chosen here, but its update starts only after this frame's output has been
    // drawn.
    HiAIModelSlot* nxt = choose_next(cur, now);

    EGLContext context = eglGetCurrentContext();
    EGLTextureProxy* stage1_picture = stage1_proxy(this, width, height, context, kHalfFormat, kStage1Usage, false);
    if (stage1_picture == nullptr) return 99;

    std::shared_ptr<hiai::AiTensor> input;
    {
        // The update thread swaps npu_input_ under this mutex. The shared pointer taken here keeps
        // the tensor alive for the rest of the frame, even if it is replaced meanwhile.
        std::lock_guard<std::mutex> tensors(tensors_mutex_);
        input = npu_input_;
    }
    // A ready slot is bound to the NPU input, which an update made.
    auto* input_halves = input ? static_cast<uint16_t*>(input->GetBuffer()) : nullptr;
    if (input_halves == nullptr || size_t(input->GetSize()) < g.n * sizeof(uint16_t)) {
        QIV_LOGE("Unexpected error occurs during post preocess.\n");
        return 13;
    }
    EGLTextureProxy* picture = stage1_picture;
    int code = 0;
    // The first frame on the NPU input runs serially: pipelined, it would show
    // the network's output for an input never written.
    if (allow_pipelining && wall_clock_ms() - last_stage1_ms_ <= 100 && input_written_) {
        // The network runs on the previous frame's input while this frame is
        // rendered into a buffer of its own; it moves into the NPU input once
        // the run has finished. The output shown is the previous frame's.
        pending_input_.resize(g.n);
        InferenceThread<HiAIModelSlot> inference(cur);
        // The copy has to precede stage1 below: it keeps the previous frame's picture, which
        // belongs with the network output being computed now.
        EGLTextureProxy* stage4 = stage4_copy(this, width, height, context, make_format_stage(kHalfFormat, 4),
                                              kStage4Usage, stage1_picture, inference);
        if (stage4 == nullptr) return 99;
        stage1(pending_input_.data(), true);
        code = inference.join();
        // Copied even if the run reported an error, so the next pipelined run still finds this
        // frame as its input.
        std::memcpy(input_halves, pending_input_.data(), g.n * sizeof(uint16_t));
        last_stage1_ms_ = wall_clock_ms();
        picture = stage4;
    } else {
        if (!stage1(input_halves, true)) return 12;
        // The update thread clears this flag whenever it makes new tensors, which sends the
        // following frame down this serial branch once more.
        input_written_ = true;
        last_stage1_ms_ = wall_clock_ms();
        code = cur->run();
    }
    if (code != 0) return code;

    void* result = g.c == 4 || g.c == 1 ? cur->output_memory() : nullptr;
    HiAIFrameInfo info = frame_info(g, width, height);
    if (result == nullptr || !output(result, nullptr, picture, nullptr, -1.0f, -1.0f, info)) {
        QIV_LOGE("Unexpected error occurs during post preocess.\n");
        return 13;
    }
    update_next(
        update_thread_, nxt,
        [&]() -> uint16_t* {
            // The next frame writes over the NPU input while the update may still be reading, so
            // the update gets its own copy and frees it when done.
            uint16_t* copy = allocate_buffer<uint16_t>(ExtBuffer::kHalfFloats, g.n);
            if (copy != nullptr) std::memcpy(copy, input_halves, g.n * sizeof(uint16_t));
            return copy;
        },
        [&](HiAIModelSlot* slot, uint16_t* input) { start_update(slot, input, info); },
        "Fail to allocate `copied_input` during rebuild.\n");
    return 0;
}

// Turns the locked stage-1 pixels into the bordered model input: 2 x 2 blocks for four channels, a
// single plane for one. Any other count is logged and leaves the input unwritten.
void SRHiAIBackend::pre_process(void* locked_pixels, void* model_input, int width, int height, int stride,
                                int channel_count) {
    const auto* pixels = static_cast<const uint16_t*>(locked_pixels);
    auto* input = static_cast<uint16_t*>(model_input);
    // Must agree with geometry() and the slot's pad_, or the rows written here would not line up
    // with the tensor's.
    const int p = container->model_pad > 8 ? container->model_pad : 8;
    if (channel_count == 4)
        y_to_blocks_half(input, pixels, width, height, stride, p);
    else if (channel_count == 1)
        y_to_plane_half(input, pixels, width, height, stride, p);
    else
        QIV_LOGE("Input channel: %d doesn't support\n", channel_count);
}

void SRHiAIBackend::post_process(void* model_output, void*, void* locked_pixels, int width, int height,
                                 int stride, SRFrameInfo& info) {
    const auto* out = static_cast<const uint16_t*>(model_output);
    auto* stage2 = static_cast<uint16_t*>(locked_pixels);
    const FrameRegion& region = static_cast<HiAIFrameInfo&>(info).region;
    // The output keeps whatever border the model did not consume. With a border of 8 and a model
    // pad of 0, 8 remain to be skipped; with a pad of 10 the border is 10 and nothing remains.
    const int b = region.border - container->model_pad;
    if (container->channel_count == 4)
        planes16_half_to_stage2(out, stage2, width, height, stride, b);
    else if (container->channel_count == 1)
        planes4_half_to_stage2(out, stage2, width, height, stride, b);
}

}  // namespace srqiv
