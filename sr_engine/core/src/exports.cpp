// The exported functions of libSRQIV.
#include <mutex>

#include "srqiv/backend_factory.h"
#include "srqiv/device_detection.h"
#include "srqiv/egl_texture_proxy.h"
#include "instance_lookup.h"
#include "srqiv/frame_road.h"
#include "srqiv/instance_registry.h"
#include "srqiv/proxy_cache.h"
#include "srqiv/qiv_log.h"
#include "srqiv/srqiv.h"

namespace srqiv {

// Returns a shared owner, so the instance stays alive for the caller even if another thread
// removes its handle meanwhile. On null, the code is the one the export should return.
std::shared_ptr<SRBackend> lookup_instance(uint64_t handle, int* code) {
    *code = SRQIV_INVALID_HANDLE;
    if (handle == 0) return nullptr;
    std::shared_ptr<SRBackend> instance = instance_registry().find(handle);
    if (!instance) {
        QIV_LOGE("Instance is nonnull but invalid.\n");
        return nullptr;
    }
    *code = SRQIV_OK;
    return instance;
}

}  // namespace srqiv

using srqiv::lookup_instance;

extern "C" int init_instance(void*, void*, const char* model_path, uint64_t* out_handle,
                             int update_interval_s, int selector) {
    // Both device checks come before any creation, and on these early returns out_handle is not
    // written.
    if (!srqiv::cpu_has_fp16()) return SRQIV_NOT_SUPPORTED;
    if (srqiv::read_sdk_level() < 26) return SRQIV_SDK_TOO_OLD;
    std::shared_ptr<SRBackend> instance =
        srqiv::create_backend(srqiv::BackendRequest{model_path, update_interval_s, selector});
    if (out_handle != nullptr) {
        // The handle is the instance's address, so a failed creation writes 0.
        const uint64_t handle = srqiv::handle_of(instance.get());
        *out_handle = handle;
        // Handle 0 is refused before any lookup, so a failed creation is not kept.
        if (instance) srqiv::instance_registry().insert(handle, instance);
    }
    return instance ? SRQIV_OK : SRQIV_NOT_SUPPORTED;
}

extern "C" int do_super_resolution_with_texture(uint64_t handle, SRTextureParams* params) {
    int code;
    std::shared_ptr<SRBackend> instance = lookup_instance(handle, &code);
    if (!instance) return code;
    // A frame call never waits: if another call holds the mutex it returns SRQIV_BUSY at once. The
    // release and context calls below block instead.
    std::unique_lock<std::mutex> lock(instance->instance_mutex, std::try_to_lock);
    if (!lock.owns_lock()) return SRQIV_BUSY;
    // Released between the lookup and the lock: the handle is gone.
    if (instance->released) return SRQIV_INVALID_HANDLE;
    if (params == nullptr) return SRQIV_NOT_FOUND;
    return srqiv::super_resolve_frame(*instance, params);
}

extern "C" int release_internal_texture(void* output_handle) {
    // The handle is the proxy pointer itself, and release_proxy decides whether it is known.
    return srqiv::release_proxy(static_cast<EGLTextureProxy*>(output_handle)) ? SRQIV_OK : SRQIV_NOT_FOUND;
}

extern "C" int release_instance(uint64_t handle) {
    int code;
    std::shared_ptr<SRBackend> instance = lookup_instance(handle, &code);
    if (!instance) return code;
    {
        // The inner scope unlocks the mutex before the shared pointer is dropped; the mutex is a
        // member of the instance and must not be destroyed while locked.
        std::lock_guard<std::mutex> lock(instance->instance_mutex);
        srqiv::destroy_instance(instance.get());
    }
    return SRQIV_OK;  // the instance is destroyed here when this was its last owner
}

extern "C" int will_destoy_eglcontext_by_handle(uint64_t handle, EGLContext context) {
    int code;
    std::shared_ptr<SRBackend> instance = lookup_instance(handle, &code);
    if (!instance) return code;
    std::lock_guard<std::mutex> lock(instance->instance_mutex);
    // Runs before the check for EGL_NO_CONTEXT, so the watermark is dropped even when that check
    // ends the call.
    srqiv::drop_watermark_of_context(context);
    if (context == EGL_NO_CONTEXT) return SRQIV_NOT_FOUND;
    bool matched = false;
    srqiv::release_proxies_if(
        [context, &matched](const EGLProxyKey& key) {
            // Compares the native handle directly, where the Java variant has just a hash to go
            // by.
            const bool match = key.context == context;
            matched = matched || match;
            return match;
        },
        true);
    // A rebuild is requested only when a cached proxy belonged to this context; the result is
    // SRQIV_OK either way.
    if (matched) instance->set_need_rebuild();
    return SRQIV_OK;
}
