// The NNAPI-accelerator back end: the SR networks of a model container run on
// NNAPI devices of Qualcomm and MediaTek chips through libSRQIVExt. The main
// network runs quantised in one of two model slots; from time to time an
// update thread runs the kernel network on a crop of the frame, quantises the
// DCNN weights it predicts into the main network and compiles it into the
// other slot, so frames keep running on the last built slot meanwhile.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "srqiv/busy_flag.h"
#include "srqiv/pixel_kernels.h"
#include "srqiv/slot_support.h"
#include "srqiv/sr_backend.h"
#include "srqiv/srqivext_library.h"

class EGLTextureProxy;

namespace srqiv {

// The frame record handed through the output step to post_process and to the
// update thread.
struct ExtFrameInfo : SRFrameInfo {
    FrameRegion region;
};

// One compilation of the main network.
class ExtModelSlot {
public:
    enum State : int32_t { kEmpty = 0, kReady = 1, kBuilding = 2 };

    ExtModelSlot(const SRQIVExtApi& api, int64_t update_interval_ms);
    ~ExtModelSlot();
    ExtModelSlot(const ExtModelSlot&) = delete;
    ExtModelSlot& operator=(const ExtModelSlot&) = delete;

    // One inference under the slot's mutex: 0, 11 without a compilation, 99
    // when the run fails.
    int run();
    // Replaces the compilation (the old one is freed) and stamps the time.
    void set_compilation(QIVModelCompilation* compilation);
    QIVModelCompilation* compilation();
    bool is_old(uint64_t now) const;
    // Whether the compilation's input memory holds a frame: a new compilation
    // holds none until the road writes one.
    bool holds_input() const { return holds_input_.load(); }
    void mark_input_written() { holds_input_.store(true); }

    std::atomic<int32_t> state{kEmpty};
    std::atomic<uint64_t> built_at_ms;
    std::atomic<uint64_t> not_before_ms{0};
    const int64_t update_interval_ms;

private:
    const SRQIVExtApi& api_;
    QIVModelCompilation* compilation_ = nullptr;
    std::atomic<bool> holds_input_{false};
    std::mutex mutex_;
};

// What the creator chose: the devices' capabilities and the channel folding.
struct ExtDevices {
    QIVDeviceCapability* main = nullptr;    // quantised
    QIVDeviceCapability* kernel = nullptr;  // half or 32-bit floats
    int channel_folding = 1;
    bool kernel_fp32 = false;
};

class SRQIVExtBackend : public SlotBackend {
public:
    static constexpr int32_t kPad = 8;  // padded_pad: model_pad is 0 here
    static constexpr int32_t kFoldOverlapRows = 8;
    static constexpr int64_t kNoUpdatesAboveMs = 3600000;

    SRQIVExtBackend(const SRQIVExtApi& api, std::shared_ptr<SRModelContainer> model_container,
                    const ExtDevices& devices, int32_t update_interval_ms);
    ~SRQIVExtBackend() override;

    void get_alignment(size_t* width_align, size_t* height_align) override;
    int process(int width, int height, const Stage1Step& stage1, const OutputStep& output,
                bool allow_pipelining) override;
    void post_process(void* model_output, void* model_output2, void* locked_pixels, int width, int height,
                      int stride, SRFrameInfo& info) override;
    void pre_process(void* locked_pixels, void* model_input, int width, int height, int stride,
                     int channel_count) override;
    int buffer_format() override { return 1; }  // AHARDWAREBUFFER_FORMAT_R8G8B8A8_UNORM

    int32_t update_interval_ms() const { return update_interval_ms_; }
    int32_t channel_folding() const { return channel_folding_; }
    float out_scale() const { return out_scale_; }
    float out_zero_point() const { return out_zero_point_; }
    const std::vector<int32_t>& dcnn_shape() const { return dcnn_shape_; }
    // For tests: wait until no update runs.
    void wait_for_update();

private:
    struct Geometry {
        int32_t c, fold, x, y, p;
        size_t n;  // bytes of the model input
        int32_t main_rows;
    };
    Geometry geometry(int width, int height) const;
    QIVInputShapeMap main_input_shape(const Geometry& g) const;
    QIVInputShapeMap kernel_input_shape(const Geometry& g) const;
    ExtFrameInfo frame_info(const Geometry& g) const;

    int rebuild(const Geometry& g, const Stage1Step& stage1);
    int start_first_build(const Geometry& g, const Stage1Step& stage1, const char* byte_message,
                          const char* half_message);
    ExtModelSlot* choose_next(ExtModelSlot* cur, uint64_t now) const;
    void write_model_input(ExtModelSlot* cur, const Geometry& g);
    int compute_lowfreq_map(int width, int height, const uint8_t* input, EGLTextureProxy** map);
    // Half floats v / 255 of n bytes; null when out of memory.
    static uint16_t* to_halves(const uint8_t* bytes, size_t n);

    void start_update(ExtModelSlot* slot, uint16_t* input, const ExtFrameInfo& info);
    void run_weight_update(ExtFrameInfo info, ExtModelSlot* slot, uint16_t* input, int32_t remembered);
    int run_kernel_network(int32_t x, int32_t y, const uint16_t* input, std::vector<float>* weights);

    const SRQIVExtApi& api_;
    std::vector<uint8_t> decoded_kernel_;
    std::vector<uint8_t> decoded_main_;
    int32_t channel_folding_;
    bool kernel_fp32_;
    QIVModel* main_model_ = nullptr;
    QIVModel* kernel_model_ = nullptr;
    QIVModelCompilation* kernel_compilation_ = nullptr;
    std::unique_ptr<ExtModelSlot> slot_a_;
    std::unique_ptr<ExtModelSlot> slot_b_;
    int32_t model_width_ = 0;
    int32_t model_height_ = 0;
    int32_t update_interval_ms_;
    ExtDevices devices_;
    std::unique_ptr<uint8_t[]> preprocessed_input_;
    float out_scale_ = 0.0f;
    float out_zero_point_ = 0.0f;
    bool per_channel_ = false;
    std::vector<int32_t> dcnn_shape_;
    std::thread update_thread_;
    uint64_t last_stage1_ms_ = 0;
    BusyFlag model_lock_;
    std::mutex frame_mutex_;
};

// Builds the back end for the device, or null (device not a known Qualcomm or
// MediaTek chip, libSRQIVExt not bound, no capability, no usable container).
std::shared_ptr<SRBackend> create_srqivext_backend(const char* model_path, int update_interval_s, int selector);
// Makes the back end object once the creator has chosen everything (tools
// and tests put a class derived from SRQIVExtBackend there).
using ExtBackendMaker = std::function<std::shared_ptr<SRBackend>(
    const SRQIVExtApi& api, std::shared_ptr<SRModelContainer> container, const ExtDevices& devices,
    int32_t update_interval_ms)>;

// The same with the functions of `api` in place of the bound ones (which must
// still be bound) and, when `make` is given, its object in place of an
// SRQIVExtBackend; `api` must outlive the back end. For tests and tools.
std::shared_ptr<SRBackend> create_srqivext_backend_with(const SRQIVExtApi* api, const char* model_path,
                                                        int update_interval_s, int selector,
                                                        const ExtBackendMaker& make = nullptr);

}  // namespace srqiv
