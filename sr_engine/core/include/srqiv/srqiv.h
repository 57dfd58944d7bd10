/* libSRQIV: the super-resolution engine's exported interface. Every call runs
 * its GL work on the calling thread, which must have a current EGL context
 * with OpenGL ES 3. */
#pragma once

#include <EGL/egl.h>
#include <jni.h>
#include <stddef.h>
#include <stdint.h>

#include "srqiv/sr_texture_params.h"

#ifdef __cplusplus
static_assert(sizeof(SRTextureParams) == 56, "SRTextureParams is the 56-byte frame record");
extern "C" {
#endif

/* Result codes of the exports. A frame call may also return a back end's own
 * code (2, 8, 9, 11, 12, 13, 14, 99) unchanged. */
enum {
    SRQIV_OK = 0,
    SRQIV_BUSY = 4,                /* the instance is running another call (frame calls) */
    SRQIV_INVALID_HANDLE = 7,      /* handle 0 or not a live instance */
    SRQIV_NOT_SUPPORTED = 9,       /* no half precision, or no back end could be created */
    SRQIV_SDK_TOO_OLD = 10,        /* Android SDK level below 26, or unreadable */
    SRQIV_NO_GLES3_CONTEXT = 11,   /* no current EGL context, or the GL check failed */
    SRQIV_NOT_FOUND = 99           /* texture handle or context not found */
};

#define SRQIV_EXPORT __attribute__((visibility("default")))

/* Creates one SR instance. The first two arguments are not read. An empty or
 * unusable model path falls back to the registered model image. `selector`
 * chooses the container's entry: 1 the common one, 0 the back-end specific. */
SRQIV_EXPORT int init_instance(void* unused1, void* unused2, const char* model_path,
                               uint64_t* out_handle, int update_interval_s, int selector);
/* Runs one texture frame. */
SRQIV_EXPORT int do_super_resolution_with_texture(uint64_t handle, SRTextureParams* params);
/* Drops one hold of an output texture handed out in `output_handle`. */
SRQIV_EXPORT int release_internal_texture(void* output_handle);
SRQIV_EXPORT int release_instance(uint64_t handle);
/* Forgets every proxy and the watermark texture of a context about to be destroyed. */
SRQIV_EXPORT int will_destoy_eglcontext_by_handle(uint64_t handle, EGLContext context);
/* The same for a Java com.google.android.gles_jni.EGLContextImpl object. */
SRQIV_EXPORT int will_destoy_eglcontext_by_jobject(uint64_t handle, JNIEnv* env, jobject egl_context);
/* Registers an in-memory model container image (kept, not copied). */
SRQIV_EXPORT void _qiv_register_model_(const void* image, size_t length);

#ifdef __cplusplus
}
#endif
