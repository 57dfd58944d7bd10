// The kernel-table slots that keep their portable kernel in the NEON tables
// on purpose, in one place: a NEON fill that leaves any other slot portable
// fails the coverage checks (vvc_check::expectNeonCoverage), and so does a
// slot listed here that has since got a NEON form (the list must follow).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace vvc_check {

struct PortableByDesign {
    const char* table;  // "LPF", "ALF", "INTRA", "INTER", "IQT"
    int bitDepth;
    std::vector<size_t> slots;  // pointer-sized slot indices in the table
    const char* why;
};

inline const std::vector<PortableByDesign>& portableByDesign() {
    static const std::vector<PortableByDesign> list = {
        // Decoder-side refinement: the vertical pass over a 16-bit
        // intermediate (no caller) and the SADs of reference-sample blocks
        // (no caller reaches them) keep their portable kernels at 10 bits.
        {"INTER", 10, {1, 152, 153}, "DMVR slots without a caller at 10 bits"},
        // lumaHorFirst widths 16 to 64: filled for completeness, never called.
        {"INTER", 8, {57, 58, 59}, "first luma pass of widths 16-64: never called"},
        {"INTER", 10, {57, 58, 59}, "first luma pass of widths 16-64: never called"},
        // The rest were portable when this list came in; each awaits a NEON
        // form or a reason.
        {"INTER", 8, {61, 91, 109}, "2-sample-wide chroma passes: no NEON form at 8 bits"},
        {"INTER", 10, {149, 158, 159, 160, 161}, "forward luma mapping and GPM blends: no NEON form at 10 bits"},
        {"LPF", 8, {10, 11, 12, 13}, "boundary-strength motion checks: motion vectors, no sample work"},
        {"LPF", 10, {10, 11, 12, 13}, "boundary-strength motion checks: motion vectors, no sample work"},
        {"LPF", 10, {9}, "inverse luma mapping: no NEON form at 10 bits"},
        {"IQT", 8, {0, 1, 19, 37, 38, 39, 40, 41, 42, 43, 44, 45},
         "one-sample-wide transforms, slot 1 and 19, DC bases and outer products: no NEON form"},
        {"IQT", 10, {0, 1, 19, 37, 38, 39, 40, 41, 42, 43, 44, 45},
         "one-sample-wide transforms, slot 1 and 19, DC bases and outer products: no NEON form"},
        {"IQT", 12, {0, 1, 19, 37, 38, 39, 40, 41, 42, 43, 44, 45, 47},
         "as at 8 and 10 bits, and the generic flat dequantisation of other depths"},
    };
    return list;
}

}  // namespace vvc_check
