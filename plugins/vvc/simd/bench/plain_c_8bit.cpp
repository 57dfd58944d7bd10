// The plain C loops of the transform and intra kernels for the benchmark: the
// portable sources themselves, compiled here without vectorisation
// (-O2 -fno-tree-vectorize) inside their own namespace, so that the library's
// symbols stay untouched. 8-bit samples and the depth-independent transforms.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "intra_kernels.h"
#include "itx_kernels.h"
#include "itx_kernels_internal.h"
#include "kernel_bitdepth.h"
#include "plain_c.h"

// The table set-up of the transforms is renamed here: argument-dependent lookup
// would otherwise also find the library's function of the same name.
#define VVCD_IQT_InitKernelsPortable plain_c_iqt_init_portable
namespace vvc_plain_c {
// The transforms first: the depth family's fill then finds the plain
// dequantisation kernel in this namespace.
#include "../itx_kernels.cpp"
#include "../dequant_tmpl.cpp"
#include "../intra_tmpl.cpp"
#include "../mip_cclm_tmpl.cpp"
}  // namespace vvc_plain_c

void vvc_plain_c_iqt_8bit(VVCD_IQT_Kernels* k) {
    vvc_plain_c::plain_c_iqt_init_portable(k, 8);
    vvc_plain_c::VVCD_IQT_FillDepthKernels_8bit(k);
}

void vvc_plain_c_intra_8bit(VVCD_INTRA_Kernels* k) {
    std::memset(k, 0, sizeof(*k));
    vvc_plain_c::VVCD_INTRA_FillPredKernels_8bit(k);
    vvc_plain_c::VVCD_INTRA_FillMipCclmKernels_8bit(k);
}
