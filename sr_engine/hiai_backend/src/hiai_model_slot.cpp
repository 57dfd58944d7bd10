// One build of the main network on the NPU.
#include <cstring>

#include <orvia_common/half_float.h>

#include "hnq_interpreter/interpreter.h"
#include "hnq_npu/hiai_backend.h"
#include "srqiv/hiai_backend.h"
#include "srqiv/qiv_log.h"
#include "srqiv/slot_support.h"
#include "srqiv/wall_clock.h"

namespace srqiv {
namespace {

// Holds one NPU build of the main network and runs it. The constructor decodes the network into a
// private buffer; rebuild() patches predicted weights into that buffer, loads it and binds the
// shared input tensor, after which run() and output_memory() serve frames. Four-channel models
// pass the main output through a second network that is loaded once and kept across rebuilds.
// mutex_ covers rebuild, run and output lookup, since rebuilds come from the update thread.
hnq::SessionConfig npu_config(const hnq::BackendTuning* tuning) {
    hnq::SessionConfig config;
    config.forwardType = hnq::FORWARD_NPU;
    config.threadCount = 4;
    config.backupForwardType = hnq::FORWARD_CPU;
    config.tuning = tuning;
    return config;
}

// Half-precision results on the NPU: word2 = 2, every other word 0.
const hnq::BackendTuning* npu_tuning() {
    static const hnq::BackendTuning tuning{0, 0, 2, 0};
    return &tuning;
}

// Main and second networks both get their sessions here with the same half-precision tuning, which
// lets run() move the data between them as raw bytes.
hnq::Session* npu_session(hnq::ModelInterpreter* net) {
    const hnq::SessionConfig config = npu_config(npu_tuning());
    const hnq::RuntimeSet runtimes = net->createRuntimes({config});
    return net->createSessionOnRuntimes(config, runtimes);
}

}  // namespace

// Leaves the main network unbuilt, because its weights are only known after an update. The second
// network takes no predicted weights, so it is loaded here, for four channels only.
HiAIModelSlot::HiAIModelSlot(int32_t model_width, int32_t model_height, const SRModelContainer& container,
                             int64_t interval_ms)
    : built_at_ms(wall_clock_ms()),
      update_interval_ms(interval_ms),
      model_width_(model_width),
      model_height_(model_height),
      dcnn_byte_offset_(container.dcnn_byte_offset),
      dcnn_element_count_(container.dcnn_element_count),
      pad_(container.model_pad > 8 ? container.model_pad : 8),
      main_length_(int32_t(container.main_network.size())),
      channels_(container.channel_count),
      decoded_main_(complemented(container.main_network)) {
    if (channels_ != 4) return;
    if (container.has_second_network && !container.second_network.empty()) {
        second_net_ = hnq::ModelInterpreter::loadFromComplementedBuffer(container.second_network.data(),
                                                                         container.second_network.size());
        if (second_net_ != nullptr) second_session_ = npu_session(second_net_);
    }
    if (second_net_ == nullptr || second_session_ == nullptr) QIV_LOGE("second model error\n");
}

HiAIModelSlot::~HiAIModelSlot() {
    std::lock_guard<std::mutex> lock(mutex_);
    release_main();
    if (second_net_ != nullptr) {
        if (second_session_ != nullptr) second_net_->dropSession(second_session_);
        delete second_net_;
    }
}

// The caller holds mutex_. The session is dropped before the network that made it, and clearing
// both pointers makes a repeated call harmless and lets run() see that there is no build.
void HiAIModelSlot::release_main() {
    if (main_net_ == nullptr) return;
    if (main_session_ != nullptr) main_net_->dropSession(main_session_);
    delete main_net_;
    main_net_ = nullptr;
    main_session_ = nullptr;
}

// Strictly greater: with an interval of 4000, a slot built at 1000000 is still fresh at 1004000
// and old at 1004001. The signed difference keeps a clock that stepped back from making it look
// old.
bool HiAIModelSlot::is_old(uint64_t now) const { return int64_t(now - built_at_ms.load()) > update_interval_ms; }

// Makes a new build from the given weights. A false return before release_main() leaves the
// previous build in place; a later one has already given it up.
bool HiAIModelSlot::rebuild(const std::vector<float>& weights, int32_t element_kind,
                            const std::shared_ptr<hiai::AiTensor>& input,
                            const std::shared_ptr<hiai::AiTensor>& output) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Patch the DCNN weights; the creator made sure they fit.
    const size_t count = size_t(dcnn_element_count_);
    if (element_kind == 0 || element_kind == 1) {
        // Kind 1 stores half floats and kind 0 32-bit floats, so 9 weights take 18 or 36 bytes.
        const size_t bytes = count * (element_kind == 1 ? 2 : 4);
        if (weights.size() < count || dcnn_byte_offset_ < 0 || size_t(dcnn_byte_offset_) + bytes > decoded_main_.size())
            return false;
        uint8_t* target = decoded_main_.data() + dcnn_byte_offset_;
        for (size_t k = 0; k < count; ++k) {
            if (element_kind == 1) {
                const uint16_t h = orvia::float_to_half(weights[k]);
                // Copied bytewise because the container's offset need not be aligned for the
                // element type.
                std::memcpy(target + 2 * k, &h, 2);
            } else {
                std::memcpy(target + 4 * k, &weights[k], 4);
            }
        }
    }
    // The old build goes first, so a slot never holds two main networks at once.
    release_main();
    main_net_ = hnq::ModelInterpreter::loadFromBuffer(decoded_main_.data(), size_t(main_length_));
    if (main_net_ == nullptr) return false;
    main_session_ = npu_session(main_net_);
    if (main_session_ == nullptr) return false;
    // The same bordered size as the input tensor: a 64 x 32 model with pad 8 becomes 80 x 48.
    const int h = model_height_ + 2 * pad_, w = model_width_ + 2 * pad_;
    hnq::Tensor* in = main_net_->sessionInput(main_session_, nullptr);
    if (in == nullptr) return false;
    bool bound = false;
    if (channels_ == 4) {
        // Without its second network a four-channel model cannot make a picture.
        if (second_session_ == nullptr) return false;
        main_net_->setTensorShape(in, {1, 4, h, w});
        main_net_->resizeSession(main_session_);
        hnq::Tensor* second_in = second_net_->sessionInput(second_session_, nullptr);
        if (second_in == nullptr) return false;
        // The 32 planes are the main network's output, 8 for each of the 4 channels; run() relies
        // on the same factor.
        second_net_->setTensorShape(second_in, {1, 32, h, w});
        second_net_->resizeSession(second_session_);
        // No output tensor is bound, since the main result is only an intermediate that run()
        // copies onward.
        bound = hnq::bindExternalIOTensors(in, input, nullptr);
    } else if (channels_ == 1) {
        main_net_->setTensorShape(in, {1, 1, h, w});
        main_net_->resizeSession(main_session_);
        bound = hnq::bindExternalIOTensors(in, input, output);
    } else {
        QIV_LOGE("unsupport channel\n");
        return false;
    }
    if (!bound) return false;
    // Stamped only on success, so the slot's age counts from the end of the build and not from its
    // start.
    built_at_ms.store(wall_clock_ms());
    return true;
}

