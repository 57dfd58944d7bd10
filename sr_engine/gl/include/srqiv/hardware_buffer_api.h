// The AHardwareBuffer functions, bound by name from libandroid.so when the
// library is loaded (the engine must load on devices whose libandroid lacks
// them, so it never links them directly).
#pragma once

#include <android/hardware_buffer.h>

namespace srqiv {

struct HardwareBufferApi {
  int (*allocate)(const AHardwareBuffer_Desc*, AHardwareBuffer**) = nullptr;
  void (*acquire)(AHardwareBuffer*) = nullptr;
  void (*release)(AHardwareBuffer*) = nullptr;
  void (*describe)(const AHardwareBuffer*, AHardwareBuffer_Desc*) = nullptr;
  int (*lock)(AHardwareBuffer*, uint64_t, int32_t, const ARect*, void**) = nullptr;
  int (*unlock)(AHardwareBuffer*, int32_t*) = nullptr;
};

// The bound functions; all set when hardware_buffer_available() is true.
const HardwareBufferApi& hardware_buffer_api();
bool hardware_buffer_available();

}  // namespace srqiv
