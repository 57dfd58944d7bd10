// The ALF module context of the block decoder and the per-slice conversion of
// the ALF APSs a slice refers to into the tables the ALF kernels read.
#pragma once

#include <cstdint>

#include "alf_ctu.h"  // the ALF context, its tables and the slice record
#include "aps_payload.h"

// Module block of the block decoder: the bytes of the context with its
// tables (the same for every geometry). 0, or -3 (logged) when the width is
// 7 or less or the size pointer null.
int VVCD_ALF_BufferSize(int width, int height, int bitDepth, int log2CtuSize, uint32_t* size);
// Carves the context and its tables from `block` (128-byte aligned,
// VVCD_ALF_BufferSize bytes), initialises them as VVCD_ALF_InitContext and
// stores the context's address in *out. Only the bit depth, the block and
// out are used. 0, or -3 (logged) for a null block or out pointer.
int VVCD_ALF_Init(int setUpA, int setUpB, int width, int height, int bitDepth, int log2CtuSize,
                  int threads, void* block, VVCD_ALF_Context** out);

// Converts the luma, chroma and CC-ALF APSs the slice refers to (alfAps by APS
// id; null where the slice refers to none) and writes the slice's per-APS
// no-clipping flags and accumulation classes. 0, or -3 (logged) for a null
// context or slice record, or an APS the slice names but that is missing.
int VVCD_ALF_ReconAPSs(VVCD_ALF_Context* ctx, VVCD_ALF_SliceAlf* slice,
                       const VVCD_ApsRecord* const alfAps[8]);
