// Block-decoder contexts of the decoder instance: one for the decoder's own
// thread (APS payloads) and one per pool thread for slice parsing.
#pragma once

#include "decoder_ctx.h"

// Allocates a zero-filled, 128-byte aligned context; 0, or -3 (logged) when
// the allocation fails.
int VVCD_DECODER_Init(VVCD_DECODER_Ctx** context, int threads);
// Frees a context made by VVCD_DECODER_Init; 0, or -3 for a null context.
int VVCD_DECODER_DecodeDeinit(VVCD_DECODER_Ctx* context);
// Attaches the bytes of one decode call to the context: none and 0 when the
// bytes are null or the length 0. 0, or -3 (logged) for a null context.
int VVCD_DECODER_BitStreamInit(VVCD_DECODER_Ctx* context, const uint8_t* bytes, uint32_t length);

// Bytes of the module block of a sequence: per thread (at least one, at most
// VVCD_MAX_MODULE_THREADS) an intra, an inter and a transform context, one
// loop-filter context for the picture geometry and, when alfEnabled, one ALF
// context. The two values after the CTU size are not read. 0, or the first
// failing size query's status (-3 also for too many threads or a total that
// does not fit 32 bits), logged.
int VVCD_buffer_size(int ctuSize, int unusedA, int unusedB, int threads, int width, int height,
                     int log2CtuSize, int alfEnabled, int bitDepth, uint32_t* size);
// Carves the module contexts from `block` (128-byte aligned, blockSize
// bytes) in the order intra (all threads), inter, transform, loop filter,
// ALF, and stores them in the context. alfA and alfB go to the ALF module.
// -5 (logged, nothing written) when blockSize is not VVCD_buffer_size's
// total; -3 for a null block or context; else the first failing module's
// status.
int VVCD_init(int ctuSize, int alfA, int alfB, int threads, int width, int height, int log2CtuSize,
              uint32_t blockSize, int alfEnabled, int bitDepth, void* block,
              VVCD_DECODER_Ctx* context);

namespace vvc {
// The slice set-up's part: gives the context a module block for the
// sequence (CTU size, threads, picture size, ALF, bit depth). Keeps the
// block it has when nothing changed, otherwise frees it and carves a new one
// with VVCD_buffer_size and VVCD_init. 0, or -3 when memory cannot be had,
// or the sizing's or carving's status (the context then has no block).
int setUpModuleBlock(VVCD_DECODER_Ctx* context, int ctuSize, int threads, int width, int height,
                     bool alfEnabled, int bitDepth);

// The busy-wait time of the decoder library: the environment variable
// BUSY_WAIT_TIME read with atoi when the library is loaded, 1 when it is not
// set. It is kept for the hosts that set it; the worker pool's idle sleep is
// BUSY_SLEEP_TIME.
int busyWaitTime();
// The same reading of the environment as at load (for the tests).
int busyWaitTimeFromEnvironment();
}  // namespace vvc
