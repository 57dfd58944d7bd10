// Kernel-check helper shared by the per-table checks: runs one slot of the
// portable table and of the table the decoder uses on the same inputs, each
// into its own poisoned output, and compares them bit for bit. On a machine
// without vectorised twins both tables hold the portable kernels.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "kernel_check/kernel_check.h"
#include "portable_by_design.h"

namespace vvc_check {

// `initial` (may be empty) is the output's content before the call, for
// kernels that work in place; elements from `used` on are results the contract
// leaves open (rows beyond `count`) and are not compared.
template <class T, class Table, class Run>
void twin(kcheck::Checker& checker, const Table& portable, const Table& active, size_t count,
          size_t misalign, const std::vector<T>& initial, Run&& run, const std::string& what,
          size_t used = static_cast<size_t>(-1)) {
    // Misaligned by whole elements: a pointer off its type's alignment would
    // be undefined behaviour in the portable kernel itself.
    misalign -= misalign % alignof(T);
    kcheck::Buffer<T> ref(count, misalign), opt(count, misalign);
    for (size_t i = 0; i < initial.size() && i < count; ++i) ref[i] = opt[i] = initial[i];
    run(portable, ref.data());
    run(active, opt.data());
    for (size_t i = used; i < count; ++i) opt[i] = ref[i];
    checker.compare(ref, opt, what);
}

// twin() for a kernel that writes a width x height block with rows `stride`
// elements apart: each output is a kcheck::Buffer2D, guarded between the
// rows as well as around the block, and a difference is reported row by row.
template <class T, class Table, class Run>
void twin2d(kcheck::Checker& checker, const Table& portable, const Table& active, size_t width, size_t height,
            size_t stride, size_t misalign, Run&& run, const std::string& what) {
    misalign -= misalign % alignof(T);
    kcheck::Buffer2D<T> ref(width, height, stride, 16, 2, misalign), opt(width, height, stride, 16, 2, misalign);
    run(portable, ref.data());
    run(active, opt.data());
    checker.compare(ref, opt, what);
}

// twin2d() for a kernel that works in place or reads its block before
// writing: both blocks start from `start` (width x height elements, row after
// row, width apart), while the gaps between the rows and the zones around the
// block keep the poison. `run` gets the table and the block's first element.
template <class T, class Table, class Run>
void twin2d(kcheck::Checker& checker, const Table& portable, const Table& active, size_t width, size_t height,
            size_t stride, size_t misalign, const std::vector<T>& start, Run&& run, const std::string& what) {
    misalign -= misalign % alignof(T);
    kcheck::Buffer2D<T> ref(width, height, stride, 16, 2, misalign), opt(width, height, stride, 16, 2, misalign);
    if (start.size() < width * height) {
        ADD_FAILURE() << what << ": starting block of " << start.size() << " elements for " << width << "x"
                      << height;
        return;
    }
    ref.load(start.data(), width);
    opt.load(start.data(), width);
    run(portable, ref.data());
    run(active, opt.data());
    checker.compare(ref, opt, what);
}

// twin() for a kernel whose contract fixes every element of its output:
// `expected` holds, from a reference written independently of the kernels,
// the values the call must write, and the poison of kcheck::Buffer wherever
// the call must leave the output untouched. Both tables' outputs, poisoned
// before the call, must equal it element for element.
template <class T, class Table, class Run>
void twin_expect(kcheck::Checker& checker, const Table& portable, const Table& active,
                 size_t misalign, const kcheck::Buffer<T>& expected, Run&& run,
                 const std::string& what) {
    misalign -= misalign % alignof(T);
    kcheck::Buffer<T> ref(expected.size(), misalign), opt(expected.size(), misalign);
    run(portable, ref.data());
    run(active, opt.data());
    checker.compare(expected, ref, what + ", portable table against the reference");
    checker.compare(expected, opt, what + ", checked table against the reference");
}

// Counts, as checkasm does, the slots whose checked form is the portable
// kernel itself (kcheck::neon_coverage). Prints "<table> <bd>-bit: N slots,
// M NEON forms, K portable (slots ...)"; fails for a portable slot that
// portable_by_design.h does not list, and for a listed slot that now has a
// NEON form.
template <class Table>
void expectNeonCoverage(const Table& portable, const Table& active, const char* table, int bitDepth) {
    std::vector<size_t> listed;
    for (const PortableByDesign& d : portableByDesign())
        if (std::string(d.table) == table && d.bitDepth == bitDepth) listed.insert(listed.end(), d.slots.begin(), d.slots.end());
    const kcheck::Coverage c =
        kcheck::neon_coverage(portable, active, std::string(table) + " " + std::to_string(bitDepth) + "-bit", listed);
    for (const std::string& problem : c.problems) ADD_FAILURE() << problem << " (portable_by_design.h)";
    std::printf("%s\n", c.line.c_str());
}

}  // namespace vvc_check
