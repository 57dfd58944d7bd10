#include "hnq_geometry/views.h"

#include <utility>
#include <vector>

#include "hnq_core/utils.h"
#include "view_helpers.h"

namespace hnq {

namespace {

// NC4HW4 addresses logical elements in channel-first order.
DataFormat logicalFormat(const Tensor* t) {
  const DataFormat f = getTensorDescription(t)->format;
  return f == DataFormat_NC4HW4 ? DataFormat_NCHW : f;
}

using views::extentOr1;
using views::elementsOf;

}  // namespace

bool makeLayoutView(Tensor* src, Tensor* dst) {
  const DataFormat fs = logicalFormat(src), fd = logicalFormat(dst);
  RasterSlice s = makeWholeTensorSlice(src);
  if (fs != fd && src->dimensionCount != 2) {
    const int N = extentOr1(src, 0);
    const bool nhwc = fs == DataFormat_NHWC;
    const int A = nhwc ? extentOr1(src, 1) * extentOr1(src, 2) : extentOr1(src, 2) * extentOr1(src, 3);
    const int C = nhwc ? extentOr1(src, 3) : extentOr1(src, 1);
    // Source order (N, C, A) for a planar source, (N, A, C) for NHWC.
    const bool fitted = nhwc ? fitSliceSize(s, N, C, A) : fitSliceSize(s, N, A, C);
    (void)fitted;  // a 5-d or larger tensor keeps {1, 1, n}: a plain copy
    std::swap(s.size[1], s.size[2]);
    std::swap(s.src.stride[1], s.src.stride[2]);
    s.dst.stride[1] = s.size[2];
    s.dst.stride[2] = 1;
  }
  TensorDescription* d = getTensorDescription(dst);
  d->regions.assign(1, s);
  d->memoryKind = MEMORY_VIRTUAL;
  return true;
}

void makeBroadcastView(Tensor* src, Tensor* dst, bool leadingAxis) {
  TensorDescription* d = getTensorDescription(dst);
  d->memoryKind = MEMORY_VIRTUAL;
  d->regions.clear();
  if (elementsOf(src) == elementsOf(dst)) {
    d->regions.push_back(makeWholeTensorSlice(src));
    return;
  }
  if (leadingAxis) {
    // Only this slice: the right-aligned grouping below would read past the
    // end of a source of lower rank than the target.
    const int E = extentOr1(src, 0);
    int R = 1;
    for (int k = 1; k < dst->dimensionCount; ++k) R *= dst->dims[k].extent;
    RasterSlice s;
    s.size[0] = 1;
    s.size[1] = E;
    s.size[2] = R;
    s.src.offset = 0;
    s.src.stride[0] = E;
    s.src.stride[1] = 1;
    s.src.stride[2] = 0;
    s.dst.offset = 0;
    s.dst.stride[0] = E * R;
    s.dst.stride[1] = R;
    s.dst.stride[2] = 1;
    s.origin = src;
    d->regions.push_back(s);
    return;
  }
  const int P = dst->dimensionCount, S = src->dimensionCount;
  std::vector<int> se(P, 1), de(P);
  for (int k = 0; k < S && P - S + k >= 0; ++k) se[P - S + k] = src->dims[k].extent;
  for (int k = 0; k < P; ++k) de[k] = dst->dims[k].extent;
  std::vector<int> gs, ge;  // group source and target sizes
  int r = 1;
  for (int k = 0; k < P; ++k) {
    if (se[k] == de[k]) {
      r *= se[k];
    } else {
      if (r >= 2) {
        gs.push_back(r);
        ge.push_back(r);
      }
      gs.push_back(se[k]);
      ge.push_back(de[k]);
      r = 1;
    }
  }
  if (r != 1) {
    gs.push_back(r);
    ge.push_back(r);
  }
  const int G = int(gs.size());
  std::vector<int> T(G, 1), U(G, 1);
  for (int k = G - 1; k >= 0; --k) {
    if (k + 1 < G) {
      T[k] = T[k + 1] * ge[k + 1];
      U[k] = U[k + 1] * gs[k + 1];
    }
  }
  // Source strides as running products of the source sizes, then zero for a
  // repeated group.
  std::vector<int> Ueff(U);
  for (int k = 0; k < G; ++k)
    if (gs[k] == 1) Ueff[k] = 0;
  const int o = G > 3 ? G - 3 : 0;
  RasterSlice base;
  base.origin = src;
  base.flag = 0;
  for (int a = 0; a < 3; ++a) {
    const int k = G - 3 + a;
    if (k < 0) continue;
    base.size[a] = ge[k];
    base.src.stride[a] = Ueff[k];
    base.dst.stride[a] = T[k];
  }
  int count = 1;
  for (int k = 0; k < o; ++k) count *= ge[k];
  std::vector<int> outerStrides(o), index(o);
  if (o > 0) computeShapeStrides(outerStrides.data(), ge.data(), o);
  for (int j = 0; j < count; ++j) {
    RasterSlice s = base;
    s.src.offset = 0;
    s.dst.offset = 0;
    if (o > 0) {
      unravelByStrides(index.data(), outerStrides.data(), o, j);
      for (int k = 0; k < o; ++k) {
        s.src.offset += index[k] * Ueff[k];
        s.dst.offset += index[k] * T[k];
      }
    }
    d->regions.push_back(s);
  }
}

}  // namespace hnq
