// The object and the per-frame road.
#include "srqiv/srqivext_backend.h"

#include <EGL/egl.h>
#include <GLES3/gl3.h>

#include <chrono>
#include <cstring>

#include "srqiv/dcnn_weights.h"
#include "srqiv/device_detection.h"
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

constexpr uint32_t kByteFormat = 1;  // AHARDWAREBUFFER_FORMAT_R8G8B8A8_UNORM
constexpr uint64_t kStage1Usage = 0x203;
constexpr uint64_t kStage4Usage = 0x130;

}  // namespace

// --- ExtModelSlot --------------------------------------------------------------

ExtModelSlot::ExtModelSlot(const SRQIVExtApi& api, int64_t interval_ms)
    : built_at_ms(wall_clock_ms()), update_interval_ms(interval_ms), api_(api) {}

ExtModelSlot::~ExtModelSlot() {
    if (compilation_ != nullptr) api_.compilation_free(compilation_);
}

// Holds the mutex for the whole inference, so set_compilation on another thread waits and cannot
// free the compilation while it runs.
int ExtModelSlot::run() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (compilation_ == nullptr) {
        QIV_LOGE("Fail to do SR with invalid SR compilation.\n");
        return 11;
    }
    if (!api_.inference_mem(compilation_)) {
        QIV_LOGE("Fail to inference on SRQIVExt.\n");
        return 99;
    }
    return 0;
}

// Takes ownership of the compilation. The input mark is cleared because the new compilation has
// its own memory, which makes the slot's next frame run serially in process. The slot's state is
// not changed here.
void ExtModelSlot::set_compilation(QIVModelCompilation* compilation) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (compilation_ != nullptr) api_.compilation_free(compilation_);
    compilation_ = compilation;
    holds_input_.store(false);
    built_at_ms.store(wall_clock_ms());
}

// The lock covers only the read: the pointer holds until the next set_compilation or the slot's
// end, and the caller must not free it.
QIVModelCompilation* ExtModelSlot::compilation() {
    std::lock_guard<std::mutex> lock(mutex_);
    return compilation_;
}

// The difference is taken as signed, so a clock set back gives a negative age and the slot counts
// as young. With an interval of 5000, an age of 5000 is not old yet and 5001 is.
bool ExtModelSlot::is_old(uint64_t now) const {
    return int64_t(now - built_at_ms.load()) > update_interval_ms;
}

// --- SRQIVExtBackend ---------------------------------------------------------

SRQIVExtBackend::SRQIVExtBackend(const SRQIVExtApi& api, std::shared_ptr<SRModelContainer> model_container,
                                 const ExtDevices& devices, int32_t update_interval_ms)
    : api_(api),
      decoded_kernel_(complemented(model_container->kernel_network)),
      decoded_main_(complemented(model_container->main_network)),
      channel_folding_(devices.channel_folding),
      kernel_fp32_(devices.kernel_fp32),
      update_interval_ms_(update_interval_ms),
      devices_(devices) {
    // The move has to wait until here, as the initialisers above still read both networks through
    // model_container.
    container = std::move(model_container);
    const int32_t c = container->channel_count;
    const char* key = container->spec_name.c_str();
    // 50 x 50 is only a starting shape for creating the model; process resizes the kernel model to
    // the real frame before compiling it.
    const QIVInputShapeMap kernel_shape{{"inmap", {1, c, 50, 50}}};
    kernel_model_ = api_.model_create(devices.kernel, decoded_kernel_.data(), int(decoded_kernel_.size()),
                                      &kernel_shape, key, nullptr);
    const QIVInputShapeMap main_shape{{"inmap", {1, c * channel_folding_, 50, 50}}};
    main_model_ = api_.model_create(devices.main, decoded_main_.data(), int(decoded_main_.size()), &main_shape,
                                    key, container->quant_params.c_str());
    // The returned array belongs to the caller. Without it scale and zero point both stay 0, which
    // process takes as missing and answers with 13.
    if (float* quant = api_.get_out_quant(main_model_, "outmap")) {
        out_scale_ = quant[0];
        out_zero_point_ = quant[1];
        delete[] quant;
    } else {
        QIV_LOGE("Cannot fetch quant information\n");
    }
    per_channel_ = api_.get_per_channel_support(main_model_);
    if (api_.get_dcnn_shape(main_model_, container->dcnn_tensor_name.c_str(), &dcnn_shape_))
        QIV_LOGI("DCNN shape:%d\n", int(dcnn_shape_.size()));
    else
        QIV_LOGE("Cannot get dcnn shape\n");
}

