// The update thread: the kernel network on the CPU predicts the DCNN weights
// from a centred crop of the frame, and the slot is built again with them.
#include <cmath>
#include <memory>

#include <orvia_common/half_float.h>

#include "hnq_interpreter/interpreter.h"
#include "srqiv/ext_buffers.h"
#include "srqiv/hiai_backend.h"
#include "srqiv/qiv_log.h"
#include "srqiv/wall_clock.h"

namespace srqiv {

void SRHiAIBackend::start_update(HiAIModelSlot* slot, uint16_t* input, const HiAIFrameInfo& info) {
    const int32_t remembered = slot->state.exchange(HiAIModelSlot::kBuilding);
    if (update_thread_.joinable()) update_thread_.join();
    model_lock_.take();
    const size_t n = size_t(container->channel_count) * size_t(info.region.height + 2 * info.region.border) *
                     size_t(info.region.width + 2 * info.region.border);
    update_thread_ = std::thread(&SRHiAIBackend::run_weight_update, this, info, slot, input, n, remembered);
}

void SRHiAIBackend::run_weight_update(HiAIFrameInfo info, HiAIModelSlot* slot, uint16_t* input, size_t n,
                                      int32_t remembered) {
    const std::unique_ptr<uint16_t[]> owned(input);
    // Every way out but a finished build puts the slot back as it was.
    auto give_up = [&](uint64_t pause_ms) {
        slot->state.store(remembered);
        if (pause_ms != 0) slot->not_before_ms.store(wall_clock_ms() + pause_ms);
        model_lock_.release();
    };
    if (wall_clock_ms() < slot->not_before_ms.load()) return give_up(0);
    std::unique_ptr<float[]> floats(allocate_buffer<float>(ExtBuffer::kGradients, n));
    if (!floats) {
        QIV_LOGE("Fail to allocate `fp32_data` during updating.\n");
        return give_up(0);
    }
    size_t bright = 0;
    for (size_t k = 0; k < n; ++k) {
        floats[k] = orvia::half_to_float(input[k]);
        bright += floats[k] > 0.117f ? 1 : 0;
    }
    // Too flat a frame says little about the picture: try again later.
    if (n < 1 || bright <= size_t(double(n) * 0.1)) return give_up(2000);

    // A kernel run that gives no usable weights (non-finite ones included)
    // leaves the slot as it was and waits before the next try, as a flat
    // frame does: left building, the slot would never be chosen again, and
    // on the first build every frame would answer 2 until the size changed.
    std::vector<float> weights;
    if (!run_kernel_network(info, floats.get(), &weights)) {
        QIV_LOGE("Fail to update. Maybe NPU is not valid.\n");
        return give_up(2000);
    }
    const int32_t c = container->channel_count, p = info.region.border;
    const uint32_t rows = uint32_t(info.region.height + 2 * p), cols = uint32_t(info.region.width + 2 * p);
    const uint32_t out_border = uint32_t(p - container->model_pad);
    std::shared_ptr<hiai::AiTensor> in, out;
    {
        std::lock_guard<std::mutex> lock(tensors_mutex_);
        const bool fits = npu_input_ && npu_input_->GetTensorDimension().GetChannel() == uint32_t(c) &&
                          npu_input_->GetTensorDimension().GetHeight() == rows &&
                          npu_input_->GetTensorDimension().GetWidth() == cols;
        if (!fits) {
            auto new_in = std::make_shared<hiai::AiTensor>();
            auto new_out = std::make_shared<hiai::AiTensor>();
            const hiai::TensorDimension in_dim(1, uint32_t(c), rows, cols);
            const hiai::TensorDimension out_dim(1, uint32_t(4 * c), uint32_t(info.region.height) + 2 * out_border,
                                                uint32_t(info.region.width) + 2 * out_border);
            if (new_in->Init(&in_dim, hiai::HIAI_DATATYPE_FLOAT16) == hiai::AI_SUCCESS &&
                new_out->Init(&out_dim, hiai::HIAI_DATATYPE_FLOAT16) == hiai::AI_SUCCESS) {
                npu_input_ = new_in;
                npu_output_ = new_out;
                input_written_ = false;
            }
        }
        in = npu_input_;
        out = npu_output_;
    }
    if (in && slot->rebuild(weights, container->dcnn_element_kind, in, out))
        slot->state.store(HiAIModelSlot::kReady);
    else
        QIV_LOGE("Fail to update. Maybe NPU is not valid.\n");
    model_lock_.release();
}

bool SRHiAIBackend::run_kernel_network(const HiAIFrameInfo& info, const float* input, std::vector<float>* weights) {
    if (cpu_session_ == nullptr) return false;
    hnq::Tensor* in = cpu_net_->sessionInput(cpu_session_, nullptr);
    const hnq::Tensor* out = cpu_net_->sessionOutput(cpu_session_, nullptr);
    if (in == nullptr || out == nullptr) return false;
    const std::vector<int> shape = in->shape();
    if (shape.size() != 4) return false;
    const int c = shape[1], h = shape[2], w = shape[3];
    const int p = info.region.border;
    const int rows = info.region.height + 2 * p, cols = info.region.width + 2 * p;
    // The crop lies inside the input: the kernel input is a fraction of it.
    if (c != container->channel_count || h < 1 || w < 1 || h > rows || w > cols) return false;
    const int dy = (rows - h) / 2, dx = (cols - w) / 2;
    std::vector<float> crop(size_t(c) * size_t(h) * size_t(w));
    for (int ch = 0; ch < c; ++ch)
        for (int r = 0; r < h; ++r) {
            const float* source = input + (size_t(ch) * size_t(rows) + size_t(dy + r)) * size_t(cols) + size_t(dx);
            std::copy(source, source + w, crop.begin() + (ptrdiff_t(ch) * h + r) * w);
        }
    std::unique_ptr<hnq::Tensor> host_in(hnq::Tensor::createHost(shape, hnq::kFloat32, crop.data()));
    if (!host_in || !in->copyFromHost(host_in.get())) return false;
    cpu_net_->runSession(cpu_session_);
    const std::vector<int> out_shape = out->shape();
    std::vector<float> result(size_t(out->elementCount()));
    std::unique_ptr<hnq::Tensor> host_out(hnq::Tensor::createHost(out_shape, hnq::kFloat32, result.data()));
    if (!host_out || !out->copyToHost(host_out.get())) return false;
    // The creator checked that the prediction fills the DCNN weights.
    if (result.size() < size_t(container->dcnn_element_count)) return false;
    for (float v : result)
        if (!std::isfinite(v)) return false;
    *weights = std::move(result);
    return true;
}

}  // namespace srqiv
