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

namespace vvc {
// The busy-wait time of the decoder library: the environment variable
// BUSY_WAIT_TIME read with atoi when the library is loaded, 1 when it is not
// set. It is kept for the hosts that set it; the worker pool's idle sleep is
// BUSY_SLEEP_TIME.
int busyWaitTime();
// The same reading of the environment as at load (for the tests).
int busyWaitTimeFromEnvironment();
}  // namespace vvc
