// The update thread: the kernel network predicts the DCNN weights from a crop
// of the frame; they are folded, quantised, written into the main network,
// which is compiled again into the slot being updated.
#include <cmath>
#include <cstring>

#include "srqiv/dcnn_weights.h"
#include "srqiv/qiv_log.h"
#include "srqiv/srqivext_backend.h"
#include "srqiv/wall_clock.h"

namespace srqiv {

void SRQIVExtBackend::start_update(ExtModelSlot* slot, uint16_t* input, const ExtFrameInfo& info) {
    // Marks the slot as building and keeps its former state, which the thread puts back if the
    // update is given up.
    const int32_t remembered = slot->state.exchange(ExtModelSlot::kBuilding);
    // Assigning to a std::thread that is still joinable ends the program, so the previous update
    // is waited for first. By then it has also released model_lock_.
    if (update_thread_.joinable()) update_thread_.join();
    // Taken on the calling thread and released by the update thread on each of its ways out, so
    // the lock must be of a kind that another thread may release.
    model_lock_.take();
    update_thread_ = std::thread(&SRQIVExtBackend::run_weight_update, this, info, slot, input, remembered);
}

void SRQIVExtBackend::run_weight_update(ExtFrameInfo info, ExtModelSlot* slot, uint16_t* input,
                                        int32_t remembered) {
    // The thread owns the input buffer from here on, so the early returns free it as well.
    const std::unique_ptr<uint16_t[]> owned(input);
    const int32_t x = info.region.width, y = info.region.height;
    const int32_t c = container->channel_count, f = channel_folding_;
    // Every way out but a finished build puts the slot back as it was.
    auto give_up = [&](uint64_t pause_ms) {
        slot->state.store(remembered);
        if (pause_ms != 0) slot->not_before_ms.store(wall_clock_ms() + pause_ms);
        model_lock_.release();
    };
    // The slot is still paused from an earlier failure. Passing 0 leaves that deadline as it is
    // instead of pushing it further out.
    if (wall_clock_ms() < slot->not_before_ms.load()) return give_up(0);

    constexpr float kBright = 0.11764706f;  // 30 / 255
    const size_t pixels = size_t(x) * size_t(y);
    size_t bright = 0;
    for (size_t k = 0; k < pixels; ++k) bright += half_to_float(input[k]) > kBright ? 1 : 0;
    // For 64 x 32 the limit is 204 (204.8 truncated): with 203 bright values the update is put off
    // for two seconds, before any inference is spent on a dark frame.
    if (bright < size_t(double(pixels) * 0.1)) return give_up(2000);

    if (dcnn_shape_.empty()) {
        QIV_LOGE("Wrong DCNN shape\n");
        return give_up(10000);
    }
    // Missing dimensions read as 0, so a shape that is too short can be unpacked here and is
    // refused by the size test below.
    const std::array<int32_t, 4> d{dcnn_shape_[0], dcnn_shape_.size() > 1 ? dcnn_shape_[1] : 0,
                                   dcnn_shape_.size() > 2 ? dcnn_shape_[2] : 0,
                                   dcnn_shape_.size() > 3 ? dcnn_shape_[3] : 0};
    // Sizes before folding: j and k are the outer dimensions divided by f, i is the number of
    // spatial taps. For d = {4, 1, 1, 4} and f = 2 they are 2, 2 and 1, so the container must
    // state 4 elements.
    const int64_t j = d[0] / f, k = d[3] / f, i = int64_t(d[1]) * d[2];
    const int64_t g = container->dcnn_element_count;
    // Folding spreads square kernels of equal channel counts only.
    const bool foldable = f == 1 || (d[0] == d[3] && d[1] == d[2] && d[0] % f == 0);
    // run_kernel_network depends on this match, since its loops write j * i * k values into a
    // vector of g elements.
    if (dcnn_shape_.size() != 4 || g <= 0 || g != j * i * k || !foldable) {
        QIV_LOGE("DCNN element doesn't match\n");
        return give_up(0);
    }
    std::vector<float> weights(size_t(g), 0.0f);
    if (run_kernel_network(x, y, input, &weights) != 0) {
        QIV_LOGE("Update failed\n");
        return give_up(2000);
    }
    if (f != 1) weights = fold_weights(weights, d, f);
    // Per-channel quantisation gives one scale for each of the d[0] outputs, per-tensor a single
    // scale. q lives until the function returns, so the pointers passed below stay valid through
    // the compile.
    const QuantisedWeights q = per_channel_ ? quantise_per_channel(weights, d[0]) : quantise_per_tensor(weights);
    api_.update_initializer(main_model_, container->dcnn_tensor_name.c_str(), q.bytes.data(), int(q.bytes.size()),
                            &q.scales, q.zero_point);
    Geometry geo;
    geo.c = c;
    geo.x = x;
    geo.y = y;
    geo.p = kPad;
    // With folding the network sees half the padded rows plus an overlap: 40 padded rows become
    // kFoldOverlapRows + 20.
    geo.main_rows = f == 1 ? y + 2 * kPad : kFoldOverlapRows + (y + 2 * kPad) / 2;
    const QIVInputShapeMap shape = main_input_shape(geo);
    api_.model_resize(main_model_, &shape);
    // The compilation is stored before the state turns ready, so a frame that sees kReady also
    // finds it. A null compilation is stored too, and such a frame then returns 8.
    slot->set_compilation(api_.model_compile(main_model_));
    slot->state.store(ExtModelSlot::kReady);
    model_lock_.release();
}

// Returns 0 on success and 99 otherwise. A failed run may leave weights partly filled, so the
// caller must drop them.
int SRQIVExtBackend::run_kernel_network(int32_t x, int32_t y, const uint16_t* input,
                                        std::vector<float>* weights) {
    const int32_t c = container->channel_count, p = kPad;
    const size_t e = kernel_fp32_ ? 4 : 2;
    const float scale = container->kernel_input_scale;
    // Both products are truncated: a scale of 0.5 turns 33 rows into 16.
    const int32_t hk = int32_t(scale * float(y)), wk = int32_t(scale * float(x));
    const size_t g = weights->size();
    size_t in_size = 0, out_size = 0;
    void* in = api_.get_in_memory(kernel_compilation_, 0, &in_size);
    void* out = api_.get_out_memory(kernel_compilation_, 0, &out_size);
    if (in == nullptr || out == nullptr) {
        QIV_LOGE("Fail to fetch io memory for kernel compilation.\n");
        return 99;
    }
    // Checked before copying, since the loop below writes exactly this many bytes. A 16 x 32
    // window with one channel needs 1024 bytes in fp16 and 2048 in fp32.
    if (in_size < size_t(hk) * size_t(wk) * size_t(c) * e) {
        QIV_LOGE("Error: #bytes of K-Model.input is less than required.\n");
        return 99;
    }
    if (out_size < g * e) {
        QIV_LOGE("Error: #bytes of K-Model.output is less than required.\n");
        return 99;
    }
    QIV_LOGE("K-inference :input_h:%d, input_w:%d\n", hk, wk);
    // A window of hk rows centred vertically, starting at the picture's left
    // edge; the input memory holds the positions row by row with their c
    // values together, as the model input does.
    const size_t row_values = size_t(wk) * size_t(c);
    for (int32_t r = 0; r < hk; ++r) {
        // The buffer has p extra positions on each side. With y = 32, x = 64, p = 2 and hk = 16,
        // the first row starts at 10 * 68 + 2 = 682.
        const size_t position = size_t((y + 2 * p - hk) / 2 + r) * size_t(x + 2 * p) + size_t(p);
        const uint16_t* source = input + position * size_t(c);
        if (kernel_fp32_) {
            float* target = static_cast<float*>(in) + size_t(r) * row_values;
            for (size_t v = 0; v < row_values; ++v) target[v] = half_to_float(source[v]);
        } else {
            std::memcpy(static_cast<uint16_t*>(in) + size_t(r) * row_values, source, row_values * 2);
        }
    }
    // Weights of a failed run are never used.
    if (!api_.inference_mem(kernel_compilation_)) {
        QIV_LOGE("Fail to inference kernel network.\n");
        return 99;
    }
    const std::vector<int32_t>& d = dcnn_shape_;
    const size_t j = size_t(d[0] / channel_folding_), kk = size_t(d[3] / channel_folding_);
    const size_t i = size_t(d[1]) * size_t(d[2]);
    // Reorders the output from (block, row, col) to (block, col, row), so the j values of one tap
    // end up side by side. With j = 2 and i = 9, block 0, row 1, col 3 moves from index 12 to
    // index 7.
    for (size_t block = 0; block < kk; ++block)
        for (size_t row = 0; row < j; ++row)
            for (size_t col = 0; col < i; ++col) {
                const size_t source = (block * j + row) * i + col;
                const float v = kernel_fp32_ ? static_cast<const float*>(out)[source]
                                             : half_to_float(static_cast<const uint16_t*>(out)[source]);
                // One NaN or infinity rejects the whole run, so it can't reach the scales or bytes
                // of the main network.
                if (!std::isfinite(v)) {
                    QIV_LOGE("Kernel network gave a value that is not finite.\n");
                    return 99;
                }
                (*weights)[(block * i + col) * j + row] = v;
            }
    QIV_LOGE("K-inference done\n");
    return 0;
}

}  // namespace srqiv
