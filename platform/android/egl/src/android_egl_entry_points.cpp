// The EGL and GL entry points of Android native-buffer images, which Mesa
// lacks. This library sits before libEGL in the lookup order and answers
// eglGetProcAddress itself for these names, so product code finds them the
// way it does on a device; every other name, and every image that is not
// over a native buffer, goes on to Mesa.
#include "native_buffer_image.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES3/gl3.h>
// after gl3.h, which it builds on
#include <GLES2/gl2ext.h>

#include <dlfcn.h>

#include <cstring>
#include <mutex>
#include <unordered_set>

using orvia::platform::NativeBufferImage;

namespace {

using GetProcAddressFn = __eglMustCastToProperFunctionPointerType (*)(const char*);

// RTLD_NEXT searches the libraries after this one, so it finds the eglGetProcAddress that this
// library's own definition hides. Calling eglGetProcAddress by name here would come back to the
// override below and recurse. The result, null included, is kept in a static after the first call.
GetProcAddressFn real_get_proc_address() {
  static const auto fn = reinterpret_cast<GetProcAddressFn>(dlsym(RTLD_NEXT, "eglGetProcAddress"));
  return fn;
}

// Fn must be the exact signature of the named function, since the cast checks nothing. Callers
// keep the result in a function-local static, so each name is looked up once, on the first call
// that has to be forwarded.
template <typename Fn>
Fn mesa(const char* name) {
  GetProcAddressFn get = real_get_proc_address();
  return get == nullptr ? nullptr : reinterpret_cast<Fn>(get(name));
}

// Every live native-buffer image; any other handle belongs to Mesa.
std::mutex g_images_mutex;
// Callers must hold g_images_mutex while they use the returned set.
std::unordered_set<NativeBufferImage*>& images() {
  static auto* set = new std::unordered_set<NativeBufferImage*>;  // outlives static destructors
  return *set;
}

// The handle is compared by address and not dereferenced, which is why a Mesa handle can be passed
// in here. Null is returned for it, and the caller then forwards the call.
NativeBufferImage* find_image(void* handle) {
  std::lock_guard<std::mutex> lock(g_images_mutex);
  auto* image = static_cast<NativeBufferImage*>(handle);
  return images().count(image) != 0 ? image : nullptr;
}

// The list is name and value pairs closed by EGL_NONE, hence the step of two; a null list is
// valid. An attribute other than EGL_IMAGE_PRESERVED_KHR, or a value other than true or false,
// rejects the whole list.
bool attributes_valid(const EGLint* attributes) {
  for (const EGLint* a = attributes; a != nullptr && a[0] != EGL_NONE; a += 2) {
    if (a[0] != EGL_IMAGE_PRESERVED_KHR || (a[1] != EGL_TRUE && a[1] != EGL_FALSE)) return false;
  }
  return true;
}

// The client buffer is the AHardwareBuffer pointer itself under another type. No reference is
// taken at this point; create_image casts it back, and the image acquires one.
EGLClientBuffer get_native_client_buffer(const AHardwareBuffer* buffer) {
  return reinterpret_cast<EGLClientBuffer>(const_cast<AHardwareBuffer*>(buffer));
}

EGLImageKHR create_image(EGLDisplay display, EGLContext context, EGLenum target,
                         EGLClientBuffer client_buffer, const EGLint* attributes) {
  if (target != EGL_NATIVE_BUFFER_ANDROID) {
    static const auto forward = mesa<PFNEGLCREATEIMAGEKHRPROC>("eglCreateImageKHR");
    return forward == nullptr ? EGL_NO_IMAGE_KHR
                              : forward(display, context, target, client_buffer, attributes);
  }
  auto* buffer = reinterpret_cast<AHardwareBuffer*>(client_buffer);
  if (context != EGL_NO_CONTEXT || buffer == nullptr || !attributes_valid(attributes)) {
    return EGL_NO_IMAGE_KHR;
  }
  AHardwareBuffer_Desc desc{};
  AHardwareBuffer_describe(buffer, &desc);
  // Either usage bit is enough: a buffer made only for sampling or only for rendering passes, one
  // with neither gets no image.
  const uint64_t gpu_usage =
      AHARDWAREBUFFER_USAGE_GPU_SAMPLED_IMAGE | AHARDWAREBUFFER_USAGE_GPU_COLOR_OUTPUT;
  if (!orvia::platform::native_buffer_format_supported(desc.format) ||
      (desc.usage & gpu_usage) == 0) {
    return EGL_NO_IMAGE_KHR;
  }
  // The constructor takes the buffer reference. The object's address then serves as the EGL
  // handle, and the set entry is what lets later calls recognise it.
  auto* image = new NativeBufferImage(buffer);
  std::lock_guard<std::mutex> lock(g_images_mutex);
  images().insert(image);
  return image;
}

EGLBoolean destroy_image(EGLDisplay display, EGLImageKHR handle) {
  {
    // Erasing and deleting under one lock means a handle is deleted only by the call that removed
    // it from the set. The inner scope ends the lock before a foreign handle is forwarded to Mesa.
    std::lock_guard<std::mutex> lock(g_images_mutex);
    auto* image = static_cast<NativeBufferImage*>(handle);
    if (images().erase(image) != 0) {
      delete image;
      return EGL_TRUE;
    }
  }
  static const auto forward = mesa<PFNEGLDESTROYIMAGEKHRPROC>("eglDestroyImageKHR");
  return forward == nullptr ? EGL_FALSE : forward(display, handle);
}

void image_target_texture_2d(GLenum target, GLeglImageOES handle) {
  if (NativeBufferImage* image = find_image(handle)) {
    // False asks for mutable storage, so the texture can be specified again later; the two storage
    // entry points below pass true for immutable storage.
    image->bind_to_texture(target, false);
    return;
  }
  static const auto forward =
      mesa<PFNGLEGLIMAGETARGETTEXTURE2DOESPROC>("glEGLImageTargetTexture2DOES");
  if (forward != nullptr) forward(target, handle);
}

void image_target_tex_storage(GLenum target, GLeglImageOES handle, const GLint* attributes) {
  if (NativeBufferImage* image = find_image(handle)) {
    image->bind_to_texture(target, true);
    return;
  }
  static const auto forward =
      mesa<PFNGLEGLIMAGETARGETTEXSTORAGEEXTPROC>("glEGLImageTargetTexStorageEXT");
  if (forward != nullptr) forward(target, handle, attributes);
}

void image_target_texture_storage(GLuint texture, GLeglImageOES handle,
                                  const GLint* attributes) {
  if (NativeBufferImage* image = find_image(handle)) {
    // This call names a texture instead of using the bound one, but bind_to_texture works on
    // whatever is bound to GL_TEXTURE_2D. The texture is therefore bound for the upload, and the
    // caller's binding is put back afterwards.
    GLint bound = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    glBindTexture(GL_TEXTURE_2D, texture);
    image->bind_to_texture(GL_TEXTURE_2D, true);
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(bound));
    return;
  }
  static const auto forward =
      mesa<PFNGLEGLIMAGETARGETTEXTURESTORAGEEXTPROC>("glEGLImageTargetTextureStorageEXT");
  if (forward != nullptr) forward(texture, handle, attributes);
}

