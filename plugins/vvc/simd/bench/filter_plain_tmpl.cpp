// The plain C loop of one loop-filter or ALF kernel family, for the filter
// benchmark only: the family's portable template source (VVCD_PLAIN_SOURCE)
// compiled again inside its own namespace, without vectorisation and without
// the vector clones (-O2 -fno-tree-vectorize, see filter_kernels.cmake).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "alf_kernels.h"
#include "alf_tables.h"
#include "log.h"
#include "lpf_bitdepth.h"
#include "lpf_kernels.h"
#include "recon_filter_tables.h"

#undef ORVIA_CLONES_AVX2
#undef ORVIA_CLONES_AVX512
#undef ORVIA_CLONE_AVX2
#undef ORVIA_CLONE_AVX512
#define ORVIA_CLONES_AVX2
#define ORVIA_CLONES_AVX512
#define ORVIA_CLONE_AVX2(...) (__VA_ARGS__)
#define ORVIA_CLONE_AVX512(...) (__VA_ARGS__)

namespace vvcd_plain {
#include VVCD_PLAIN_SOURCE
}  // namespace vvcd_plain
