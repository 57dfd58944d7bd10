// The EGL-image extension functions a proxy needs, looked up through
// eglGetProcAddress once, on the first proxy construction.
#pragma once

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES3/gl3.h>
// after gl3.h, which it builds on
#include <GLES2/gl2ext.h>

namespace srqiv {

struct EglImageApi {
  PFNEGLGETNATIVECLIENTBUFFERANDROIDPROC get_native_client_buffer = nullptr;
  PFNEGLCREATEIMAGEKHRPROC create_image = nullptr;
  PFNEGLDESTROYIMAGEKHRPROC destroy_image = nullptr;
  PFNGLEGLIMAGETARGETTEXTURE2DOESPROC image_target_texture_2d = nullptr;
  PFNGLEGLIMAGETARGETTEXSTORAGEEXTPROC image_target_tex_storage = nullptr;
  PFNGLEGLIMAGETARGETTEXTURESTORAGEEXTPROC image_target_texture_storage = nullptr;
};

// Looks the six names up on the first call (in this order, stopping at the
// first missing one) and tells whether all were found.
bool load_egl_image_api();
const EglImageApi& egl_image_api();

}  // namespace srqiv
