/*
 * Keeps the process's JavaVM and uses it to give native threads a JNIEnv, and reads the process
 * name from the proc file system. The VM must be stored by onJniLoad before getJniEnv can succeed.
 */
#include "hnq_core/jni_helpers.h"

#include <android/log.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "hnq_core/utils.h"

namespace hnq {

namespace {
std::atomic<JavaVM*> gJavaVM{nullptr};
constexpr const char* kCmdlinePath = "/proc/self/cmdline";
constexpr size_t kProcessNameBytes = 128;
}  // namespace

jint onJniLoad(JavaVM* vm) {
  __android_log_print(ANDROID_LOG_INFO, kEngineLogTag, "JNI_OnLoad for HNQ main package.");
  gJavaVM.store(vm);
  return JNI_VERSION_1_6;
}

JNIEnv* getJniEnv(bool* attached) {
  JavaVM* vm = gJavaVM.load();
  if (vm == nullptr) return nullptr;
  *attached = false;
  JNIEnv* env = nullptr;
  const jint state = vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_6);
  // The thread was attached already, so the flag stays false and the caller must leave it
  // attached.
  if (state != JNI_EDETACHED && env != nullptr) return env;
  JavaVMAttachArgs args;
  args.version = JNI_VERSION_1_6;
  args.name = nullptr;
  args.group = nullptr;
  env = nullptr;
  // An attachment made here belongs to the caller, who ends it with detachJniThread on this same
  // thread.
  if (vm->AttachCurrentThread(reinterpret_cast<void**>(&env), &args) == JNI_OK && env != nullptr) {
    *attached = true;
    return env;
  }
  __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "Get JVM env failed!\n");
  return nullptr;
}

void detachJniThread() {
  JavaVM* vm = gJavaVM.load();
  if (vm != nullptr) vm->DetachCurrentThread();
}

std::string readProcessName() {
  FILE* f = std::fopen(kCmdlinePath, "r");
  if (f == nullptr) {
    __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "Cannot find %s\n", kCmdlinePath);
    return std::string();
  }
  char buffer[kProcessNameBytes];
  std::memset(buffer, 0, sizeof buffer);
  // Arguments in this file are separated by NUL bytes, so the text up to the first one is the
  // process name.
  const size_t n = std::fread(buffer, 1, sizeof buffer, f);
  std::fclose(f);
  // A first word of 128 bytes or more has no NUL in the buffer: the bytes
  // read bound it.
  return std::string(buffer, strnlen(buffer, n));
}

}  // namespace hnq
