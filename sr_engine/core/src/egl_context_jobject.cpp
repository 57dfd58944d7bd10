// will_destoy_eglcontext_by_jobject: the context is a Java EGLContextImpl,
// matched against the cached proxies through the hash code it computes from
// its native handle.
#include <mutex>

#include "instance_lookup.h"
#include "srqiv/egl_proxy_key.h"
#include "srqiv/frame_road.h"
#include "srqiv/proxy_cache.h"
#include "srqiv/qiv_log.h"
#include "srqiv/srqiv.h"

namespace srqiv {
namespace {

// Looked up once per process; a null class when the lookup failed.
struct EglContextClass {
    jclass klass = nullptr;
    jmethodID hash_code = nullptr;
};

// A failed lookup leaves a Java exception pending, which must be cleared before further JNI calls.
// Both failure paths return a null class, the sign of failure that forget_context checks.
EglContextClass set_up_class(JNIEnv* env) {
    EglContextClass result;
    jclass local = env->FindClass("com/google/android/gles_jni/EGLContextImpl");
    if (env->ExceptionCheck()) {
        env->ExceptionClear();
        return result;
    }
    jmethodID hash_code = env->GetMethodID(local, "hashCode", "()I");
    if (env->ExceptionCheck()) {
        env->ExceptionClear();
        return result;
    }
    // The local reference ends with the current native call, while this class is cached for the
    // process. The global reference also keeps the class loaded, and with it the method ID valid.
    result.klass = static_cast<jclass>(env->NewGlobalRef(local));
    result.hash_code = hash_code;
    env->DeleteLocalRef(local);
    return result;
}

const EglContextClass& egl_context_class(JNIEnv* env) {
    static std::once_flag once;
    static EglContextClass value;
    // A failed lookup is cached too and is not tried again.
    std::call_once(once, [env] { value = set_up_class(env); });
    return value;
}

// The result of the call, with the instance mutex held.
int forget_context(SRBackend* instance, JNIEnv* env, jobject egl_context) {
    // Comes before the checks, so the watermarks go even when the call returns SRQIV_NOT_FOUND.
    drop_watermarks_of_owner(instance);
    if (env == nullptr) return SRQIV_NOT_FOUND;
    const EglContextClass& cls = egl_context_class(env);
    if (cls.klass == nullptr) {
        QIV_LOGE("class EGLContextImpl not found.\n");
        return SRQIV_NOT_FOUND;
    }
    if (egl_context == nullptr) {
        QIV_LOGE("`NULL` is found as EGLContext param.\n");
        return SRQIV_NOT_FOUND;
    }
    // The cached method ID may be used only on objects of this class.
    if (!env->IsInstanceOf(egl_context, cls.klass)) return SRQIV_NOT_FOUND;
    const jint hash = env->CallIntMethod(egl_context, cls.hash_code);
    if (env->ExceptionCheck()) {
        QIV_LOGE("Unexpected error occurs during calling hashcode of EGLContext\n");
        env->ExceptionClear();
        return SRQIV_NOT_FOUND;
    }
    bool matched = false;
    release_proxies_if(
        [hash, &matched](const EGLProxyKey& key) {
            const bool match = key.context != EGL_NO_CONTEXT && egl_context_hash(key.context) == hash;
            // Remembers a match across all keys, while the return value answers for this key
            // alone.
            matched = matched || match;
            return match;
        },
        true);
    // Without a matching proxy the instance needs no rebuild, and the call still succeeds.
    if (matched) instance->set_need_rebuild();
    return SRQIV_OK;
}

}  // namespace
}  // namespace srqiv

extern "C" int will_destoy_eglcontext_by_jobject(uint64_t handle, JNIEnv* env, jobject egl_context) {
    int code;
    std::shared_ptr<SRBackend> instance = srqiv::lookup_instance(handle, &code);
    if (!instance) return code;
    // Waits for a running frame to finish. The lock is declared after the shared pointer, so it is
    // released before the pointer lets go of the instance that contains the mutex.
    std::lock_guard<std::mutex> lock(instance->instance_mutex);
    return srqiv::forget_context(instance.get(), env, egl_context);
}
