// hiai-bench: frames through libSRQIV's exports on Mesa on a Kirin phone set-up,
// the SR networks on the NPU toolkit substitute (its CPU reference kernels in
// half floats) and the kernel network on the engine's CPU back end. Prints the
// time of one frame once the first build is ready, with the engine's own
// share (everything but stage 1 and stage 3: the network, the conversions).
// Frames are far apart here, so they run serially.
//
// Usage: hiai-bench [frames] [width height]   (default 3 frames of 960 x 540;
// the build's model container with the trained networks)
#include <GLES3/gl3.h>
#include <orvia_platform/headless_egl.h>
#include <orvia_platform/log_capture.h>
#include <orvia_platform/properties.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "srqiv/backend_factory.h"
#include "srqiv/hiai_backend.h"
#include "srqiv/model_container.h"
#include "srqiv/srqiv.h"
#include "orvia_test/tree_paths.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double g_stages_ms = 0.0;  // stage 1 and stage 3 of the measured frames
bool g_measuring = false;

class TimedBackend : public srqiv::SRHiAIBackend {
public:
    using SRHiAIBackend::SRHiAIBackend;
    int process(int width, int height, const srqiv::Stage1Step& stage1, const srqiv::OutputStep& output,
                bool pipelining) override {
        srqiv::Stage1Step timed_stage1 = [&](void* input, bool finish) {
            const auto start = Clock::now();
            const bool ok = stage1(input, finish);
            if (g_measuring) g_stages_ms += ms_since(start);
            return ok;
        };
        srqiv::OutputStep timed_output = [&](void* out, void* out2, EGLTextureProxy* origin, EGLTextureProxy* map,
                                            float scale, float zp, srqiv::SRFrameInfo& info) {
            const auto start = Clock::now();
            const bool ok = output(out, out2, origin, map, scale, zp, info);
            if (g_measuring) g_stages_ms += ms_since(start);
            return ok;
        };
        return SRHiAIBackend::process(width, height, timed_stage1, timed_output, pipelining);
    }
};

std::shared_ptr<SRBackend> create_timed(const srqiv::BackendRequest& r) {
    auto container = srqiv::load_model_container(r.model_path, r.selector, true);
    if (!container) return nullptr;
    auto backend = std::make_shared<TimedBackend>(container);
    return backend->usable() ? backend : nullptr;
}

GLuint make_texture(int w, int h) {
    std::vector<uint8_t> rgba(size_t(w) * size_t(h) * 4);
    uint32_t seed = 7;
    for (size_t k = 0; k < rgba.size(); ++k) {
        seed = seed * 1664525u + 1013904223u;
        rgba[k] = k % 4 == 3 ? 255 : uint8_t(seed >> 24);
    }
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glBindTexture(GL_TEXTURE_2D, 0);
    return texture;
}

int frame(uint64_t handle, GLuint input, int w, int h) {
    SRTextureParams p{};
    p.width = w;
    p.height = h;
    p.input_texture = input;
    const int code = do_super_resolution_with_texture(handle, &p);
    if (code == 0) release_internal_texture(p.output_handle);
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    const int frames = argc > 1 ? std::atoi(argv[1]) : 3;
    const int w = argc > 3 ? std::atoi(argv[2]) : 960, h = argc > 3 ? std::atoi(argv[3]) : 540;
    // The half-precision flag is read from /proc/cpuinfo when libSRQIV loads:
    // point that at the chip's and start again.
    if (getenv("ORVIA_PROC_CPUINFO") == nullptr) {
        setenv("ORVIA_PROC_CPUINFO", orvia_test::sourcePath(HIAI_BENCH_CPUINFO).c_str(), 0);
        execv("/proc/self/exe", argv);
        std::perror("hiai-bench: execv");
        return 1;
    }
    orvia::platform::log_set_echo(false);
    orvia::platform::set_property("ro.build.version.sdk", "30");
    orvia::platform::set_property("ro.vendor.hiai.version", "100.500.010.011");
    orvia::platform::HeadlessEgl egl;
    if (!egl.ok()) {
        std::fprintf(stderr, "hiai-bench: %s\n", egl.error().c_str());
        return 1;
    }
    srqiv::set_backend_creators(create_timed, nullptr);
    uint64_t handle = 0;
    const std::string model = orvia_test::buildPath(HIAI_BENCH_MODEL);
    if (init_instance(nullptr, nullptr, model.c_str(), &handle, 5, srqiv::kSelectBackendEntry) != 0) {
        std::fprintf(stderr, "hiai-bench: no instance\n");
        return 1;
    }
    auto* backend = reinterpret_cast<TimedBackend*>(handle);
    const GLuint input = make_texture(w, h);
    int code = 2;
    for (int k = 0; k < 100 && code == 2; ++k) {
        code = frame(handle, input, w, h);
        if (code == 2) backend->wait_for_update();
    }
    if (code != 0) {
        std::fprintf(stderr, "hiai-bench: frames of %d x %d give %d\n", w, h, code);
        return 1;
    }
    double total = 0.0;
    g_measuring = true;
    for (int k = 0; k < frames; ++k) {
        const auto start = Clock::now();
        code = frame(handle, input, w, h);
        glFinish();
        total += ms_since(start);
        if (code != 0) std::fprintf(stderr, "hiai-bench: frame %d gave %d\n", k, code);
    }
    g_measuring = false;
    std::printf("trained C=1 %dx%d: frame %.1f ms (%.2f fps), of which stages 1 and 3 %.1f ms, network and "
                "conversions %.1f ms\n",
                w, h, total / frames, 1000.0 * frames / total, g_stages_ms / frames, (total - g_stages_ms) / frames);
    release_instance(handle);
    glDeleteTextures(1, &input);
    return 0;
}