// The update thread works with both models, the kernel compilation and the slots, so it is joined
// before any of them is freed. The frame mutex lets a running process call finish first.
SRQIVExtBackend::~SRQIVExtBackend() {
    std::lock_guard<std::mutex> lock(frame_mutex_);
    join_update(update_thread_, &last_stage1_ms_);
    if (kernel_compilation_ != nullptr) api_.compilation_free(kernel_compilation_);
    if (kernel_model_ != nullptr) api_.model_free(kernel_model_);
    if (main_model_ != nullptr) api_.model_free(main_model_);
    slot_a_.reset();
    slot_b_.reset();
    preprocessed_input_.reset();
}

void SRQIVExtBackend::get_alignment(size_t* width_align, size_t* height_align) {
    *width_align = 4;  // lowfreq_block
    *height_align = 4;
}

// Holds the frame mutex while waiting, so no frame can start another update meanwhile; it must not
// be called from within process.
void SRQIVExtBackend::wait_for_update() {
    std::lock_guard<std::mutex> lock(frame_mutex_);
    join_update(update_thread_, nullptr);
}

// Sizes in model elements, where four channels pack 2 x 2 pixels into one. A 640 x 360 frame with
// c = 4 gives x = 320, y = 180 and n = 4 x 336 x 196 = 263424. main_rows is 196 unfolded; folded
// it is 8 + 98 = 106, as the two halves share overlap rows.
SRQIVExtBackend::Geometry SRQIVExtBackend::geometry(int width, int height) const {
    Geometry g;
    g.c = container->channel_count;
    g.fold = g.c == 1 ? 1 : 2;
    g.x = width / g.fold;
    g.y = height / g.fold;
    g.p = kPad;
    g.n = size_t(g.c) * size_t(g.x + 2 * g.p) * size_t(g.y + 2 * g.p);
    g.main_rows = channel_folding_ == 1 ? g.y + 2 * g.p : kFoldOverlapRows + (g.y + 2 * g.p) / 2;
    return g;
}

QIVInputShapeMap SRQIVExtBackend::main_input_shape(const Geometry& g) const {
    return {{"inmap", {1, channel_folding_ * g.c, g.main_rows, g.x + 2 * g.p}}};
}

// The kernel network sees an unpadded input scaled by the container's factor, with fractions cut
// off: a scale of 0.5 and y = 181 give 90 rows.
QIVInputShapeMap SRQIVExtBackend::kernel_input_shape(const Geometry& g) const {
    const float scale = container->kernel_input_scale;
    return {{"inmap", {1, g.c, int32_t(scale * float(g.y)), int32_t(scale * float(g.x))}}};
}

ExtFrameInfo SRQIVExtBackend::frame_info(const Geometry& g) const {
    ExtFrameInfo info;
    info.region = FrameRegion{0, 0, g.x, g.y, g.x, g.y, g.p};
    return info;
}

// Maps byte 0 to 0.0 and byte 255 to 1.0. The result is a separate copy that is handed on to
// start_update, so later frames may overwrite the source bytes.
uint16_t* SRQIVExtBackend::to_halves(const uint8_t* bytes, size_t n) {
    constexpr float kInv255 = 1.0f / 255.0f;
    uint16_t* halves = allocate_buffer<uint16_t>(ExtBuffer::kHalfFloats, n);
    if (halves == nullptr) return nullptr;
    for (size_t k = 0; k < n; ++k) halves[k] = float_to_half(float(bytes[k]) * kInv255);
    return halves;
}

// Renders the frame into a temporary buffer and starts an update of slot A with it. The frame
// itself shows nothing: 2 tells the caller that a build is under way, 14 that a buffer was missing
// and no update was started. The temporary bytes may go at return because the update gets the
// half-float copy.
int SRQIVExtBackend::start_first_build(const Geometry& g, const Stage1Step& stage1, const char* byte_message,
                                       const char* half_message) {
    std::unique_ptr<uint8_t[]> bytes(allocate_buffer<uint8_t>(ExtBuffer::kFrameBytes, g.n));
    if (!bytes) {
        QIV_LOGE("%s", byte_message);
        return 14;
    }
    stage1(bytes.get(), true);  // the result is not looked at: the update judges the input
    uint16_t* halves = to_halves(bytes.get(), g.n);
    if (halves == nullptr) {
        QIV_LOGE("%s", half_message);
        return 14;
    }
    start_update(slot_a_.get(), halves, frame_info(g));
    return 2;
}

