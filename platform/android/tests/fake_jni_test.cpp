// The fake VM on the path a library takes with a Java EGL context object:
// find the class once, take a global reference, check the object's class and
// call its hashCode.
#include <gtest/gtest.h>

#include <thread>

#include "orvia_platform/fake_jni.h"

using orvia::platform::FakeJvm;

namespace {
const char* kEglContextClass = "com/google/android/gles_jni/EGLContextImpl";
}

TEST(FakeJni, ClassLookupGlobalRefInstanceCheckAndIntCall) {
    FakeJvm jvm;
    // The lambda receives the handle given to new_object, so the result tells which object was
    // called: handle 14 gives 42.
    jvm.define_int_method(kEglContextClass, "hashCode", "()I",
                          [](int64_t handle) { return static_cast<jint>(handle * 3); });
    JNIEnv* env = jvm.env();

    jclass local = env->FindClass(kEglContextClass);
    ASSERT_NE(local, nullptr);
    ASSERT_FALSE(env->ExceptionCheck());
    jmethodID hash = env->GetMethodID(local, "hashCode", "()I");
    ASSERT_NE(hash, nullptr);
    // FindClass returns a local reference. The global one stays valid after DeleteLocalRef, and
    // the instance checks below rely on it.
    auto global = static_cast<jclass>(env->NewGlobalRef(local));
    env->DeleteLocalRef(local);
    EXPECT_EQ(jvm.global_refs(), 1);

    jobject ctx = jvm.new_object(kEglContextClass, 14);
    // The handle is the same 14 but the class differs, so the instance check has to go by class.
    jobject other = jvm.new_object("java/lang/Object", 14);
    EXPECT_TRUE(env->IsInstanceOf(ctx, global));
    EXPECT_FALSE(env->IsInstanceOf(other, global));
    EXPECT_EQ(env->CallIntMethod(ctx, hash), 42);

    env->DeleteGlobalRef(global);
    EXPECT_EQ(jvm.global_refs(), 0);
}

TEST(FakeJni, LookupFailuresLeaveAPendingExceptionUntilCleared) {
    FakeJvm jvm;
    JNIEnv* env = jvm.env();
    EXPECT_EQ(env->FindClass(kEglContextClass), nullptr);
    EXPECT_TRUE(env->ExceptionCheck());
    EXPECT_NE(env->ExceptionOccurred(), nullptr);
    env->ExceptionClear();
    EXPECT_FALSE(env->ExceptionCheck());

    // The class now exists but has no methods, so this time the failing lookup is GetMethodID. The
    // earlier exception was cleared, so the one pending at the end is new.
    jvm.define_class(kEglContextClass);
    jclass cls = env->FindClass(kEglContextClass);
    EXPECT_EQ(env->GetMethodID(cls, "hashCode", "()I"), nullptr);
    EXPECT_TRUE(jvm.exception_pending());
}

TEST(FakeJni, OtherThreadsMustAttachBeforeGettingAnEnvironment) {
    FakeJvm jvm;
    JavaVM* vm = jvm.vm();
    void* env = nullptr;
    // The thread that built the FakeJvm has an environment without attaching, which is why one
    // more thread brings the count below to 2.
    EXPECT_EQ(vm->GetEnv(&env, JNI_VERSION_1_6), JNI_OK);
    std::thread([&] {
        // Starts as a non-null value, so that finding nullptr afterwards proves GetEnv wrote to it
        // even though it failed.
        void* e = reinterpret_cast<void*>(1);
        EXPECT_EQ(vm->GetEnv(&e, JNI_VERSION_1_6), JNI_EDETACHED);
        EXPECT_EQ(e, nullptr);
        JNIEnv* attached = nullptr;
        EXPECT_EQ(vm->AttachCurrentThread(reinterpret_cast<void**>(&attached), nullptr), JNI_OK);
        EXPECT_NE(attached, nullptr);
        EXPECT_EQ(jvm.attached_threads(), 2);
        EXPECT_EQ(vm->DetachCurrentThread(), JNI_OK);
        // The first detach already removed this thread, so a second one is an error.
        EXPECT_EQ(vm->DetachCurrentThread(), JNI_ERR);
    }).join();
    EXPECT_EQ(jvm.attached_threads(), 1);
}

TEST(FakeJniDeathTest, SlotsTheFakeLacksAbortWithTheirNumber) {
    FakeJvm jvm;
    JNIEnv* env = jvm.env();
    // The call runs in a child process, so the abort does not end the test program; the pattern is
    // matched against what the child wrote to standard error.
    EXPECT_DEATH(env->NewStringUTF("x"), "slot [0-9]+ is not provided");
}
