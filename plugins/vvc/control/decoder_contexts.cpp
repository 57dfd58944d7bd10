/*
 * Creates and frees the decoder context and divides one memory block among the intra, inter,
 * transform, loop-filter and ALF contexts it points to. Sizing and carving both go through
 * moduleSizes, so they agree only when given the same parameters. setUpModuleBlock sizes,
 * allocates and carves in that order, then records the parameters so that a later call with equal
 * values can keep the block. The module pointers refer into that block, so they are cleared
 * whenever it is freed.
 */
#include "decoder_contexts.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "alf_slice_tables.h"
#include "inter_mc.h"
#include "intra_pred.h"
#include "iqt.h"
#include "large_block.h"
#include "log.h"
#include "sao_ctu.h"

int VVCD_DECODER_Init(VVCD_DECODER_Ctx** context, int threads) {
  (void)threads;  // the parse contexts hold no per-thread slots
  if (context == nullptr) return vvc::logFailure("VVCD_DECODER_Init", __LINE__, -3);
  *context = nullptr;
  constexpr size_t kAlignment = 128;
  // Rounds up to a multiple of the alignment, as aligned_alloc expects: 300 bytes would become 427
  // / 128 = 3, times 128 = 384.
  const size_t size = (sizeof(VVCD_DECODER_Ctx) + kAlignment - 1) / kAlignment * kAlignment;
  void* memory = std::aligned_alloc(kAlignment, size);
  if (memory == nullptr) return vvc::logFailure("VVCD_DECODER_Init", __LINE__, -3);
  std::memset(memory, 0, size);
  *context = new (memory) VVCD_DECODER_Ctx();
  return 0;
}

namespace {

// One free releases all the module contexts, since they lie inside the block. Also works on a
// context without a block, because free accepts null.
void freeModuleBlock(VVCD_DECODER_Ctx* context) {
  std::free(context->moduleBlock);
  context->moduleBlock = nullptr;
  context->moduleBlockSize = 0;
  for (int i = 0; i < VVCD_MAX_MODULE_THREADS; ++i) {
    context->intra[i] = nullptr;
    context->inter[i] = nullptr;
    context->iqt[i] = nullptr;
  }
  context->lpf = nullptr;
  context->alf = nullptr;
  context->moduleThreads = context->moduleWidth = context->moduleHeight = 0;
  context->moduleCtuSize = context->moduleBitDepth = 0;
  context->moduleAlf = 0;
}

// The byte sizes of the modules' parts of a block.
struct ModuleSizes {
  uint32_t count;  // threads with contexts
  uint32_t intra, inter, iqt, lpf, alf;  // per context
  uint64_t total() const {
    // Widened to 64 bits before adding and multiplying, so that the caller can detect a total
    // above 32 bits instead of seeing a wrapped one. With count 2, parts 100, 200 and 50, lpf 1000
    // and alf 0 it gives 2 * 350 + 1000 = 1700.
    return uint64_t{count} * (uint64_t{intra} + inter + iqt) + lpf + alf;
  }
};

int moduleSizes(const char* caller, int ctuSize, int threads, int width, int height,
                int log2CtuSize, int alfEnabled, int bitDepth, ModuleSizes* s) {
  // The context's per-thread pointer arrays have VVCD_MAX_MODULE_THREADS entries.
  if (threads > VVCD_MAX_MODULE_THREADS) return vvc::logFailure(caller, __LINE__, -3);
  *s = ModuleSizes{};
  s->count = static_cast<uint32_t>(threads < 1 ? 1 : threads);
  const uint8_t depth = static_cast<uint8_t>(bitDepth);
  // The first failing query stops the rest. With ALF off its size stays 0 from the reset above.
  int status = VVCD_INTRA_BufferSize(&s->intra);
  if (status == 0) status = VVCD_INTER_BufferSize(&s->inter, ctuSize, depth);
  if (status == 0) status = VVCD_IQT_BufferSize(&s->iqt);
  if (status == 0) status = VVCD_LPF_BufferSize(width, height, log2CtuSize, &s->lpf, depth);
  if (status == 0 && alfEnabled)
    status = VVCD_ALF_BufferSize(width, height, bitDepth, log2CtuSize, &s->alf);
  if (status != 0) return vvc::logFailure(caller, __LINE__, status);
  if (s->total() > UINT32_MAX) return vvc::logFailure(caller, __LINE__, -3);
  return 0;
}

}  // namespace

int VVCD_buffer_size(int ctuSize, int unusedA, int unusedB, int threads, int width, int height,
                     int log2CtuSize, int alfEnabled, int bitDepth, uint32_t* size) {
  (void)unusedA;
  (void)unusedB;
  if (size == nullptr) return vvc::logFailure("VVCD_buffer_size", __LINE__, -3);
  ModuleSizes s;
  const int status = moduleSizes("VVCD_buffer_size", ctuSize, threads, width, height, log2CtuSize,
                                 alfEnabled, bitDepth, &s);
  if (status != 0) return status;
  *size = static_cast<uint32_t>(s.total());
  return 0;
}

