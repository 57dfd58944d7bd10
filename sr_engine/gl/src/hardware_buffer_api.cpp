/*
 * Looks up the AHardwareBuffer functions at run time and offers them as a table of function
 * pointers. A missing library or symbol thus shows up as unavailable instead of stopping this
 * library from loading. The table is filled by a static constructor, so static constructors in
 * other files must not count on it being ready.
 */
#include <srqiv/qiv_log.h>
#include <srqiv/hardware_buffer_api.h>

#include <dlfcn.h>

namespace srqiv {
namespace {

struct LoadedApi {
  HardwareBufferApi api;
  bool available = false;

  LoadedApi() {
    void* library = dlopen("libandroid.so", RTLD_NOW);
    if (library == nullptr) {
      QIV_LOGE("Error during dlopen(`libandroid.so`).\n");
      return;
    }
    // The library stays open for the life of the process.
    bind(library, "AHardwareBuffer_allocate", &api.allocate);
    bind(library, "AHardwareBuffer_acquire", &api.acquire);
    bind(library, "AHardwareBuffer_release", &api.release);
    bind(library, "AHardwareBuffer_describe", &api.describe);
    bind(library, "AHardwareBuffer_lock", &api.lock);
    bind(library, "AHardwareBuffer_unlock", &api.unlock);
    // All six functions are needed; with a single one missing the whole set counts as unavailable,
    // even though the others are already stored. Callers should ask hardware_buffer_available
    // before calling through the table.
    available = api.allocate != nullptr && api.acquire != nullptr && api.release != nullptr &&
                api.describe != nullptr && api.lock != nullptr && api.unlock != nullptr;
    QIV_LOGI("HWBuffer initialization done.\n");
  }

  template <typename Fn>
  static void bind(void* library, const char* name, Fn* out) {
    *out = reinterpret_cast<Fn>(dlsym(library, name));
  }
};

// Bound when the library is loaded, like the device build does.
const LoadedApi g_loaded;

}  // namespace

const HardwareBufferApi& hardware_buffer_api() { return g_loaded.api; }
bool hardware_buffer_available() { return g_loaded.available; }

}  // namespace srqiv
