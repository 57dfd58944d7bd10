// A small fake Java VM for tests: classes with int-returning methods, objects,
// references and pending exceptions, behind the JDK's real jni.h tables. JNI
// functions the fake does not provide abort with their slot number.
#pragma once

#include <jni.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace orvia::platform {

class FakeJvm {
public:
    FakeJvm();
    ~FakeJvm();
    FakeJvm(const FakeJvm&) = delete;
    FakeJvm& operator=(const FakeJvm&) = delete;

    JavaVM* vm();
    JNIEnv* env();

    // A class FindClass can find ("a/b/C" form).
    void define_class(const std::string& name);
    // An instance method returning int (CallIntMethod); the function receives
    // the object's native value.
    void define_int_method(const std::string& cls, const std::string& name,
                           const std::string& signature, std::function<jint(int64_t)> fn);
    // A new object of a defined class carrying a native value; owned by the VM.
    jobject new_object(const std::string& cls, int64_t native_value);

    bool exception_pending() const;
    int global_refs() const;        // global references currently held
    int attached_threads() const;   // AttachCurrentThread minus DetachCurrentThread

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace orvia::platform
