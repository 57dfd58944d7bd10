// Block-decoder contexts of the decoder instance: one for the decoder's own
// thread (APS payloads) and one per pool thread for slice parsing.
#pragma once

#include "decoder_ctx.h"

// Allocates a zero-filled, 128-byte aligned context; 0, or -3 (logged) when
// the allocation fails.
int VVCD_DECODER_Init(VVCD_DECODER_Ctx** context, int threads);
// Frees a context made by VVCD_DECODER_Init; 0, or -3 for a null context.
int VVCD_DECODER_DecodeDeinit(VVCD_DECODER_Ctx* context);