// Replaces both slots and starts the first build on the new slot A. When renew_slots declines, no
// build is started and the frame ends with 2.
int SRQIVExtBackend::rebuild(const Geometry& g, const Stage1Step& stage1) {
    if (!renew_slots(this, model_lock_, update_thread_, &slot_a_, &slot_b_,
                     [&] { return std::make_unique<ExtModelSlot>(api_, update_interval_ms_); })) {
        return 2;
    }
    const int code = start_first_build(g, stage1, "Fail to allocate `processed_input_u8` during rebuild.\n",
                                       "Fail to allocate `copied_input` during rebuild.\n");
    // process cleared the request before calling here, so it is raised again to let the next frame
    // retry.
    if (code == 14) {
        QIV_LOGE("Fail to rebuild and set_need_rebuild() now.\n");
        set_need_rebuild();
    }
    return code;
}

ExtModelSlot* SRQIVExtBackend::choose_next(ExtModelSlot* cur, uint64_t now) const {
    // Above one hour the period means: no scheduled updates.
    if (update_interval_ms_ > kNoUpdatesAboveMs) return nullptr;
    // An interval of exactly 3600000 ms still gets here; one millisecond more turns scheduled
    // updates off.
    return slot_to_update(cur, slot_a_.get(), slot_b_.get(), now);
}

// Copies the prepared input into the slot's network memory, so no inference may be running on that
// slot. On failure it only logs and leaves the input mark as it was; a fresh slot then stays
// unmarked and the next frame runs serially again.
void SRQIVExtBackend::write_model_input(ExtModelSlot* cur, const Geometry& g) {
    QIVModelCompilation* compilation = cur->compilation();
    if (compilation == nullptr) {
        QIV_LOGE("Fail to fetch compilation for SRModel.\n");
        return;
    }
    void* memory = api_.get_in_memory(compilation, 0, nullptr);
    if (memory == nullptr) {
        QIV_LOGE("Fail to fetch mem for compilation.\n");
        return;
    }
    if (channel_folding_ == 2) {
        fold_model_input(2, preprocessed_input_.get(), static_cast<uint8_t*>(memory), g.x + 2 * g.p,
                         g.y + 2 * g.p, g.c, kFoldOverlapRows, frame_info(g).region);
    } else {
        std::memcpy(memory, preprocessed_input_.get(), g.n);
    }
    cur->mark_input_written();
}

