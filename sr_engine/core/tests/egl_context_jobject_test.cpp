// will_destoy_eglcontext_by_jobject against a fake Java VM that knows
// com.google.android.gles_jni.EGLContextImpl.
#include <orvia_platform/fake_jni.h>

#include "road_fixture.h"
#include "srqiv/frame_road.h"

namespace srqiv_test {
namespace {

constexpr const char* kContextClass = "com/google/android/gles_jni/EGLContextImpl";

// Java's int: the low 32 bits of a long, in two's complement.
int32_t java_int(int64_t value) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value))); }

// EGLContextImpl.hashCode as the Java class writes it, in Java's arithmetic:
//     int result = 17;
//     result = 31 * result + (int) (mEGLContext ^ (mEGLContext >>> 32));
//     return result;
jint java_egl_context_hash_code(int64_t mEGLContext) {
    const int64_t unsigned_shift = static_cast<int64_t>(static_cast<uint64_t>(mEGLContext) >> 32);  // >>>
    int32_t result = 17;
    result = java_int(int64_t{31} * result + java_int(mEGLContext ^ unsigned_shift));
    return result;
}

// Hash codes of native handles worked out by hand in hexadecimal: the low
// word XOR the high word, plus 17 * 31 = 0x20F, wrapped to 32 bits.
struct HashCodeCase {
    uint64_t handle;
    int32_t hash_code;
};
constexpr HashCodeCase kHashCodes[] = {
    {0x0ull, 527},
    {0x12345678ull, 0x12345887},                 // 0x678 + 0x20F = 0x887
    {0x100000001ull, 527},                       // 1 ^ 1 = 0
    {0xFFFFFFFFull, 526},                        // 0xFFFFFFFF + 0x20F wraps to 0x20E
    {0x7F12345678ull, 0x12345816},               // 0x12345678 ^ 0x7F = 0x12345607
    {0x80000000ull, -2147483121},                // 0x8000020F, negative as an int
    {0xB400007A1C2D3E40ull, -1473429431},        // tagged pointer: 0xA82D3E3A + 0x20F = 0xA82D4049
};

// One VM for the process: the engine keeps the class it looked up for good.
orvia::platform::FakeJvm& jvm() {
    static orvia::platform::FakeJvm* vm = [] {
        auto* v = new orvia::platform::FakeJvm();
        v->define_class(kContextClass);
        v->define_int_method(kContextClass, "hashCode", "()I", java_egl_context_hash_code);
        v->define_class("java/lang/Object");
        return v;
    }();
    return *vm;
}

TEST(EglContextHash, MatchesWhatEglContextImplComputes) {
    for (const HashCodeCase& c : kHashCodes) {
        EXPECT_EQ(srqiv::egl_context_hash(reinterpret_cast<EGLContext>(static_cast<uintptr_t>(c.handle))),
                  c.hash_code)
            << std::hex << c.handle;
        // The fake VM's hashCode below answers with the same numbers.
        EXPECT_EQ(java_egl_context_hash_code(static_cast<int64_t>(c.handle)), c.hash_code) << std::hex << c.handle;
    }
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

    // Only the hash code is compared: another Java object whose handle differs
    // from the context in both words by the same bits has the same hash code
    // and releases the next frame's proxies too.
    params = frame(params.input_texture, 8, 8);
    ASSERT_EQ(do_super_resolution_with_texture(handle, &params), 0);
    const uint64_t twin = reinterpret_cast<uintptr_t>(egl_->context()) ^ 0x0000500000005000ull;
    jobject same_hash = jvm().new_object(kContextClass, static_cast<int64_t>(twin));
    EXPECT_EQ(will_destoy_eglcontext_by_jobject(handle, env, same_hash), 0);
    EXPECT_EQ(backend->rebuilds.load(), 2);
    EXPECT_EQ(release_internal_texture(params.output_handle), 99);
    EXPECT_FALSE(env->ExceptionCheck());
    EXPECT_EQ(jvm().global_refs(), 1);  // the class, kept for the process
    EXPECT_EQ(release_instance(handle), 0);
}

}  // namespace
}  // namespace srqiv_test
