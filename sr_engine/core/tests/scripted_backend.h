// A back end for tests whose `process` follows a script. The default script
// runs the whole road like a real back end: stage 1 into a Y plane, then the
// output step with the stage-1 proxy as origin and a constant network output.
#pragma once

#include <EGL/egl.h>

#include <atomic>
#include <functional>
#include <vector>

#include "srqiv/sr_backend.h"

namespace srqiv_test {

class ScriptedBackend : public SRBackend {
public:
    using Script = std::function<int(ScriptedBackend&, int width, int height, const srqiv::Stage1Step&,
                                     const srqiv::OutputStep&)>;

    explicit ScriptedBackend(Script script = nullptr) : script_(std::move(script)) {}

    // The default script; returns 0, or 12 / 99 when the stage-1 / output step fails.
    static int full_road(ScriptedBackend& self, int width, int height, const srqiv::Stage1Step& stage1,
                         const srqiv::OutputStep& output);

    void get_alignment(size_t* width_align, size_t* height_align) override {
        *width_align = width_align_;
        *height_align = height_align_;
    }
    int process(int width, int height, const srqiv::Stage1Step& stage1, const srqiv::OutputStep& output,
                bool allow_pipelining) override;
    void post_process(void* model_output, void* model_output2, void* locked_pixels, int width, int height,
                      int stride, srqiv::SRFrameInfo& info) override;
    void pre_process(void* locked_pixels, void* model_input, int width, int height, int stride,
                     int channel_count) override;
    void set_need_rebuild() override { ++rebuilds; }
    float render_param() override { return 0.5f; }
    int buffer_format() override { return format; }

    size_t width_align_ = 0, height_align_ = 0;
    int format = 1;              // R8G8B8A8: one byte per channel on the CPU side
    uint8_t network_output = 0;  // written into every stage-2 channel
    // What the road handed over.
    std::vector<std::pair<int, int>> process_sizes;
    std::vector<uint8_t> input_y;  // the Y plane pre_process saw
    int pre_process_channels = 0;
    bool pipelining_allowed = false;
    std::atomic<int> rebuilds{0};

private:
    Script script_;
};

}  // namespace srqiv_test
