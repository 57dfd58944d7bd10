// Tables of the plain C loops (the portable sources without vectorisation),
// the benchmark's baseline.
#pragma once

#include "intra_kernels.h"
#include "itx_kernels.h"

void vvc_plain_c_iqt_8bit(VVCD_IQT_Kernels* k);
void vvc_plain_c_iqt_10bit(VVCD_IQT_Kernels* k);
void vvc_plain_c_intra_8bit(VVCD_INTRA_Kernels* k);
void vvc_plain_c_intra_10bit(VVCD_INTRA_Kernels* k);
