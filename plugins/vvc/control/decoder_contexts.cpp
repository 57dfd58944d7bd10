#include "decoder_contexts.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "log.h"

int VVCD_DECODER_Init(VVCD_DECODER_Ctx** context, int threads) {
  (void)threads;  // the parse contexts hold no per-thread slots
  if (context == nullptr) return vvc::logFailure("VVCD_DECODER_Init", __LINE__, -3);
  *context = nullptr;
  constexpr size_t kAlignment = 128;
  const size_t size = (sizeof(VVCD_DECODER_Ctx) + kAlignment - 1) / kAlignment * kAlignment;
  void* memory = std::aligned_alloc(kAlignment, size);
  if (memory == nullptr) return vvc::logFailure("VVCD_DECODER_Init", __LINE__, -3);
  std::memset(memory, 0, size);
  *context = new (memory) VVCD_DECODER_Ctx();
  return 0;
}

int VVCD_DECODER_DecodeDeinit(VVCD_DECODER_Ctx* context) {
  if (context == nullptr) return vvc::logFailure("VVCD_DECODER_DecodeDeinit", __LINE__, -3);
  context->~VVCD_DECODER_Ctx();
  std::free(context);
  return 0;
}

int VVCD_DECODER_BitStreamInit(VVCD_DECODER_Ctx* context, const uint8_t* bytes, uint32_t length) {
  if (context == nullptr) return vvc::logFailure("VVCD_DECODER_BitStreamInit", __LINE__, -3);
  const bool none = bytes == nullptr || length == 0;
  context->input = none ? nullptr : bytes;
  context->inputLength = none ? 0 : length;
  return 0;
}

namespace vvc {

int busyWaitTimeFromEnvironment() {
  const char* value = std::getenv("BUSY_WAIT_TIME");
  return value != nullptr ? std::atoi(value) : 1;
}

namespace {
const int kBusyWaitTimeAtLoad = busyWaitTimeFromEnvironment();
}  // namespace

int busyWaitTime() { return kBusyWaitTimeAtLoad; }

}  // namespace vvc