// One frame from input to output, under the frame mutex. A new size recompiles the kernel network
// and renews the slots, and such a frame returns without a picture. Otherwise the newest ready
// slot runs, output draws its result and, last, an update of the other slot may start. 0 means the
// output was drawn.
int SRQIVExtBackend::process(int width, int height, const Stage1Step& stage1, const OutputStep& output,
                             bool allow_pipelining) {
    std::lock_guard<std::mutex> lock(frame_mutex_);
    // Reads and clears the request in one step, so a request arriving from another thread during
    // this frame is kept for the next one.
    bool rebuild_now = need_rebuild_.exchange(false);
    const Geometry g = geometry(width, height);
    const bool size_change = g.x != model_width_ || g.y != model_height_;
    // The kernel network failed to compile at this size. It is not tried again until the size
    // changes, and frames return 8 until then.
    if (!size_change && kernel_compilation_ == nullptr) return 8;
    if (size_change) {
        // Checked before the stored size changes: a frame turned away here leaves the old size in
        // place, so the next one sees the change again.
        if (!model_idle(model_lock_)) return 2;
        model_width_ = g.x;
        model_height_ = g.y;
        preprocessed_input_.reset(allocate_buffer<uint8_t>(ExtBuffer::kModelInput, g.n));
        if (!preprocessed_input_) {
            QIV_LOGE("Fail to allocate `preprocessed_ui8_ptr`.\n");
            // Forgetting the size makes the next frame count as a size change and try the
            // allocation again.
            model_width_ = model_height_ = 0;
            return 14;
        }
        // The lock was free: no update thread uses the kernel compilation now.
        if (update_thread_.joinable()) update_thread_.join();
        if (kernel_compilation_ != nullptr) api_.compilation_free(kernel_compilation_);
        const QIVInputShapeMap kernel_shape = kernel_input_shape(g);
        api_.model_resize(kernel_model_, &kernel_shape);
        kernel_compilation_ = api_.model_compile(kernel_model_);
        if (kernel_compilation_ == nullptr) {
            QIV_LOGE("Fail to compile model for kernel.\n");
            return 8;
        }
        QIV_LOGE("K-Model inference done, width:%d, height:%d\n", g.x, g.y);
        rebuild_now = true;
    }
    if (lookup_chip_cost(width, height)) {
        QIV_LOGE("Try to run on low end device without high-performance enabled.\n");
        return 9;
    }
    if (rebuild_now) return rebuild(g, stage1);

    // The slot to run.
    ExtModelSlot* cur = newest_ready_slot(slot_a_.get(), slot_b_.get());
    // No slot is ready: either a build is still running, or none is and one must be started here.
    if (cur == nullptr) {
        if (slot_building(slot_a_.get(), slot_b_.get())) {
            QIV_LOGE("Wait model to be initialized.\n");
            return 2;
        }
        const int code = start_first_build(g, stage1, "Fail to allocate `processed_input_u8` during rebuild\xE2\x80\x94" "2.\n",
                                           "Fail to allocate `copied_input` during rebuild-2.\n");
        if (code == 2) QIV_LOGE("Model state machine error.\n");
        return code;
    }
    QIVModelCompilation* compilation = cur->compilation();
    if (compilation == nullptr) {
        QIV_LOGE("Output model is null.\n");
        return 8;
    }
    const uint64_t now = wall_clock_ms();
    // Chosen before the inference but started only after the output has been drawn.
    ExtModelSlot* nxt = choose_next(cur, now);

    EGLContext context = eglGetCurrentContext();
    EGLTextureProxy* stage1_picture = stage1_proxy(this, width, height, context, kByteFormat, kStage1Usage, true);
    if (stage1_picture == nullptr) return 99;

    size_t main_in_size = 0;
    void* main_in = api_.get_in_memory(compilation, 0, &main_in_size);
    void* kernel_in = api_.get_in_memory(kernel_compilation_, 0, nullptr);
    if (main_in == nullptr || kernel_in == nullptr) {
        QIV_LOGE("Fail to fetch input buffer on SRQIVExt.\n");
        return 11;
    }
    // The folded input is larger than g.n because of the overlap: for 640 x 360 with c = 4 it is
    // 336 x 2 x 106 x 4 = 284928 bytes against 263424. A smaller memory would be overrun by
    // write_model_input.
    const size_t needed = size_t(g.x + 2 * g.p) * size_t(channel_folding_) * size_t(g.main_rows) * size_t(g.c);
    if (main_in_size < needed) {
        QIV_LOGE("Error: #bytes of O-Model is less than required.\n");
        set_need_rebuild();
        return 11;
    }
    if (api_.get_out_memory(compilation, 0, nullptr) == nullptr ||
        api_.get_out_memory(kernel_compilation_, 0, nullptr) == nullptr) {
        QIV_LOGE("Fail to fetch output buffer on SRQIVExt.\n");
        return 11;
    }

    EGLTextureProxy* picture = stage1_picture;
    EGLTextureProxy* map = nullptr;
    int code = 0;
    // A slot whose input memory holds no frame yet (the first frame on a
    // newly built slot) runs serially: pipelined, it would show the network's
    // output for an empty input.
    if (allow_pipelining && wall_clock_ms() - last_stage1_ms_ <= 100 && cur->holds_input()) {
        // The network runs on the previous frame's input while this frame is
        // rendered; the output shown is the previous frame's.
        InferenceThread<ExtModelSlot> inference(cur);
        // Called before stage1 renders this frame, so that the picture passed to output goes with
        // the previous frame's inference.
        EGLTextureProxy* stage4 = stage4_copy(this, width, height, context, make_format_stage(kByteFormat, 4),
                                              kStage4Usage, stage1_picture, inference);
        // Leaving the scope joins the inference thread through its destructor, so the slot is not
        // left running.
        if (stage4 == nullptr) return 99;
        // preprocessed_input_ still holds the previous frame here, which is the one being shown.
        // After stage1 the map would belong to the wrong frame.
        if (const int map_code = compute_lowfreq_map(width, height, preprocessed_input_.get(), &map)) {
            inference.join();
            return map_code;
        }
        const bool rendered = stage1(preprocessed_input_.get(), true);
        if (channel_folding_ == 2 && !rendered) {
            inference.join();
            return 12;
        }
        // The running inference reads the network's input memory: this
        // frame's input waits in preprocessed_input until it has finished.
        code = inference.join();
        // Stored for the next frame, which will run the network on it if it is pipelined on this
        // slot.
        write_model_input(cur, g);
        last_stage1_ms_ = wall_clock_ms();
        picture = stage4;
    } else {
        // Serial road: input, map and inference all belong to this frame, so the map is computed
        // after stage1 here, and the stage-1 picture is shown directly.
        if (!stage1(preprocessed_input_.get(), true)) return 12;
        write_model_input(cur, g);
        if (const int map_code = compute_lowfreq_map(width, height, preprocessed_input_.get(), &map))
            return map_code;
        // A next frame that reaches the check within 100 ms of this time may be pipelined; after a
        // longer pause the stored input is too old to show.
        last_stage1_ms_ = wall_clock_ms();
        code = cur->run();
    }
    if (code != 0) return code;

    void* result = api_.get_out_memory(cur->compilation(), 0, nullptr);
    if (result == nullptr) {
        QIV_LOGE("Fail to fetch inference result on SRQIVExt.\n");
        return 11;
    }
    // Both values are still 0 when the constructor got no quantisation data, and the output bytes
    // could not be turned back into values.
    if (out_scale_ == 0.0f && out_zero_point_ == 0.0f) {
        QIV_LOGE("Wrong Q information on output map\n");
        QIV_LOGE("Unexpected error occurs during post preocess.\n");
        return 13;
    }
    ExtFrameInfo info = frame_info(g);
    if (!output(result, nullptr, picture, map, out_scale_, out_zero_point_, info)) {
        QIV_LOGE("Unexpected error occurs during post preocess.\n");
        return 13;
    }
    // On both roads preprocessed_input_ now holds the current frame, so the weights are predicted
    // from the newest picture. The lambda defers the copy to half floats to update_next.
    update_next(
        update_thread_, nxt, [&] { return to_halves(preprocessed_input_.get(), g.n); },
        [&](ExtModelSlot* slot, uint16_t* input) { start_update(slot, input, info); },
        "Fail to allocate temp tensor during updating. Try later.\n");
    return 0;
}