int VVCD_init(int ctuSize, int alfA, int alfB, int threads, int width, int height, int log2CtuSize,
              uint32_t blockSize, int alfEnabled, int bitDepth, void* block,
              VVCD_DECODER_Ctx* context) {
  static const char kName[] = "VVCD_init";
  if (block == nullptr || context == nullptr) return vvc::logFailure(kName, __LINE__, -3);
  ModuleSizes s;
  int status = moduleSizes(kName, ctuSize, threads, width, height, log2CtuSize, alfEnabled,
                           bitDepth, &s);
  if (status != 0) return status;
  // A block of another size is refused before anything is written into it.
  if (s.total() != blockSize) return vvc::logFailure(kName, __LINE__, -5);
  const uint8_t depth = static_cast<uint8_t>(bitDepth);
  uint8_t* at = static_cast<uint8_t*>(block);
  status = VVCD_INTRA_Init(at, context->intra, static_cast<int>(s.count), depth);
  // The cursor moves by the queried sizes even after a failure, which does no harm because the
  // later modules are then not initialised.
  at += size_t{s.count} * s.intra;
  if (status == 0)
    status = VVCD_INTER_Init(at, context->inter, s.count, static_cast<uint32_t>(ctuSize), depth);
  at += size_t{s.count} * s.inter;
  if (status == 0) status = VVCD_IQT_Init(at, context->iqt, static_cast<int>(s.count), depth);
  at += size_t{s.count} * s.iqt;
  if (status == 0)
    status = VVCD_LPF_Init(width, height, log2CtuSize, threads, at, &context->lpf, depth);
  at += s.lpf;
  // Without ALF the pointer must be null, not left from an earlier carving.
  context->alf = nullptr;
  if (status == 0 && alfEnabled)
    status = VVCD_ALF_Init(alfA, alfB, width, height, bitDepth, log2CtuSize, threads, at,
                           &context->alf);
  if (status != 0) return vvc::logFailure(kName, __LINE__, status);
  return 0;
}

int VVCD_DECODER_DecodeDeinit(VVCD_DECODER_Ctx* context) {
  if (context == nullptr) return vvc::logFailure("VVCD_DECODER_DecodeDeinit", __LINE__, -3);
  // Must come before the destructor, as the block's pointer is stored in the context.
  freeModuleBlock(context);
  // The object was built by placement new in aligned_alloc memory, so it is destroyed and freed in
  // two steps, not with delete.
  context->~VVCD_DECODER_Ctx();
  std::free(context);
  return 0;
}

int VVCD_DECODER_BitStreamInit(VVCD_DECODER_Ctx* context, const uint8_t* bytes, uint32_t length) {
  if (context == nullptr) return vvc::logFailure("VVCD_DECODER_BitStreamInit", __LINE__, -3);
  const bool none = bytes == nullptr || length == 0;
  // Only the pointer is kept, so the caller's bytes must outlive their use through the context.
  context->input = none ? nullptr : bytes;
  context->inputLength = none ? 0 : length;
  return 0;
}

namespace vvc {

int setUpModuleBlock(VVCD_DECODER_Ctx* context, int ctuSize, int threads, int width, int height,
                     bool alfEnabled, int bitDepth) {
  if (context == nullptr) return logFailure("setUpModuleBlock", __LINE__, -3);
  if (context->moduleBlock != nullptr && context->moduleThreads == threads &&
      context->moduleWidth == width && context->moduleHeight == height &&
      context->moduleCtuSize == ctuSize && context->moduleBitDepth == bitDepth &&
      context->moduleAlf == (alfEnabled ? 1 : 0))
    return 0;
  // Done before the checks below, so each later failure leaves the context without a block.
  freeModuleBlock(context);
  // Accepts powers of two only: 128 & 127 is 0, while 96 & 95 is 64.
  if (ctuSize <= 0 || (ctuSize & (ctuSize - 1)) != 0)
    return logFailure("setUpModuleBlock", __LINE__, -3);
  // For 128 there are 24 leading zeros, giving 7. Zero, for which the builtin is undefined, was
  // refused above.
  const int log2CtuSize = 31 - __builtin_clz(static_cast<unsigned>(ctuSize));
  uint32_t size = 0;
  int status = VVCD_buffer_size(ctuSize, 0, 0, threads, width, height, log2CtuSize,
                                alfEnabled ? 1 : 0, bitDepth, &size);
  if (status != 0) return status;
  void* block = largeBlockAlloc(size);
  if (block == nullptr) return logFailure("setUpModuleBlock", __LINE__, -3);
  status = VVCD_init(ctuSize, 0, 0, threads, width, height, log2CtuSize, size, alfEnabled ? 1 : 0,
                     bitDepth, block, context);
  // Attached before the status check so that freeModuleBlock also releases a partly carved block.
  context->moduleBlock = block;
  if (status != 0) {
    freeModuleBlock(context);
    return status;
  }
  context->moduleBlockSize = size;
  context->moduleThreads = threads;
  context->moduleWidth = width;
  context->moduleHeight = height;
  context->moduleCtuSize = ctuSize;
  context->moduleBitDepth = bitDepth;
  context->moduleAlf = alfEnabled ? 1 : 0;
  return 0;
}

int busyWaitTimeFromEnvironment() {
  const char* value = std::getenv("BUSY_WAIT_TIME");
  // Text that does not start with a number reads as 0, not as the default 1.
  return value != nullptr ? std::atoi(value) : 1;
}

namespace {
// Read once, so later changes to the variable do not alter what busyWaitTime returns.
const int kBusyWaitTimeAtLoad = busyWaitTimeFromEnvironment();
}  // namespace

int busyWaitTime() { return kBusyWaitTimeAtLoad; }

}  // namespace vvc
