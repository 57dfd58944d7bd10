// The HiAI back end: the SR networks of a model container run on a Kirin NPU
// through the inference engine's NPU device, the kernel network on the
// engine's CPU device. The main network's DCNN weights are not fixed: from
// time to time an update thread runs the kernel network on a crop of the frame,
// writes its output into the DCNN weights of a copy of the main network and
// builds that copy on the NPU in the other of two model slots, so frames keep
// running on the last built slot meanwhile.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "hiai_ddk/model_manager.h"
#include "srqiv/busy_flag.h"
#include "srqiv/pixel_kernels.h"
#include "srqiv/slot_support.h"
#include "srqiv/sr_backend.h"

namespace hnq {
class ModelInterpreter;
class Session;
class Tensor;
}  // namespace hnq

namespace srqiv {

// The frame record handed through the output step and to the update thread.
struct HiAIFrameInfo : SRFrameInfo {
    FrameRegion region;
};

// One build of the main network on the NPU (and, for four-channel models, the
// second network beside it).
class HiAIModelSlot {
public:
    enum State : int32_t { kEmpty = 0, kReady = 1, kBuilding = 2 };

    HiAIModelSlot(int32_t model_width, int32_t model_height, const SRModelContainer& container,
                  int64_t update_interval_ms);
    ~HiAIModelSlot();
    HiAIModelSlot(const HiAIModelSlot&) = delete;
    HiAIModelSlot& operator=(const HiAIModelSlot&) = delete;

    // Patches the DCNN weights (element kind 1: half floats, 0: floats, other:
    // none), loads the patched main network on the NPU and binds the input
    // (and for one channel the output) tensor. False when anything fails.
    bool rebuild(const std::vector<float>& weights, int32_t element_kind,
                 const std::shared_ptr<hiai::AiTensor>& input, const std::shared_ptr<hiai::AiTensor>& output);
    // One inference under the slot's mutex; always 0.
    int run();
    // The network output the picture is made from (host-visible half floats),
    // null before a successful rebuild.
    void* output_memory();
    bool is_old(uint64_t now) const;

    std::atomic<int32_t> state{kEmpty};
    std::atomic<uint64_t> built_at_ms;
    std::atomic<uint64_t> not_before_ms{0};
    const int64_t update_interval_ms;

private:
    void release_main();

    hnq::ModelInterpreter* main_net_ = nullptr;
    hnq::Session* main_session_ = nullptr;
    hnq::ModelInterpreter* second_net_ = nullptr;
    hnq::Session* second_session_ = nullptr;
    const int32_t model_width_, model_height_;
    const int32_t dcnn_byte_offset_, dcnn_element_count_;
    const int32_t pad_, main_length_, channels_;
    std::vector<uint8_t> decoded_main_;
    std::mutex mutex_;
};

class SRHiAIBackend : public SlotBackend {
public:
    static constexpr int64_t kUpdateIntervalMs = 4000;

    explicit SRHiAIBackend(std::shared_ptr<SRModelContainer> model_container);
    ~SRHiAIBackend() override;

    void get_alignment(size_t* width_align, size_t* height_align) override;
    int process(int width, int height, const Stage1Step& stage1, const OutputStep& output,
                bool allow_pipelining) override;
    void post_process(void* model_output, void* model_output2, void* locked_pixels, int width, int height,
                      int stride, SRFrameInfo& info) override;
    void pre_process(void* locked_pixels, void* model_input, int width, int height, int stride,
                     int channel_count) override;
    int buffer_format() override { return 22; }  // AHARDWAREBUFFER_FORMAT_R16G16B16A16_FLOAT

    // Whether the kernel network's CPU session exists.
    bool usable() const { return cpu_session_ != nullptr; }
    // For tests: wait until no update runs, and the slots' states.
    void wait_for_update();
    int32_t slot_state(int index);
    uint64_t slot_built_at(int index);
    uint64_t slot_not_before(int index);

private:
    struct Geometry {
        int32_t c, fold, x, y, p;
        size_t n;  // half floats of the model input
    };
    Geometry geometry(int width, int height) const;
    HiAIFrameInfo frame_info(const Geometry& g, int width, int height) const;
    HiAIModelSlot* choose_next(HiAIModelSlot* cur, uint64_t now) const;
    int start_first_build(const Geometry& g, const Stage1Step& stage1, const char* allocation_message,
                          bool report_rebuild);

    void start_update(HiAIModelSlot* slot, uint16_t* input, const HiAIFrameInfo& info);
    void run_weight_update(HiAIFrameInfo info, HiAIModelSlot* slot, uint16_t* input, size_t n,
                           int32_t remembered);
    bool run_kernel_network(const HiAIFrameInfo& info, const float* input, std::vector<float>* weights);

    hnq::ModelInterpreter* cpu_net_ = nullptr;
    hnq::Session* cpu_session_ = nullptr;
    std::unique_ptr<HiAIModelSlot> slot_a_;
    std::unique_ptr<HiAIModelSlot> slot_b_;
    int32_t model_width_ = 0;
    int32_t model_height_ = 0;
    std::mutex frame_mutex_;
    BusyFlag model_lock_;
    std::thread update_thread_;
    // The NPU input and output, shared by both slots' sessions; replaced only
    // by an update while no slot is ready.
    std::mutex tensors_mutex_;
    std::shared_ptr<hiai::AiTensor> npu_input_;
    std::shared_ptr<hiai::AiTensor> npu_output_;
    // A pipelined frame's input waits here while the previous one runs.
    std::vector<uint16_t> pending_input_;
    std::atomic<bool> input_written_{false};  // npu_input_ holds a frame
    uint64_t last_stage1_ms_ = 0;
};

// Null when the device is not a Kirin chip with the HiAI toolkit, or the
// container cannot be loaded.
std::shared_ptr<SRBackend> create_hiai_backend(const char* model_path, int selector);

}  // namespace srqiv
