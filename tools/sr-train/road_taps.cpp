// sr-road-taps: one picture through libSRQIV's NNAPI-accelerator road on Mesa
// and the NNAPI substitute, as the SR filter runs it, keeping what passes
// between the stages so that check_road.py can compare road.py with the real
// road stage by stage:
//   stage1.u8     the network input as pre_process writes it: the stage-1 Y
//                 bytes with their mirrored border ((h + 16) x (w + 16))
//   kernel.f16    the kernel network's output (the predicted DCNN weights,
//                 half floats as the kernel device leaves them)
//   dcnn.i8, dcnn_scales.f32
//                 the DCNN weights as the update quantised them, and their
//                 per-channel scales
//   outmap.u8     the main network's output memory (4 interleaved bytes per
//                 position, with the border)
//   output.f32    the output texture read back as floats (RGBA, rows from
//                 the top of the picture as the host tool reads them)
//   meta.txt      the output quantisation
//
// Usage: sr-road-taps WIDTH HEIGHT PICTURE.rgba OUT_DIR
// PICTURE.rgba holds WIDTH x HEIGHT pixels of 4 bytes, the first row first,
// uploaded as the host tool uploads a picture. The device configuration is
// the main job's (tools/orvia-host/devices/mediatek_nnapi.sh): source it
// first.
#include <GLES3/gl3.h>
#include <orvia_platform/headless_egl.h>
#include <orvia_platform/log_capture.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "srqiv/backend_factory.h"
#include "srqiv/device_detection.h"
#include "srqiv/model_container.h"
#include "srqiv/srqiv.h"
#include "srqiv/srqivext_backend.h"
#include "orvia_test/tree_paths.h"

namespace {

struct Taps {
    std::vector<uint8_t> stage1, kernel, dcnn, outmap;
    std::vector<float> dcnn_scales;
};
Taps g_taps;

const srqiv::SRQIVExtApi* g_real = nullptr;
srqiv::SRQIVExtApi g_tapped;

bool tapped_inference(QIVModelCompilation* compilation) {
    const bool ok = g_real->inference_mem(compilation);
    size_t size = 0;
    // The kernel network's output is its only output of the DCNN's size; the
    // main network's output is taken in post_process.
    void* out = g_real->get_out_memory(compilation, 0, &size);
    if (ok && out != nullptr && size < 64 * 1024) {
        const auto* bytes = static_cast<const uint8_t*>(out);
        g_taps.kernel.assign(bytes, bytes + size);
    }
    return ok;
}

void tapped_update(QIVModel* model, const char* name, const void* data, int byte_count,
                   const std::vector<float>* scales, float zero_point) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    g_taps.dcnn.assign(bytes, bytes + byte_count);
    if (scales != nullptr) g_taps.dcnn_scales = *scales;
    g_real->update_initializer(model, name, data, byte_count, scales, zero_point);
}

class TappedBackend : public srqiv::SRQIVExtBackend {
public:
    using SRQIVExtBackend::SRQIVExtBackend;

    void pre_process(void* pixels, void* input, int w, int h, int s, int c) override {
        SRQIVExtBackend::pre_process(pixels, input, w, h, s, c);
        const size_t n = size_t(c) * size_t(w + 2 * kPad) * size_t(h + 2 * kPad);
        const auto* bytes = static_cast<const uint8_t*>(input);
        g_taps.stage1.assign(bytes, bytes + n);
    }
    void post_process(void* out, void* out2, void* pixels, int w, int h, int s, srqiv::SRFrameInfo& info) override {
        const size_t n = 4 * size_t(w + 2 * kPad) * size_t(h + 2 * kPad);
        const auto* bytes = static_cast<const uint8_t*>(out);
        g_taps.outmap.assign(bytes, bytes + n);
        SRQIVExtBackend::post_process(out, out2, pixels, w, h, s, info);
    }
};

std::shared_ptr<SRBackend> create_tapped(const srqiv::BackendRequest& r) {
    if (!srqiv::load_srqivext_library()) return nullptr;
    g_real = srqiv::srqivext_api();
    g_tapped = *g_real;
    g_tapped.inference_mem = tapped_inference;
    g_tapped.update_initializer = tapped_update;
    return srqiv::create_srqivext_backend_with(
        &g_tapped, r.model_path, 5, r.selector,
        [](const srqiv::SRQIVExtApi& api, std::shared_ptr<srqiv::SRModelContainer> container,
           const srqiv::ExtDevices& devices, int32_t interval_ms) -> std::shared_ptr<SRBackend> {
            return std::make_shared<TappedBackend>(api, std::move(container), devices, interval_ms);
        });
}

