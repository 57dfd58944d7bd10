// Helpers for running the engine inside a Java process through JNI: keep the
// Java VM handed to a library load hook, get a JNI environment for the
// calling thread (attaching it when needed), detach it again, and read the
// process's name. The load hook is not exported under the name the Java VM
// looks for: a host that wants it calls onJniLoad itself.
#pragma once

#include <jni.h>

#include <string>

namespace hnq {

// Keeps vm (never cleared) and returns JNI_VERSION_1_6.
jint onJniLoad(JavaVM* vm);
// The calling thread's environment: null before onJniLoad (attached left
// alone). attached is set true when this call attached the thread; such a
// caller calls detachJniThread when done.
JNIEnv* getJniEnv(bool* attached);
// Detaches the calling thread from the kept VM (which must be kept).
void detachJniThread();
// The first word of /proc/self/cmdline (at most 128 bytes), or "" when the
// file cannot be opened.
std::string readProcessName();

}  // namespace hnq
