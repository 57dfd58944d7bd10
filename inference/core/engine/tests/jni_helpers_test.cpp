// The Java VM helpers over the platform layer's fake Java VM: environment
// before and after the load hook, attaching a new native thread, a refused
// attach, and the process name read through a device-file override.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "hnq_core/jni_helpers.h"
#include "orvia_platform/device_files.h"
#include "orvia_platform/fake_jni.h"
#include "orvia_platform/log_capture.h"

namespace hnq {
namespace {

// A VM whose threads are all detached and that refuses to attach them.
JNIInvokeInterface_ gRefusingTable{};
JavaVM gRefusingVm{&gRefusingTable};

TEST(JniHelpers, EnvironmentBeforeAndAfterLoad) {
  // The kept VM is process-wide and never cleared: this test alone sets it.
  bool attached = true;
  EXPECT_EQ(getJniEnv(&attached), nullptr);
  EXPECT_TRUE(attached) << "untouched before the load hook";

  static orvia::platform::FakeJvm* fake = new orvia::platform::FakeJvm();  // outlives the kept pointer
  orvia::platform::log_clear();
  EXPECT_EQ(onJniLoad(fake->vm()), 65542);
  EXPECT_TRUE(orvia::platform::log_contains("HNQJNI", "JNI_OnLoad for HNQ main package."));

  // A thread already attached gets its environment, attached false.
  JNIEnv* env = nullptr;
  ASSERT_EQ(fake->vm()->AttachCurrentThread(reinterpret_cast<void**>(&env), nullptr), JNI_OK);
  const int before = fake->attached_threads();
  attached = true;
  EXPECT_EQ(getJniEnv(&attached), env);
  EXPECT_FALSE(attached);
  EXPECT_EQ(fake->attached_threads(), before);

  // A new native thread is attached, reports it, and detaches.
  bool threadAttached = false;
  JNIEnv* threadEnv = nullptr;
  int whileAttached = 0;
  std::thread t([&] {
    threadEnv = getJniEnv(&threadAttached);
    whileAttached = fake->attached_threads();
    if (threadAttached) detachJniThread();
  });
  t.join();
  EXPECT_NE(threadEnv, nullptr);
  EXPECT_TRUE(threadAttached);
  EXPECT_EQ(whileAttached, before + 1);
  EXPECT_EQ(fake->attached_threads(), before);
  fake->vm()->DetachCurrentThread();

  // A VM that cannot attach: null and a log line.
  gRefusingTable.GetEnv = [](JavaVM*, void** penv, jint) -> jint {
    *penv = nullptr;
    return JNI_EDETACHED;
  };
  gRefusingTable.AttachCurrentThread = [](JavaVM*, void** penv, void*) -> jint {
    *penv = nullptr;
    return JNI_ERR;
  };
  onJniLoad(&gRefusingVm);
  orvia::platform::log_clear();
  attached = true;
  EXPECT_EQ(getJniEnv(&attached), nullptr);
  EXPECT_FALSE(attached);
  EXPECT_TRUE(orvia::platform::log_contains("HNQJNI", "Get JVM env failed!"));
  onJniLoad(fake->vm());
}

TEST(JniHelpers, ProcessNameIsTheFirstCommandLineWord) {
  const std::string longName(200, 'p');
  struct Case {
    const char* what;
    std::optional<std::string> cmdline;
    std::string want;
  };
  const Case cases[] = {
      {"name and arguments", std::string("com.example.player\0--flag\0x", 27), "com.example.player"},
      {"name alone", std::string("srqiv\0", 6), "srqiv"},
      {"a name of 200 bytes is cut at 128", longName + std::string("\0arg", 4), longName.substr(0, 128)},
      {"no file", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    if (c.cmdline) {
      orvia::platform::override_device_file("/proc/self/cmdline", orvia::platform::FileProbe{*c.cmdline});
    } else {
      orvia::platform::override_device_file("/proc/self/cmdline", orvia::platform::FileProbe{});
    }
    orvia::platform::log_clear();
    EXPECT_EQ(readProcessName(), c.want) << c.what;
    EXPECT_EQ(orvia::platform::log_contains("HNQJNI", "Cannot find /proc/self/cmdline"), !c.cmdline) << c.what;
  }
  orvia::platform::override_device_file("/proc/self/cmdline", std::nullopt);
  // The real file: this test program's path, without its arguments.
  const std::string real = readProcessName();
  EXPECT_NE(real.find("hnq_core_tests"), std::string::npos) << real;
}

}  // namespace
}  // namespace hnq