template <typename T>
bool write_file(const std::string& path, const std::vector<T>& v) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(v.data()), std::streamsize(v.size() * sizeof(T)));
    return bool(out);
}

bool read_output(GLuint texture, int w, int h, std::vector<float>* rgba) {
    GLuint framebuffer = 0;
    glGenFramebuffers(1, &framebuffer);
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
    const bool ok = glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
    if (ok) {
        rgba->assign(size_t(w) * size_t(h) * 4, 0.0f);
        glReadPixels(0, 0, w, h, GL_RGBA, GL_FLOAT, rgba->data());
    }
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &framebuffer);
    return ok && glGetError() == GL_NO_ERROR;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: sr-road-taps WIDTH HEIGHT PICTURE.rgba OUT_DIR\n");
        return 2;
    }
    const int w = std::atoi(argv[1]), h = std::atoi(argv[2]);
    std::ifstream in(argv[3], std::ios::binary);
    std::vector<uint8_t> rgba((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (w <= 0 || h <= 0 || w % 4 != 0 || h % 4 != 0 || rgba.size() != size_t(w) * size_t(h) * 4) {
        std::fprintf(stderr, "sr-road-taps: need %d x %d RGBA bytes (sizes multiples of 4)\n", w, h);
        return 2;
    }
    const std::string out_dir = argv[4];
    orvia::platform::log_set_echo(false);
    orvia::platform::HeadlessEgl egl;
    if (!egl.ok()) {
        std::fprintf(stderr, "sr-road-taps: %s\n", egl.error().c_str());
        return 1;
    }
    srqiv::set_backend_creators(nullptr, create_tapped);
    uint64_t handle = 0;
    if (init_instance(nullptr, nullptr, orvia_test::buildPath(ROAD_TAPS_MODEL).c_str(), &handle, 5, 1) != 0) {
        std::fprintf(stderr, "sr-road-taps: no instance (device configuration sourced?)\n");
        return 1;
    }
    GLuint input = 0;
    glGenTextures(1, &input);
    glBindTexture(GL_TEXTURE_2D, input);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
    glBindTexture(GL_TEXTURE_2D, 0);
    // Frames until the network built from this picture's kernel prediction
    // has run twice (the first output may still come from the pipelined
    // start).
    int done = 0, code = 2;
    SRTextureParams p{};
    for (int k = 0; k < 3000 && done < 3; ++k) {
        p = SRTextureParams{};
        p.width = w;
        p.height = h;
        p.input_texture = input;
        code = do_super_resolution_with_texture(handle, &p);
        if (code == 0) {
            ++done;
            if (done < 3) release_internal_texture(p.output_handle);
        } else if (code == 2) {
            usleep(20000);
        } else {
            break;
        }
    }
    if (done < 3) {
        std::fprintf(stderr, "sr-road-taps: frames give %d\n", code);
        return 1;
    }
    std::vector<float> output;
    if (!read_output(p.output_texture, p.output_width, p.output_height, &output)) {
        std::fprintf(stderr, "sr-road-taps: the output texture cannot be read\n");
        return 1;
    }
    release_internal_texture(p.output_handle);
    const auto* backend = static_cast<const srqiv::SRQIVExtBackend*>(reinterpret_cast<SRBackend*>(handle));
    std::ofstream meta(out_dir + "/meta.txt");
    meta << "out_scale " << backend->out_scale() << "\nout_zero_point " << backend->out_zero_point()
         << "\noutput " << p.output_width << " " << p.output_height << "\n";
    const bool ok = write_file(out_dir + "/stage1.u8", g_taps.stage1) &&
                    write_file(out_dir + "/kernel.f16", g_taps.kernel) &&
                    write_file(out_dir + "/dcnn.i8", g_taps.dcnn) &&
                    write_file(out_dir + "/dcnn_scales.f32", g_taps.dcnn_scales) &&
                    write_file(out_dir + "/outmap.u8", g_taps.outmap) &&
                    write_file(out_dir + "/output.f32", output);
    release_instance(handle);
    glDeleteTextures(1, &input);
    return ok ? 0 : 1;
}
