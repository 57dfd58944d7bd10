// The device's library folders as dlopen sees them from a test process: a
// library the decoder loads by its absolute device path (/system/lib64/...,
// /vendor/lib64/...) is looked for in the folder named by ORVIA_SYSTEM_LIB64
// or ORVIA_VENDOR_LIB64 instead; without the variable the device path fails as
// on a device that lacks the library. Other paths go to the C library's dlopen.
// Linked into test executables only, so that the code under test opens the
// device paths as it would on a phone.
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using DlopenFn = void* (*)(const char*, int);

DlopenFn realDlopen() {
  static DlopenFn fn = reinterpret_cast<DlopenFn>(dlsym(RTLD_NEXT, "dlopen"));
  return fn;
}

}  // namespace

extern "C" void* dlopen(const char* path, int flags) {
  static const struct {
    const char* prefix;
    const char* variable;
  } kFolders[] = {{"/system/lib64/", "ORVIA_SYSTEM_LIB64"}, {"/vendor/lib64/", "ORVIA_VENDOR_LIB64"}};
  if (path != nullptr) {
    for (const auto& f : kFolders) {
      const size_t n = std::strlen(f.prefix);
      if (std::strncmp(path, f.prefix, n) != 0) continue;
      const char* folder = std::getenv(f.variable);
      if (folder == nullptr || *folder == 0) return nullptr;
      const std::string local = std::string(folder) + "/" + (path + n);
      return realDlopen()(local.c_str(), flags);
    }
  }
  return realDlopen()(path, flags);
}
