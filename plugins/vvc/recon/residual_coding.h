// Coefficient syntax of one transform block: the regular residual coding with
// its last position, context-coded bin budget, dependent quantization and
// sign data hiding, and the transform-skip residual coding with its level
// mapping.
//
// Both write the block's coefficients, zero-filled first, in raster order
// (entry x + width * y) at the component's running coefficient offset of the
// parse state (codedAreaY, codedAreaCb or codedAreaCr) in the CTU's buffer,
// and report the largest column and row holding a non-zero coefficient.
// Neither advances the offset; the transform unit does.
#pragma once

#include <cstdint>

#include "cabac.h"
#include "ctu_records.h"

namespace vvc {
class VvcSlice;
}

// residual_coding for a width x height block of component cIdx (0 Y, 1 Cb,
// 2 Cr). transformSkip is the block's transform_skip_flag (set here only when
// the slice disables the transform-skip residual coding); it keeps the LFNST
// allowance. The slice record gives dependent quantization and sign data
// hiding; the parse state of ctu gives the SBT state and receives the LFNST
// and MTS allowance bytes. -3 for a null argument, -26 for a last position
// outside the block or a block that does not fit the CTU's buffer.
int VVCD_IQT_residual_coding(int width, int height, int cIdx, bool spsMtsEnabled,
                             bool transformSkip, const vvc::VvcSlice* slice, VVCD_CtuRecord* ctu,
                             VVCD_CABAC_Ctx* cabac, int* maxX, int* maxY);

// residual_ts_coding for a width x height block (at most 32x32) of component
// cIdx; bdpcm is the component's BDPCM flag.
int VVCD_IQT_residual_ts_coding(int width, int height, int cIdx, VVCD_CtuRecord* ctu,
                                VVCD_CABAC_Ctx* cabac, int* maxX, int* maxY, bool bdpcm);
