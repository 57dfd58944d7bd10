/*
 * Loads the library, resolves its six entry points, creates and initialises a processor, then
 * hands pictures to it and waits for their results. bindHardwareAlf has to run first, because it
 * clears and fills the record that the other functions read. It returns 0 even on failure, so a
 * caller learns the outcome from hwAlfOn. hwAlfSubmit and hwAlfSync test the processor and their
 * function pointer, not the shared word, so the choice to skip the hardware is the caller's.
 */
#include "hw_alf_binding.h"

#include <dlfcn.h>

#include <cstring>

#include "log.h"

#ifndef VVC_ALF_ACCESS_TOKEN
#error "VVC_ALF_ACCESS_TOKEN (the vendor's access token) comes from the build configuration"
#endif

namespace {

const char kSystemPath[] = "/system/lib64/libalf.vore.so";
const char kVendorPath[] = "/vendor/lib64/libalf.vore.so";

// Relaxed order keeps the store indivisible but publishes no other data with it; a reader that
// sees 0 learns only that.
void turnOff(HwAlfBinding* b) {
  if (b->mvpuEnabled != nullptr) __atomic_store_n(b->mvpuEnabled, 0, __ATOMIC_RELAXED);
}

template <class Fn>
bool lookUp(void* library, const char* name, Fn* fn) {
  *fn = reinterpret_cast<Fn>(dlsym(library, name));
  return *fn != nullptr;
}

}  // namespace

// hwAlfSync passes these lines as the format itself, so each needs exactly one %s, filled with
// kLogTag.
const char kHwAlfSyncFinish[] = "[%s] finishPicture syncLastFrameResultExt failed!  start use cpu！\n";
const char kHwAlfSyncInter[] = "[%s] INTER syncLastFrameResultExt failed!  start use cpu！\n";

int bindHardwareAlf(HwAlfBinding* b, int32_t* useMvpu, int32_t minVersion, void* pool,
                    int poolThreads, int index) {
  using vvc::kLogError;
  using vvc::kLogTag;
  // Null pointers on every early return are what releaseHardwareAlf, hwAlfSubmit and hwAlfSync
  // test for.
  std::memset(b, 0, sizeof *b);
  b->mvpuEnabled = useMvpu;
  // Zero and negative values become -1, which skips the version test below.
  b->minVersion = minVersion > 0 ? minVersion : -1;
  b->index = index;
  b->pool = pool;
  b->poolThreads = poolThreads;
  // The index and pool fields are already stored here, even when nothing is loaded.
  if (!hwAlfOn(b)) return 0;

  b->library = dlopen(kSystemPath, RTLD_LAZY);
  if (b->library != nullptr) {
    vvcd_log_print(kLogError, "[%s] open /system/lib64/libalf.vore.so successfully\n", kLogTag);
  } else if ((b->library = dlopen(kVendorPath, RTLD_LAZY)) != nullptr) {
    vvcd_log_print(kLogError, "[%s] open /vendor/lib64/libalf.vore.so successfully\n", kLogTag);
  } else {
    vvcd_log_print(kLogError,
                   "[%s] can NOT open /vendor/lib64/libalf.vore.so or /system/lib64/libalf.vore.so , use cpu\n",
                   kLogTag);
    turnOff(b);
    return 0;
  }
  // The chain stops at the first missing name, so the later pointers stay null from the memset.
  if (!lookUp(b->library, "voreCreateAlfProcessor", &b->voreCreateAlfProcessor) ||
      !lookUp(b->library, "voreDoProcess", &b->voreDoProcess) ||
      !lookUp(b->library, "voreSyncLastFrameResultExt", &b->voreSyncLastFrameResultExt) ||
      !lookUp(b->library, "voreGetVersion", &b->voreGetVersion) ||
      !lookUp(b->library, "voreDestoryAlfProcessor", &b->voreDestoryAlfProcessor) ||
      !lookUp(b->library, "voreInitProcessor", &b->voreInitProcessor)) {
    // Read before any other dl call, as dlerror reports the latest failure once and may return
    // null.
    const char* why = dlerror();
    vvcd_log_print(kLogError, "[%s] libalf.so no necessary Func %s!\n", kLogTag, why ? why : "");
    turnOff(b);
    return 0;
  }
  // An older library than the build asks for is not used, but still set up.
  if (b->minVersion >= 1 && b->voreGetVersion() < b->minVersion) turnOff(b);
  if (b->voreCreateAlfProcessor(&b->processor, VVC_ALF_ACCESS_TOKEN) != 0) {
    b->voreDestoryAlfProcessor(b->processor);
    // Cleared so that releaseHardwareAlf cannot destroy the same processor again.
    b->processor = nullptr;
    vvcd_log_print(kLogError, "[%s] createAlfProcessor failed!\n", kLogTag);
    turnOff(b);
    return 0;
  }
  if (b->voreInitProcessor(b->processor) != 0) {
    b->voreDestoryAlfProcessor(b->processor);
    b->processor = nullptr;
    vvcd_log_print(kLogError, "[%s] initProcessor failed!\n", kLogTag);
    turnOff(b);
    return 0;
  }
  // The word can be 0 even here: minimum 5 against library version 3 prints use_mvpu:0.
  vvcd_log_print(kLogError,
                 "[%s] use_mvpu:%d, enable_submodule_version_num:%d, current submodule version num:%d \n",
                 kLogTag, hwAlfOn(b) ? 1 : 0, b->minVersion, b->voreGetVersion());
  return 0;
}

bool hwAlfOn(const HwAlfBinding* b) {
  return b != nullptr && b->mvpuEnabled != nullptr &&
         __atomic_load_n(b->mvpuEnabled, __ATOMIC_RELAXED) != 0;
}

void releaseHardwareAlf(HwAlfBinding* b) {
  if (b->processor != nullptr && b->voreDestoryAlfProcessor != nullptr)
    b->voreDestoryAlfProcessor(b->processor);
  b->processor = nullptr;
}

bool hwAlfEligible(int width, int height, int log2CtuSize, int bitDepth, bool noPicPartition,
                   bool virtualBoundaries, bool alfEnabled) {
  return width == 1920 && height <= 1152 && height % 4 == 0 && log2CtuSize == 7 && bitDepth == 10 &&
         noPicPartition && !virtualBoundaries && alfEnabled;
}

int hwAlfSubmit(HwAlfBinding* b, HwAlfRequest* request, HwAlfTable* table) {
  // Without a processor the result is -1 and no diagnostic is printed.
  if (b->processor == nullptr || b->voreDoProcess == nullptr) {
    turnOff(b);
    return -1;
  }
  const int res = b->voreDoProcess(b->processor, request, table, kHwAlfRequestWord, request, table);
  if (res != 0) {
    turnOff(b);
    vvc::printDiagnostic("-----mvpu ALF doProcess failed with res:%d start use cpu！\n", res);
  }
  return res;
}

int hwAlfSync(HwAlfBinding* b, int poc, const char* failureLine) {
  // A missing processor counts as a failed wait and logs the same line.
  const int res = b->processor != nullptr && b->voreSyncLastFrameResultExt != nullptr
                      ? b->voreSyncLastFrameResultExt(b->processor, poc)
                      : -1;
  if (res != 0) {
    turnOff(b);
    vvcd_log_print(vvc::kLogError, failureLine, vvc::kLogTag);
  }
  return res;
}
