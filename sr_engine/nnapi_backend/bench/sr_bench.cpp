// sr-bench: frames of 960 x 540 and 1920 x 1080 through libSRQIV's exports on
// Mesa with the NNAPI substitute, for the one- and four-channel networks.
// Prints frames per second and the split of one frame's time: stage 1 (render
// and lock), conversion in, inference, conversion out and stage 3. Frames run
// serially (no pipelining) so that the parts add up to the frame.
//
// Usage: sr-bench [frames] [trained]
// By default the known-weight networks of the source tree run, one- and
// four-channel; with "trained", the build's model container (the trained
// networks libSRQIVMate carries).
#include <GLES3/gl3.h>
#include <orvia_platform/headless_egl.h>
#include <orvia_platform/log_capture.h>
#include <orvia_platform/properties.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "srqiv/backend_factory.h"
#include "srqiv/container_writer.h"
#include "srqiv/device_detection.h"
#include "srqiv/model_container.h"
#include "srqiv/model_key.h"
#include "srqiv/srqiv.h"
#include "srqiv/srqivext_backend.h"
#include "orvia_test/temp_files.h"
#include "orvia_test/tree_paths.h"

namespace {

using Clock = std::chrono::steady_clock;

// Returns fractional milliseconds. The steady clock never jumps when the system time is set, so a
// difference cannot come out negative.
double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Sums in milliseconds over the measured frames, not averages. stage1 and stage3 hold the whole
// time of their steps, conversions included, until bench() takes these out.
struct Split {
    double stage1 = 0, convert_in = 0, inference = 0, convert_out = 0, stage3 = 0, frame = 0;
    int frames = 0;
};
Split g_split;
// Off during the warm-up frames, so that the wrappers still forward their calls then but add
// nothing to g_split.
bool g_measuring = false;

const srqiv::SRQIVExtApi* g_real = nullptr;
// Has static storage because create_timed() hands out its address and the back end keeps working
// through this table after that function has returned.
srqiv::SRQIVExtApi g_timed;
QIVModelCompilation* g_kernel = nullptr;

// Stands in for inference_mem in g_timed. It must call through g_real: going through g_timed would
// lead back here without end.
bool timed_inference(QIVModelCompilation* compilation) {
    const auto start = Clock::now();
    const bool ok = g_real->inference_mem(compilation);
    if (g_measuring && compilation != g_kernel) g_split.inference += ms_since(start);
    return ok;
}

// The back end with its conversions and steps timed.
class TimedBackend : public srqiv::SRQIVExtBackend {
public:
    using SRQIVExtBackend::SRQIVExtBackend;

