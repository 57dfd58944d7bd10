/*
 * Describes tensor copies as three nested loops with a stride per axis on each side, and
 * simplifies them. The helpers build a slice over a whole tensor, reshape a flat one and test for
 * coverage or equal strides. Merging joins a copy from S to X with a following copy from X to Y,
 * so that the second reads straight from S. It does so by matching both copies' axes through their
 * strides in X, splitting an axis where one side is finer.
 */
#include <algorithm>
#include <array>
#include <vector>
#include <cstdint>

#include "hnq_core/tensor.h"

namespace hnq {

// Compares element counts only, so slices that overlap and leave a gap of equal size still pass.
bool slicesCoverTensor(const Tensor* tensor) {
  int64_t n = 1;
  for (int i = 0; i < tensor->dimensionCount; ++i) n = std::min<int64_t>(n * tensor->dims[i].extent, int64_t(1) << 40);
  int64_t sum = 0;
  for (const RasterSlice& s : getTensorDescription(tensor)->regions) {
    sum += int64_t(s.size[0]) * s.size[1] * s.size[2];
  }
  return n == sum;
}

RasterSlice makeWholeTensorSlice(Tensor* tensor) {
  int n = 1;
  for (int i = 0; i < tensor->dimensionCount; ++i) n *= tensor->dims[i].extent;
  RasterSlice s;
  s.size[0] = 1;
  s.size[1] = 1;
  s.size[2] = n;
  s.src.offset = s.dst.offset = 0;
  s.src.stride[0] = s.src.stride[1] = n;
  s.src.stride[2] = 1;
  s.dst.stride[0] = s.dst.stride[1] = n;
  s.dst.stride[2] = 1;
  s.origin = tensor;
  s.flag = 0;
  return s;
}

// Splits a flat slice into three axes, or else only checks that the sizes already match. For outer
// 2, middle 3 and inner 4, a flat slice of 24 gets destination strides 12 and 4, and source
// strides that are the same multiples of its step.
bool fitSliceSize(RasterSlice& slice, int outer, int inner, int middle) {
  if (slice.size[0] == 1 && slice.size[1] == 1 && slice.size[2] == outer * inner * middle) {
    slice.size[0] = outer;
    slice.size[1] = middle;
    slice.size[2] = inner;
    slice.dst.stride[0] = inner * middle;
    slice.dst.stride[1] = inner;
    const int s = slice.src.stride[2];
    slice.src.stride[0] = s * inner * middle;
    slice.src.stride[1] = s * inner;
    return true;
  }
  return slice.size[0] == outer && slice.size[1] == middle && slice.size[2] == inner;
}

bool sliceIsPlainCopy(const RasterSlice& slice) {
  for (int i = 0; i < 3; ++i) {
    // An axis of size 1 never advances, so its strides do not matter.
    if (slice.size[i] >= 2 && slice.src.stride[i] != slice.dst.stride[i]) return false;
  }
  return true;
}

namespace {

struct Axis {
  int x;      // stride in the intermediate tensor X
  int other;  // stride in S (inner) or in Y (outer)
  int size;
};

// Offset in S of the X element at distance d from inner's dst offset.
int translate(const RasterSlice& inner, int d) {
  int acc = 0;
  for (int i = 0; i < 3; ++i) {
    if (inner.size[i] < 2) continue;
    // Breaks d into steps along each axis, which relies on the larger strides coming first. With
    // sizes 1, 2, 3, destination strides 6, 3, 1 and source strides 6, 1, 2, a distance of 4 is
    // one step of each of the last two axes, so 1 + 2 = 3.
    const int q = d / inner.dst.stride[i];
    acc += q * inner.src.stride[i];
    d -= q * inner.dst.stride[i];
  }
  return inner.src.offset + acc;
}

// Splits the axis of `list` whose X-stride divides `missing` into an outer
// part of X-stride `missing` and the rest; false when none fits.
bool splitAxis(std::vector<Axis>& list, int missing) {
  // A slice has room for three axes, so a full list cannot be split.
  if (list.size() >= 3) return false;
  for (int k = int(list.size()) - 1; k >= 0; --k) {
    const Axis a = list[k];
    if (a.x == 0 || missing % a.x != 0) continue;
    const int f = missing / a.x;
    if (f == 0 || a.size % f != 0) continue;
    // An axis of X-stride 1, other stride 2 and size 12, split at 4, becomes stride 4, other
    // stride 8, size 3, followed by stride 1, other stride 2, size 4.
    Axis outerPart{missing, a.other * f, a.size / f};
    Axis innerPart{a.x, a.other, f};
    list[k] = outerPart;
    list.insert(list.begin() + k + 1, innerPart);
    return true;
  }
  return false;
}

}  // namespace

// Rewrites outer to read from inner's origin. On false outer is unchanged, and the two copies must
// both be carried out.
bool mergeRasterSlices(const RasterSlice& inner, RasterSlice& outer) {
  const int d = outer.src.offset - inner.dst.offset;
  if (d < 0) return false;
  if (inner.dst.stride[1] > inner.size[2]) return false;
  if (inner.dst.stride[2] > inner.size[1] * inner.size[2]) return false;
  uint64_t cI = 1, cO = 1;
  for (int i = 0; i < 3; ++i) {
    cI *= uint64_t(std::max(inner.size[i], 1));
    cO *= uint64_t(std::max(outer.size[i], 1));
  }
  // If outer moves more elements than inner wrote, some of them cannot come from inner.
  if (cO > cI) return false;
  for (int i = 0; i < 3; ++i) {
    if (inner.size[i] >= 2 && (inner.src.stride[i] < 1 || inner.dst.stride[i] < 1)) return false;
    if (outer.size[i] >= 2 && (outer.src.stride[i] < 1 || outer.dst.stride[i] < 1)) return false;
  }
  // X has the same layout as S apart from a shift, so outer keeps its shape and only its source
  // offset moves.
  if (sliceIsPlainCopy(inner)) {
    outer.origin = inner.origin;
    outer.src.offset += inner.src.offset - inner.dst.offset;
    return true;
  }
  // Here outer moves as many elements as inner without reordering them, so it can take over
  // inner's loops and keep its own destination offset.
  if (sliceIsPlainCopy(outer) && cO == cI) {
    const int t = translate(inner, d);
    if (inner.src.stride[2] >= 1 && t % inner.src.stride[2] != 0) return false;
    const StridedView keptDst = outer.dst;
    outer.origin = inner.origin;
    outer.src = inner.src;
    outer.src.offset = t;
    for (int i = 0; i < 3; ++i) {
      outer.dst.stride[i] = inner.dst.stride[i];
      outer.size[i] = inner.size[i];
    }
    outer.dst.offset = keptDst.offset;
    return true;
  }
  std::vector<Axis> inList, outList;
  for (int i = 0; i < 3; ++i) {
    if (inner.size[i] >= 2) inList.push_back({inner.dst.stride[i], inner.src.stride[i], inner.size[i]});
    if (outer.size[i] >= 2) outList.push_back({outer.src.stride[i], outer.dst.stride[i], outer.size[i]});
  }
  auto places = [](const std::vector<Axis>& l) {
    std::array<int, 3> p{-1, -1, -1};
    for (size_t i = 0; i < l.size(); ++i) p[i] = l[i].x;
    return p;
  };
  const std::array<int, 3> pIn = places(inList), pOut = places(outList);
  auto findMissing = [](const std::array<int, 3>& from, const std::array<int, 3>& against,
                        int* missing) {
    *missing = -1;
    for (int v : from) {
      if (std::find(against.begin(), against.end(), v) != against.end()) continue;
      // One split can repair only one missing stride, so a second mismatch ends the attempt.
      if (*missing > 0) return false;
      *missing = v;
    }
    return true;
  };
  int missingO, missingI;
  if (!findMissing(pOut, pIn, &missingO)) return false;
  if (!findMissing(pIn, pOut, &missingI)) return false;
  // Outer strides 4 and 1 against a single inner axis of stride 1 and size 12 make inner split
  // into 3 times 4.
  if (missingO >= 1 && !splitAxis(inList, missingO)) return false;
  bool splitOuter = false;
  if (missingI >= 1) {
    if (!splitAxis(outList, missingI)) return false;
    splitOuter = true;
  }
  std::vector<int> sStride(outList.size());
  for (size_t j = 0; j < outList.size(); ++j) {
    bool found = false;
    for (const Axis& a : inList) {
      // Axes with the same step in X move together, so outer's step can be replaced by inner's
      // step in S.
      if (a.x == outList[j].x) {
        sStride[j] = a.other;
        found = true;
      }
    }
    if (!found) return false;
  }
  RasterSlice result = outer;
  if (splitOuter) {
    for (int i = 0; i < 3; ++i) result.size[i] = i < int(outList.size()) ? outList[i].size : 1;
  }
  size_t next = 0;
  for (int i = 0; i < 3 && next < outList.size(); ++i) {
    // Axes of size 1 were left out of outList and must be skipped to stay in line with it. After a
    // split the sizes were rewritten from axis 0 on, so no skipping is needed.
    const bool kept = splitOuter ? true : result.size[i] >= 2;
    if (!kept) continue;
    result.src.stride[i] = sStride[next];
    result.dst.stride[i] = outList[next].other;
    ++next;
  }
  result.origin = inner.origin;
  result.src.offset = translate(inner, d);
  outer = result;
  return true;
}

}  // namespace hnq
