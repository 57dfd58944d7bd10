// The words of the engine's kernel tables that have no NEON form on purpose,
// in one place: a NEON fill that leaves any other word portable fails the
// coverage check (KernelTables.NeonCoverage), and so does a word listed here
// that has since got a NEON form (the list must follow).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace hnq {

struct PortableByDesign {
  const char* table;  // "core", "int8", "quantized", "direct"
  std::vector<size_t> words;  // pointer-sized word indices in the table
  const char* why;
};

inline const std::vector<PortableByDesign>& portableByDesign() {
  static const std::vector<PortableByDesign> list = {
      {"core", {1, 2}, "tile shapes: three constants written out, no sample work"},
      {"core", {11, 12}, "sparse weight packing: prepares a convolution's weights once"},
      // The rest were portable when this list came in; each awaits a NEON
      // form or a reason.
      {"core", {7, 8}, "single-row and single-column products: no NEON form"},
      {"core", {9, 10}, "element-wise selectors: no NEON forms of the kernels they hand out"},
      {"core", {18, 19, 20, 21, 22, 23, 24, 25, 28, 29},
       "16-bit and byte packs, interleaved float packs: no NEON form"},
      {"core", {33}, "3x3 depthwise line of the edge rows: no NEON form"},
      {"core", {53, 58, 59}, "red-blue swap, one- and three-channel normalisers: no NEON form"},
      {"int8", {2, 4}, "tile shapes: three constants written out, no sample work"},
      {"int8", {5}, "sparse weight packing: prepares a convolution's weights once"},
      {"int8", {3, 8}, "column (im2col) kernels: no NEON form"},
  };
  return list;
}

inline std::vector<size_t> portableByDesign(const std::string& table) {
  std::vector<size_t> words;
  for (const PortableByDesign& d : portableByDesign())
    if (table == d.table) words.insert(words.end(), d.words.begin(), d.words.end());
  return words;
}

}  // namespace hnq