    // Wraps the two steps of the caller in timers and leaves the frame itself to the base class.
    // The wrappers capture the steps by reference, so they are valid only while this call runs.
    int process(int width, int height, const srqiv::Stage1Step& stage1, const srqiv::OutputStep& output,
                bool) override {
        srqiv::Stage1Step timed_stage1 = [&](void* input, bool finish) {
            const auto start = Clock::now();
            const bool ok = stage1(input, finish);
            if (g_measuring) g_split.stage1 += ms_since(start);
            return ok;
        };
        srqiv::OutputStep timed_output = [&](void* out, void* out2, EGLTextureProxy* origin, EGLTextureProxy* map,
                                            float scale, float zp, srqiv::SRFrameInfo& info) {
            const auto start = Clock::now();
            const bool ok = output(out, out2, origin, map, scale, zp, info);
            if (g_measuring) g_split.stage3 += ms_since(start);
            return ok;
        };
        // The last argument is fixed to false whatever the caller passed. Frames thus run
        // serially, and the timed parts do not overlap.
        return SRQIVExtBackend::process(width, height, timed_stage1, timed_output, false);
    }
    void pre_process(void* pixels, void* input, int w, int h, int s, int c) override {
        const auto start = Clock::now();
        SRQIVExtBackend::pre_process(pixels, input, w, h, s, c);
        if (g_measuring) g_split.convert_in += ms_since(start);
    }
    void post_process(void* out, void* out2, void* pixels, int w, int h, int s, srqiv::SRFrameInfo& info) override {
        const auto start = Clock::now();
        SRQIVExtBackend::post_process(out, out2, pixels, w, h, s, info);
        if (g_measuring) g_split.convert_out += ms_since(start);
    }
};

// Creator given to set_backend_creators() in main(). Returns null when the library cannot be
// loaded; the API table is read only after that load has succeeded.
std::shared_ptr<SRBackend> create_timed(const srqiv::BackendRequest& r) {
    if (!srqiv::load_srqivext_library()) return nullptr;
    g_real = srqiv::srqivext_api();
    // Copies the whole table first and then replaces one entry, so every other call goes straight
    // to the real library.
    g_timed = *g_real;
    g_timed.inference_mem = timed_inference;
    // The factory passed here makes a TimedBackend in place of the plain back end, which brings in
    // the timers of the steps and conversions.
    return srqiv::create_srqivext_backend_with(
        &g_timed, r.model_path, 5, r.selector,
        [](const srqiv::SRQIVExtApi& api, std::shared_ptr<srqiv::SRModelContainer> container,
           const srqiv::ExtDevices& devices, int32_t interval_ms) -> std::shared_ptr<SRBackend> {
            return std::make_shared<TimedBackend>(api, std::move(container), devices, interval_ms);
        });
}

// A file that cannot be opened gives an empty vector, with no error reported here.
std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Builds a container for c channels from the source tree's files, for example main_c4.hnq,
// kernel_c4.hnq and quant_c4.json for c = 4, and returns the path of a temporary file that the
// caller removes. An empty string means failure.
std::string write_container(int c) {
    const std::string dir = orvia_test::sourcePath(SRQIV_MODEL_DIR), n = std::to_string(c);
    srqiv::BackendContents entry;
    entry.kind = 3;
    entry.model_config->four_channel = c == 4;
    entry.model_config->kernel_input_scale = 0.5f;
    const std::vector<uint8_t> quant = read_file(dir + "/quant_c" + n + ".json");
    entry.model_config->quant_params = std::string(quant.begin(), quant.end());
    entry.dcnn->tensor_name = "dcnn.weight";
    // Gives 144 weights for c = 1 and 2304 for c = 4.
    entry.dcnn->element_count = 16 * c * c * 9;
    entry.main_network = read_file(dir + "/main_c" + n + ".hnq");
    entry.kernel_network = read_file(dir + "/kernel_c" + n + ".hnq");
    srqiv::PackageContents package;
    package.backends.push_back(entry);
    const auto key = srqiv::model_key();
    if (!key) return "";
    const auto sealed = srqiv::seal_model_container(srqiv::build_model_payload(package), *key);
    const std::string path = orvia_test::writeTempFile("sr_bench_model_", sealed.data(), sealed.size());
    if (path.empty()) std::perror(("sr-bench: cannot write a model container in " + orvia_test::tempDir()).c_str());
    return path;
}

GLuint make_texture(int w, int h) {
    std::vector<uint8_t> rgba(size_t(w) * size_t(h) * 4);
    uint32_t seed = 7;
    for (size_t k = 0; k < rgba.size(); ++k) {
        // The fixed seed gives the same picture on every run, so timings compare like with like.
        // The top byte is taken because the low bits of such a generator repeat after short
        // periods.
        seed = seed * 1664525u + 1013904223u;
        rgba[k] = k % 4 == 3 ? 255 : uint8_t(seed >> 24);
    }
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
    // The default minifying filter needs mipmaps. Only level 0 is uploaded, so without this line
    // the texture would be incomplete and sample as black.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glBindTexture(GL_TEXTURE_2D, 0);
    return texture;
}

bool bench(int c, int w, int h, int frames, bool trained) {
    const std::string path = trained ? orvia_test::buildPath(SR_BENCH_TRAINED_MODEL) : write_container(c);
    uint64_t handle = 0;
    if (path.empty() || init_instance(nullptr, nullptr, path.c_str(), &handle, 5, 1) != 0) {
        std::fprintf(stderr, "sr-bench: no instance for C = %d\n", c);
        // Only the temporary container is deleted; the trained one belongs to the build tree.
        if (!trained && !path.empty()) std::remove(path.c_str());
        return false;
    }
    const GLuint input = make_texture(w, h);
    int code = 2;
    // Warm-up: repeats the frame while the result is 2, sleeping 20 ms each time, so up to about
    // 20 s of sleep over 1000 tries. Any other code ends the loop, and only 0 goes on to the
    // measurement.
    for (int k = 0; k < 1000 && code == 2; ++k) {
        SRTextureParams p{};
        p.width = w;
        p.height = h;
        p.input_texture = input;
        code = do_super_resolution_with_texture(handle, &p);
        if (code == 0) release_internal_texture(p.output_handle);
        if (code == 2) usleep(20000);
    }
    if (code != 0) {
        std::fprintf(stderr, "sr-bench: frames of %d x %d give %d\n", w, h, code);
        return false;
    }
    // Cleared after the warm-up, so that the time spent getting ready does not enter the averages.
    g_split = Split{};
    g_measuring = true;
    for (int k = 0; k < frames; ++k) {
        SRTextureParams p{};
        p.width = w;
        p.height = h;
        p.input_texture = input;
        const auto start = Clock::now();
        code = do_super_resolution_with_texture(handle, &p);
        // Waits until the GPU has finished, so the frame's time covers its rendering and not just
        // the issuing of commands. The output is released after the clock is read and is not
        // counted.
        glFinish();
        g_split.frame += ms_since(start);
        if (code == 0) release_internal_texture(p.output_handle);
        ++g_split.frames;
    }
    g_measuring = false;
    const double n = g_split.frames;
    // The conversions are timed inside the steps, so they are subtracted to avoid counting them
    // twice. With 50 ms of stage 1 and 20 ms of conversion over 10 frames, stage 1 shows as 3 ms.
    const double stage1 = (g_split.stage1 - g_split.convert_in) / n, stage3 = (g_split.stage3 - g_split.convert_out) / n;
    // Frames per second come from the summed frame time: 10 frames in 250 ms print as 40 fps and
    // 25 ms a frame.
    std::printf("%sC=%d %4dx%-4d  %6.2f fps  frame %7.2f ms: stage 1 %6.2f, conversion in %6.2f, inference %7.2f, "
                "conversion out %6.2f, stage 3 %6.2f ms\n",
                trained ? "trained " : "", c, w, h, 1000.0 * n / g_split.frame, g_split.frame / n, stage1, g_split.convert_in / n,
                g_split.inference / n, g_split.convert_out / n, stage3);
    release_instance(handle);
    glDeleteTextures(1, &input);
    if (!trained) std::remove(path.c_str());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const int frames = argc > 1 ? std::atoi(argv[1]) : 10;
    const bool trained = argc > 2 && std::string(argv[2]) == "trained";
    // A MediaTek chip without a cost row (never refused), half-precision
    // arithmetic, SDK 30, one NNAPI device of the substitute. The
    // half-precision flag is read from /proc/cpuinfo when libSRQIV loads:
    // point that at the chip's and start again.
    if (getenv("ORVIA_PROC_CPUINFO") == nullptr) {
        // This variable also marks the second start: once it is set, the block is skipped and the
        // program does not restart itself forever. The final 0 in the next call keeps a device
        // list the user has already set.
        setenv("ORVIA_PROC_CPUINFO", orvia_test::sourcePath(SR_BENCH_CPUINFO).c_str(), 0);
        setenv("ORVIA_NNAPI_DEVICES", "mtk-mdla|types=f32,f16,q8|pc=1", 0);
        // Passes the same arguments on. execv returns only when it fails, so the lines after it
        // are the error path.
        execv("/proc/self/exe", argv);
        std::perror("sr-bench: execv");
        return 1;
    }
    orvia::platform::log_set_echo(false);
    orvia::platform::set_property("ro.build.version.sdk", "30");
    // Must outlive the bench() calls, whose GL calls need its context.
    orvia::platform::HeadlessEgl egl;
    if (!egl.ok()) {
        std::fprintf(stderr, "sr-bench: %s\n", egl.error().c_str());
        return 1;
    }
    // Has to come before the first bench(), whose init_instance() creates the back end.
    srqiv::set_backend_creators(nullptr, create_timed);
    bool ok = true;
    // bench() stands before "&& ok", so a failed size does not stop the later ones; it only turns
    // the exit status to 1. The trained run covers one channel only.
    for (int c : trained ? std::vector<int>{1} : std::vector<int>{1, 4})
        for (auto [w, h] : {std::pair{960, 540}, std::pair{1920, 1080}})
            ok = bench(c, w, h, frames, trained) && ok;
    return ok ? 0 : 1;
}
