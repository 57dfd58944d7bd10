/*
 * Takes one frame from the caller's texture to a picture of twice the aligned size, and tears an
 * instance down again. super_resolve_frame checks the platform, aligns the size and hands the back
 * end two callbacks bound to a Frame on its stack; the back end decides when they run. The first
 * draws the input and gives its pixels to pre_process; the second has post_process fill a buffer
 * and draws the result from it. Buffers come from the proxy cache under keys that name context and
 * instance, so expiry and destruction can pick out what to drop.
 */
#include <GLES3/gl3.h>
#include <android/hardware_buffer.h>

#include <cstdint>
#include <limits>

#include "srqiv/device_detection.h"
#include "srqiv/egl_proxy_key.h"
#include "srqiv/egl_texture_proxy.h"
#include "srqiv/frame_road.h"
#include "srqiv/gles_context.h"
#include "srqiv/instance_registry.h"
#include "srqiv/proxy_cache.h"
#include "srqiv/qiv_log.h"

namespace srqiv {
namespace {

constexpr int kMinSdkLevel = 26;
constexpr uint32_t kOutputFormat = AHARDWAREBUFFER_FORMAT_R16G16B16A16_FLOAT;  // 22
constexpr uint64_t kStage1Usage =
    AHARDWAREBUFFER_USAGE_CPU_READ_OFTEN | AHARDWAREBUFFER_USAGE_GPU_COLOR_OUTPUT;  // 0x203
constexpr uint64_t kStage2Usage =
    AHARDWAREBUFFER_USAGE_CPU_WRITE_OFTEN | AHARDWAREBUFFER_USAGE_GPU_SAMPLED_IMAGE;  // 0x130
constexpr uint64_t kOutputUsage =
    AHARDWAREBUFFER_USAGE_GPU_SAMPLED_IMAGE | AHARDWAREBUFFER_USAGE_GPU_COLOR_OUTPUT;  // 0x300

// A size rounded up to its step (0: none); false when the doubled output
// size would not fit an int.
bool align_size(int32_t value, size_t step, int32_t* aligned) {
    // The sum is done in 64 bits, so a size near the int limit cannot overflow. With step 8, 1001
    // becomes (1001 + 7) / 8 = 126, times 8 = 1008.
    int64_t v = value;
    if (step > 1) v = (v + static_cast<int64_t>(step) - 1) / static_cast<int64_t>(step) *
                      static_cast<int64_t>(step);
    // The largest size let through is 1073741823, whose double, 2147483646, still fits an int.
    if (v > std::numeric_limits<int32_t>::max() / 2) return false;
    *aligned = static_cast<int32_t>(v);
    return true;
}

// Fetched from the first instance that renders and kept for the process.
float stage1_render_param(SRBackend& instance) {
    static const float value = instance.render_param();
    return value;
}

// What the two step functions of one frame share.
struct Frame {
    SRBackend& instance;
    SRTextureParams* params;
    EGLContext context;
    int32_t width;
    int32_t height;
    int channel_count;
    bool container_watermark;
    // Stays null until the third stage has drawn, so a back end that returns 0 without drawing
    // hands nothing out.
    EGLTextureProxy* output = nullptr;

    // Frames of one instance, size and context build equal keys and so share their proxies; stage,
    // format and usage keep the three buffers of a frame apart.
    EGLProxyKey key(int32_t w, int32_t h, uint32_t format, uint32_t stage, uint64_t usage) const {
        return EGLProxyKey{w, h, context, GL_NEAREST, &instance, make_format_stage(format, stage), usage};
    }

    bool stage1(void* model_input, bool finish) {
        const EGLProxyKey k = key(width, height, static_cast<uint32_t>(instance.buffer_format()), 1, kStage1Usage);
        bool created = false;
        EGLTextureProxy* proxy = acquire_proxy(&k, true, &created);
        if (proxy == nullptr) {
            QIV_LOGE("Fail to allocate proxy for stage-1\n");
            return false;
        }
        // A proxy made just now has its program from this very context, so only a cached one is
        // checked.
        if (!created && !proxy->validate_program()) {
            // The context's GL objects are gone: start over at the next frame.
            QIV_LOGE("Proxy is expired and release all associated resources now.\n");
            EGLContext ctx = context;
            // The cached proxy matches this context too, so it must not be touched after this
            // call.
            release_proxies_if([ctx](const EGLProxyKey& each) { return each.context == ctx; }, true);
            drop_watermark_of_context(context);
            // Validating a program the context no longer has leaves a GL error
            // behind, which would fail the next frame's proxy creation.
            while (glGetError() != GL_NO_ERROR) {
            }
            return false;
        }
        const float render_param = stage1_render_param(instance);
        if (!proxy->render_first_stage(params, finish, render_param)) {
            QIV_LOGE("Error during rendering input into 1st-stage proxy.\n");
            return false;
        }
        void* pixels = nullptr;
        if (!proxy->lock_read(&pixels)) {
            QIV_LOGE("Fail to lock for read during pre-prcossing.\n");
            return false;
        }
        // The stride goes along because rows of a hardware buffer can be longer than the width.
        // The pixels are valid only until unlock.
        instance.pre_process(pixels, model_input, width, height, proxy->stride(), channel_count);
        proxy->unlock();
        return true;
    }

