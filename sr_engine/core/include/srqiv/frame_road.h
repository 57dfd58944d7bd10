// The body of a frame call and of an instance release, run with the
// instance mutex held.
#pragma once

#include <EGL/egl.h>

#include <cstdint>

#include "srqiv/sr_backend.h"
#include "srqiv/sr_texture_params.h"

namespace srqiv {

int super_resolve_frame(SRBackend& instance, SRTextureParams* params);
int destroy_instance(SRBackend* instance);

// The hash Java's EGLContextImpl computes from the native context handle.
int32_t egl_context_hash(EGLContext context);

}  // namespace srqiv