// Returns 0 on all paths, even without a session; the caller notices a missing build when
// output_memory() gives null.
int HiAIModelSlot::run() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (main_session_ == nullptr) return 0;
    if (channels_ == 4) {
        if (second_session_ == nullptr) return 0;
        main_net_->runSession(main_session_);
        const int h = model_height_ + 2 * pad_, w = model_width_ + 2 * pad_;
        const hnq::Tensor* out = main_net_->sessionOutput(main_session_, nullptr);
        const hnq::Tensor* second_in = second_net_->sessionInput(second_session_, nullptr);
        void* from = out != nullptr ? out->getDeviceMemory() : nullptr;
        void* to = second_in != nullptr ? second_in->getDeviceMemory() : nullptr;
        // For a 32 x 16 model with pad 8 this is 4 * 32 * 48 * 8 * 2 = 98304 bytes. Both tensors
        // must hold at least that much, or the copy and the second run are skipped.
        const size_t bytes = size_t(channels_) * size_t(h) * size_t(w) * 8 * sizeof(uint16_t);
        if (from != nullptr && to != nullptr && size_t(out->byteSize()) >= bytes &&
            size_t(second_in->byteSize()) >= bytes) {
            std::memcpy(to, from, bytes);
            second_net_->runSession(second_session_);
        }
    } else if (channels_ == 1) {
        main_net_->runSession(main_session_);
    } else {
        QIV_LOGE("unsupport channel\n");
    }
    return 0;
}

// The pointer refers to session memory and the lock ends on return, so it must be used before this
// slot is rebuilt or destroyed.
void* HiAIModelSlot::output_memory() {
    std::lock_guard<std::mutex> lock(mutex_);
    hnq::ModelInterpreter* net = channels_ == 4 ? second_net_ : main_net_;
    hnq::Session* session = channels_ == 4 ? second_session_ : main_session_;
    // main_session_ is checked for four channels too: the second network outlives a failed
    // rebuild, and its memory would otherwise pass for a result.
    if (net == nullptr || session == nullptr || main_session_ == nullptr) return nullptr;
    const hnq::Tensor* out = net->sessionOutput(session, nullptr);
    return out != nullptr ? out->getDeviceMemory() : nullptr;
}

}  // namespace srqiv
