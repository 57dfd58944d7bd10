// will_destoy_eglcontext_by_jobject against a fake Java VM that knows
// com.google.android.gles_jni.EGLContextImpl.
#include <orvia_platform/fake_jni.h>

#include "road_fixture.h"
#include "srqiv/frame_road.h"

namespace srqiv_test {
namespace {

constexpr const char* kContextClass = "com/google/android/gles_jni/EGLContextImpl";

// One VM for the process: the engine keeps the class it looked up for good.
orvia::platform::FakeJvm& jvm() {
    static orvia::platform::FakeJvm* vm = [] {
        auto* v = new orvia::platform::FakeJvm();
        v->define_class(kContextClass);
        // What EGLContextImpl.hashCode computes from its native handle.
        v->define_int_method(kContextClass, "hashCode", "()I", [](int64_t handle) {
            const uint64_t h = static_cast<uint64_t>(handle);
            return static_cast<jint>(static_cast<uint32_t>(h ^ (h >> 32)) + 527u);
        });
        v->define_class("java/lang/Object");
        return v;
    }();
    return *vm;
}

TEST(EglContextHash, FollowsJavasLongHashPlus527) {
    EXPECT_EQ(srqiv::egl_context_hash(reinterpret_cast<EGLContext>(0x0)), 527);
    EXPECT_EQ(srqiv::egl_context_hash(reinterpret_cast<EGLContext>(0x12345678)), 0x12345678 + 527);
    EXPECT_EQ(srqiv::egl_context_hash(reinterpret_cast<EGLContext>(0x100000001ull)), 527);
    // 32-bit wrap-around.
    EXPECT_EQ(srqiv::egl_context_hash(reinterpret_cast<EGLContext>(0xFFFFFFFFull)), 526);
}

TEST_F(RoadTest, JavaContextObjectReleasesTheMatchingProxies) {
    JNIEnv* env = jvm().env();
    auto backend = std::make_shared<ScriptedBackend>();
    const uint64_t handle = create(backend);
    SRTextureParams params = frame(make_texture(8, 8, 128, 128, 128), 8, 8);
    ASSERT_EQ(do_super_resolution_with_texture(handle, &params), 0);

    jobject unrelated = jvm().new_object(kContextClass, 0x7777);
    EXPECT_EQ(will_destoy_eglcontext_by_jobject(handle, env, unrelated), 0);
    EXPECT_EQ(backend->rebuilds.load(), 0);

    jobject wrong_class = jvm().new_object("java/lang/Object", reinterpret_cast<int64_t>(egl_->context()));
    orvia::platform::log_clear();
    EXPECT_EQ(will_destoy_eglcontext_by_jobject(handle, env, wrong_class), 99);
    EXPECT_TRUE(orvia::platform::log_captured().empty());
    EXPECT_EQ(will_destoy_eglcontext_by_jobject(handle, env, nullptr), 99);
    EXPECT_EQ(count_logged("`NULL` is found as EGLContext param.\n"), 1);

    jobject context = jvm().new_object(kContextClass, reinterpret_cast<int64_t>(egl_->context()));
    EXPECT_EQ(will_destoy_eglcontext_by_jobject(handle, env, context), 0);
    EXPECT_EQ(backend->rebuilds.load(), 1);
    EXPECT_EQ(release_internal_texture(params.output_handle), 99);
    EXPECT_FALSE(env->ExceptionCheck());
    EXPECT_EQ(jvm().global_refs(), 1);  // the class, kept for the process
    EXPECT_EQ(release_instance(handle), 0);
}

}  // namespace
}  // namespace srqiv_test
