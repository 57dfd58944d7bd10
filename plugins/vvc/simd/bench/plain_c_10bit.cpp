// The plain C loops of the 16-bit-sample kernels for the benchmark (see
// plain_c_8bit.cpp); the transforms and the flat dequantisation, the same for
// both depths, come from the 8-bit unit.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "intra_kernels.h"
#include "itx_kernels.h"
#include "itx_kernels_internal.h"
#include "kernel_bitdepth.h"
#include "plain_c.h"

namespace vvc_plain_c {
#include "../dequant_tmpl.cpp"
#include "../intra_tmpl.cpp"
#include "../mip_cclm_tmpl.cpp"
}  // namespace vvc_plain_c

void vvc_plain_c_iqt_10bit(VVCD_IQT_Kernels* k) {
    vvc_plain_c_iqt_8bit(k);
    vvc_plain_c::VVCD_IQT_FillDepthKernels_10bit(k);
    VVCD_IQT_Kernels plain8;
    vvc_plain_c_iqt_8bit(&plain8);
    k->dequantFlat = plain8.dequantFlat;
}

void vvc_plain_c_intra_10bit(VVCD_INTRA_Kernels* k) {
    std::memset(k, 0, sizeof(*k));
    vvc_plain_c::VVCD_INTRA_FillPredKernels_10bit(k);
    vvc_plain_c::VVCD_INTRA_FillMipCclmKernels_10bit(k);
}
