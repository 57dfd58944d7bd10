// The portable Winograd source and destination transforms (sizes 4, 6 and
// 8) and the three selectors of the core table through which the Winograd
// convolution finds them. Lanes are plain 4-float records; the compiler
// vectorises them where the host allows.
#include <cstring>

#include "hnq_kernels/core_kernel_table.h"
#include "winograd_kernels_impl.h"

namespace hnq {
namespace {

struct PortableLanes {
  struct V {
    float v[4];
  };
  static V load(const float* p) {
    V r;
    std::memcpy(r.v, p, 16);
    return r;
  }
  static void store(float* p, const V& x) { std::memcpy(p, x.v, 16); }
  static V add(const V& a, const V& b) {
    return {{a.v[0] + b.v[0], a.v[1] + b.v[1], a.v[2] + b.v[2], a.v[3] + b.v[3]}};
  }
  static V sub(const V& a, const V& b) {
    return {{a.v[0] - b.v[0], a.v[1] - b.v[1], a.v[2] - b.v[2], a.v[3] - b.v[3]}};
  }
  static V neg(const V& a) { return {{-a.v[0], -a.v[1], -a.v[2], -a.v[3]}}; }
  static V mul(const V& a, float w) { return {{a.v[0] * w, a.v[1] * w, a.v[2] * w, a.v[3] * w}}; }
  // 12 tiles x 4 channels to 4 channels x 12 tiles, in place.
  static void transpose12x4(float* p) {
    float t[48];
    for (int tile = 0; tile < 12; ++tile)
      for (int c = 0; c < 4; ++c) t[12 * c + tile] = p[4 * tile + c];
    std::memcpy(p, t, sizeof(t));
  }
};

}  // namespace

WinogradPackedSourceKernel selectWinogradSourceTransform(int alphaY, int alphaX, int eP, int lP, int pack) {
  return wino::selectPackedSource<PortableLanes>(alphaY, alphaX, eP, lP, pack);
}

WinogradTileSourceKernel selectWinogradTileSourceTransform(int alphaY, int alphaX) {
  return wino::selectTileSource<PortableLanes>(alphaY, alphaX);
}

void chooseWinoDestUnrollTransform(WinogradDestKernel* destination, size_t count, int k, int h) {
  if (!wino::chooseDest<PortableLanes>(destination, count, k, h)) wino::logMissingDestRow(k, h);
}

}  // namespace hnq
