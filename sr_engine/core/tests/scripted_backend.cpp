/*
 * Stands in for a real back end and records what it is given. process notes its arguments, then
 * runs the test's script or, without one, full_road, which calls the stage-1 step and passes the
 * resulting proxy to the output step. pre_process keeps the first channel of each pixel for the
 * test to inspect, and post_process fills the output with one constant byte.
 */
#include "scripted_backend.h"

#include <GLES3/gl3.h>

#include <cstring>

#include "srqiv/egl_proxy_key.h"
#include "srqiv/proxy_cache.h"

namespace srqiv_test {

int ScriptedBackend::full_road(ScriptedBackend& self, int width, int height, const srqiv::Stage1Step& stage1,
                               const srqiv::OutputStep& output) {
    std::vector<uint8_t> input(static_cast<size_t>(width) * height);
    if (!stage1(input.data(), true)) return 12;
    // The origin picture is the stage-1 proxy, as the back ends find it.
    EGLProxyKey key{width, height, eglGetCurrentContext(), GL_NEAREST, &self,
                    srqiv::make_format_stage(static_cast<uint32_t>(self.format), 1), 0x203};
    // The key holds the size, current context, owner and format, so the context of stage 1 must
    // still be current here.
    EGLTextureProxy* origin = srqiv::acquire_proxy(&key, false, nullptr);
    srqiv::SRFrameInfo info;
    if (!output(nullptr, nullptr, origin, nullptr, -1.0f, -1.0f, info)) return 99;
    return 0;
}

int ScriptedBackend::process(int width, int height, const srqiv::Stage1Step& stage1,
                             const srqiv::OutputStep& output, bool allow_pipelining) {
    // Recorded before the script runs, so a call whose script fails is noted too.
    process_sizes.emplace_back(width, height);
    pipelining_allowed = allow_pipelining;
    return script_ ? script_(*this, width, height, stage1, output) : full_road(*this, width, height, stage1, output);
}

void ScriptedBackend::pre_process(void* locked_pixels, void*, int width, int height, int stride,
                                  int channel_count) {
    pre_process_channels = channel_count;
    input_y.resize(static_cast<size_t>(width) * height);
    const auto* pixels = static_cast<const uint8_t*>(locked_pixels);
    // Source rows lie `stride` pixels apart, while input_y is packed. With width 6 and stride 8,
    // pixel (2, 1) is read at byte (8 + 2) * 4 = 40 and stored at index 6 + 2 = 8.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            input_y[static_cast<size_t>(y) * width + x] = pixels[(static_cast<size_t>(y) * stride + x) * 4];
}

void ScriptedBackend::post_process(void*, void*, void* locked_pixels, int, int height, int stride,
                                   srqiv::SRFrameInfo&) {
    // Covers whole rows, padding beyond the width included, at four bytes per pixel.
    std::memset(locked_pixels, network_output, static_cast<size_t>(stride) * height * 4);
}

}  // namespace srqiv_test
