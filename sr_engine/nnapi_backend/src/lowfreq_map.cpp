// The low-frequency map: one value per 4 x 4 block of the frame, 255 where the
// picture's gradient energy is high and 50 where it is flat, which the output
// stage uses to weigh the network's picture against the plain one.
#include <EGL/egl.h>
#include <GLES3/gl3.h>

#include <memory>

#include "srqiv/egl_proxy_key.h"
#include "srqiv/ext_buffers.h"
#include "srqiv/proxy_cache.h"
#include "srqiv/qiv_log.h"
#include "srqiv/srqivext_backend.h"

namespace srqiv {
namespace {

constexpr int kBlock = 4;
constexpr double kGradientWeight = 3.844675124951942e-6;  // 1 / (4 x 255^2)

// About 0.00277, compared with the sum over a block's 16 pixels. If only horizontal differences
// exist, a difference of 7 between the two neighbours of every pixel passes (16 x 49 x weight =
// 0.0030), while 6 does not (0.0022).
float block_threshold() {
    static const float threshold = [] {
        const float a = 4.0f * 0.013157895f;
        return a * a;
    }();
    return threshold;
}

}  // namespace

// Reads the padded model input, not the picture, so the map belongs to whichever frame that buffer
// holds at the call. *map is set only on success.
int SRQIVExtBackend::compute_lowfreq_map(int w, int h, const uint8_t* input, EGLTextureProxy** map) {
    const EGLProxyKey key{w / kBlock, h / kBlock, eglGetCurrentContext(), GL_NEAREST, this,
                          make_format_stage(1, 10), 0x130};
    EGLTextureProxy* proxy = acquire_proxy(&key, true, nullptr);
    if (proxy == nullptr) {
        QIV_LOGE("Fail to find low freq map proxy.\n");
        return 11;
    }
    std::unique_ptr<float[]> g(allocate_buffer<float>(ExtBuffer::kGradients, size_t(w) * size_t(h)));
    if (!g) {
        QIV_LOGE("Fail to allocate grad buffer.\n");
        return 14;
    }
    const int32_t c = container->channel_count, p = kPad;
    const size_t row = c == 1 ? size_t(w + 2 * p) : size_t(w / 2 + 2 * p);
    // Reads pixel (y, x) from either input layout. With four channels each 2 x 2 pixel group is
    // one element: y = 3, x = 4 lies in row 8 + 1, column 8 + 2, byte 2 x 1 + 0 = 2.
    auto at = [&](int y, int x) -> int {
        if (c == 1) return input[size_t(p + y) * row + size_t(p + x)];
        return input[(size_t(p + y / 2) * row + size_t(p + x / 2)) * 4 + size_t(2 * (y % 2) + x % 2)];
    };
    for (int y = 0; y < h; ++y) {
        float* line = g.get() + size_t(y) * size_t(w);
        for (int x = 0; x < w; ++x) {
            double v = 0.0;
            if (x >= 1 && x <= w - 2) {
                const int d = at(y, x + 1) - at(y, x - 1);
                v = kGradientWeight * double(d * d);
            }
            line[x] = float(v);
        }
        // Border pixels get no difference across the edge, so the padding never counts as a
        // gradient.
        if (y >= 1 && y <= h - 2) {
            for (int x = 0; x < w; ++x) {
                const int d = at(y + 1, x) - at(y - 1, x);
                line[x] = float(double(line[x]) + kGradientWeight * double(d * d));
            }
        }
    }
    void* pixels = nullptr;
    if (!proxy->lock_write(&pixels)) {
        QIV_LOGE("Fail to lock low freq map.\n");
        return 11;
    }
    const float threshold = block_threshold();
    auto* out = static_cast<uint8_t*>(pixels);
    // Whole blocks only: rows or columns left over after division by 4 get no value.
    for (int my = 0; my < h / kBlock; ++my) {
        for (int mx = 0; mx < w / kBlock; ++mx) {
            float s = 0.0f;
            for (int y = 0; y < kBlock; ++y)
                for (int x = 0; x < kBlock; ++x) s += g[size_t(kBlock * my + y) * size_t(w) + size_t(kBlock * mx + x)];
            // The stride counts pixels of four bytes, and only the first byte of each is written.
            out[(size_t(my) * size_t(proxy->stride()) + size_t(mx)) * 4] = s > threshold ? 255 : 50;
        }
    }
    proxy->unlock();
    *map = proxy;
    return 0;
}

}  // namespace srqiv