    bool output_step(void* model_output, void* model_output2, EGLTextureProxy* origin,
                     EGLTextureProxy* low_freq_map, float out_scale, float out_zero_point, SRFrameInfo& info) {
        const EGLProxyKey k2 = key(width, height, static_cast<uint32_t>(instance.buffer_format()), 2, kStage2Usage);
        EGLTextureProxy* stage2 = acquire_proxy(&k2, true, nullptr);
        if (stage2 == nullptr) return false;
        void* pixels = nullptr;
        if (!stage2->lock_write(&pixels)) {
            QIV_LOGE("Fail to lock for writing output.\n");
            return false;
        }
        instance.post_process(model_output, model_output2, pixels, width, height, stage2->stride(), info);
        // The CPU has to let go of the buffer before the third stage samples it.
        stage2->unlock();

        const EGLProxyKey k3 = key(2 * width, 2 * height, kOutputFormat, 3, kOutputUsage);
        EGLTextureProxy* target = acquire_proxy(&k3, true, nullptr);
        if (target == nullptr) return false;
        // Of the two optional-looking proxies only origin is required here; low_freq_map is passed
        // on even when null.
        if (origin == nullptr) {
            QIV_LOGE("Fail to fetch origin yuv proxy.\n");
            return false;
        }
        const bool watermark = container_watermark || params->add_watermark != 0;
        const GLuint watermark_texture = watermark ? get_watermark_texture(context, &instance) : 0;
        // With a nonzero output_texture the picture lands in the caller's texture, yet the target
        // proxy is acquired all the same.
        if (!target->render_third_stage(stage2, origin, params->output_texture, low_freq_map, watermark,
                                        watermark_texture, out_scale, out_zero_point))
            return false;
        output = target;
        return true;
    }
};

}  // namespace

// Returns 10 for a platform too old, 11 for no context or an oversized frame, otherwise the back
// end's own code. Once a context is found, every path ends at unbind_framebuffer.
int super_resolve_frame(SRBackend& instance, SRTextureParams* params) {
    if (read_sdk_level() < kMinSdkLevel) return 10;
    EGLContext context = check_gles_context();
    if (context == EGL_NO_CONTEXT) {
        QIV_LOGE("Fail to validate GLES Context.\n");
        return 11;
    }
    size_t width_align = 0, height_align = 0;
    instance.get_alignment(&width_align, &height_align);
    int32_t width = 0, height = 0;
    int result = 11;  // a size no buffer can have
    if (align_size(params->width, width_align, &width) && align_size(params->height, height_align, &height)) {
        const SRModelContainer* container = instance.container.get();
        Frame frame{instance, params, context, width, height, container ? container->channel_count : 1,
                    container && container->watermark};
        {
            Stage1Step stage1 = [&frame](void* model_input, bool finish) {
                return frame.stage1(model_input, finish);
            };
            OutputStep output = [&frame](void* out, void* out2, EGLTextureProxy* origin, EGLTextureProxy* lfm,
                                         float scale, float zero_point, SRFrameInfo& info) {
                return frame.output_step(out, out2, origin, lfm, scale, zero_point, info);
            };
            // Both callbacks refer to the local Frame, so the back end must not keep them past
            // this call.
            result = instance.process(width, height, stage1, output, true);
        }
        // The record is written only on success and only if the caller brought no texture of its
        // own.
        if (result == 0 && frame.output != nullptr && params->output_texture == 0) {
            params->output_handle = frame.output;
            params->output_texture = frame.output->texture();
            // This hold belongs to the caller and comes on top of the cache's, so the texture
            // outlives the instance until release_internal_texture gives it back.
            add_proxy_hold(frame.output);
            params->output_height = 2 * height;
            params->output_width = 2 * width;
        }
    }
    unbind_framebuffer();
    return result;
}

// The caller needs its own shared_ptr during this call: the erase can drop the registry's
// reference, and the instance is still written to afterwards.
int destroy_instance(SRBackend* instance) {
    drop_watermarks_of_owner(instance);
    // Passing false spares proxies a caller still holds; the expiry path in stage1 passes true.
    release_proxies_if([instance](const EGLProxyKey& key) { return key.owner == instance; }, false);
    if (instance_registry().erase(handle_of(instance)))
        QIV_LOGE("Release instance done.\n");
    else
        QIV_LOGE("Fail to release instance which is not valid.\n");
    instance->released = true;
    return 0;
}

int32_t egl_context_hash(EGLContext context) {
    const uint64_t value = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(context));
    // Unsigned arithmetic makes the sum wrap as Java's int does: 0xFFFFFFFF + 527 gives 526.
    // Different contexts can share a hash, since 0x100000001 folds to 0 and gives 527 just like a
    // null handle.
    return static_cast<int32_t>(static_cast<uint32_t>(value ^ (value >> 32)) + 527u);
}

}  // namespace srqiv