struct Entry {
  const char* name;
  __eglMustCastToProperFunctionPointerType fn;
};

// Erases the signature so that different functions fit one table. The caller must cast back to the
// function's real type before calling it.
template <typename Fn>
__eglMustCastToProperFunctionPointerType entry(Fn fn) {
  return reinterpret_cast<__eglMustCastToProperFunctionPointerType>(fn);
}

const Entry kEntries[] = {
    {"eglGetNativeClientBufferANDROID", entry(&get_native_client_buffer)},
    {"eglCreateImageKHR", entry(&create_image)},
    {"eglDestroyImageKHR", entry(&destroy_image)},
    {"glEGLImageTargetTexture2DOES", entry(&image_target_texture_2d)},
    {"glEGLImageTargetTexStorageEXT", entry(&image_target_tex_storage)},
    {"glEGLImageTargetTextureStorageEXT", entry(&image_target_texture_storage)},
};

}  // namespace

// Default visibility and C linkage let the dynamic linker resolve callers to this definition ahead
// of libEGL's. Names must match a table entry exactly; a null name skips the table and goes to the
// real function.
extern "C" __attribute__((visibility("default"))) __eglMustCastToProperFunctionPointerType
eglGetProcAddress(const char* name) {
  if (name != nullptr) {
    for (const Entry& e : kEntries) {
      if (std::strcmp(name, e.name) == 0) return e.fn;
    }
  }
  GetProcAddressFn get = real_get_proc_address();
  return get == nullptr ? nullptr : get(name);
}