// Fills the padded input in the layout compute_lowfreq_map reads: 2 x 2 groups for four channels,
// a plain plane for one. Any other channel count leaves the input untouched.
void SRQIVExtBackend::pre_process(void* locked_pixels, void* model_input, int width, int height, int stride,
                                  int channel_count) {
    const auto* pixels = static_cast<const uint8_t*>(locked_pixels);
    auto* input = static_cast<uint8_t*>(model_input);
    if (channel_count == 4)
        y_to_blocks_byte(input, pixels, width, height, stride, kPad);
    else if (channel_count == 1)
        y_to_plane_byte(input, pixels, width, height, stride, kPad);
}

// Rearranges the network's bytes into the stage-2 picture. The scale and zero point are not
// applied here; process passes them to the output step separately.
void SRQIVExtBackend::post_process(void* model_output, void*, void* locked_pixels, int width, int height,
                                   int stride, SRFrameInfo& info) {
    const auto* out = static_cast<const uint8_t*>(model_output);
    auto* stage2 = static_cast<uint8_t*>(locked_pixels);
    // The cast relies on info being the ExtFrameInfo that process handed to the output step; a
    // plain SRFrameInfo has no region.
    const FrameRegion& region = static_cast<ExtFrameInfo&>(info).region;
    const int32_t c = container->channel_count;
    // The border still around the network's output: with a model_pad of 0 all 8 padding elements
    // remain on each side.
    const int b = kPad - container->model_pad;
    if (c != 1 && c != 4) {
        QIV_LOGE("Unsupport in_channel: %d for post process\n", c);
        return;
    }
    // The layout depends on both folding and channel count. Only the folded one-channel case needs
    // the overlap rows and the region passed in.
    if (channel_folding_ == 2 && c == 4)
        unfold_bytes32_to_stage2(out, stage2, width, height, b, stride);
    else if (channel_folding_ == 2)
        unfold_bytes8_to_stage2(out, stage2, width, height, kFoldOverlapRows, b, stride, region);
    else if (c == 4)
        bytes16_to_stage2(out, stage2, width, height, b, stride);
    else
        bytes4_to_stage2(out, stage2, width, height, b, stride);
}

}  // namespace srqiv
