/*
 * Helpers for aligned heap blocks, op inputs and constants, reduction axes, index strides and
 * raster slices in packed-channel layout. Blocks from alignedMalloc or alignedCalloc must go back
 * through alignedFree, which depends on a pointer stored just in front of them. The strides that
 * computeShapeStrides writes are what unravelByStrides divides by. A slice must pass
 * regionFitsPackedLayout before convertRegionToPackedLayout gets it, since the conversion tests
 * nothing itself; both split linear offsets into area, channel and batch parts. No state is kept
 * between calls.
 */
#include "hnq_core/utils.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace hnq {

// The alignment must be a power of two, because rounding is done by masking low bits. The first
// test refuses sizes for which adding alignment + 8 would wrap.
void* alignedMalloc(size_t size, size_t alignment) {
  if (size > SIZE_MAX - alignment - 8) return nullptr;
  void* raw = std::malloc(size + alignment + 8);
  if (raw == nullptr) return nullptr;
  // Adding alignment + 7 before rounding down leaves at least 8 bytes between raw and p for the
  // saved pointer. With raw 0x1010 and alignment 64, 0x1057 rounds down to 0x1040.
  uintptr_t p = (reinterpret_cast<uintptr_t>(raw) + alignment + 7) & ~(uintptr_t(alignment) - 1);
  reinterpret_cast<void**>(p)[-1] = raw;
  return reinterpret_cast<void*>(p);
}

// Must keep the same block layout as alignedMalloc, because alignedFree serves both.
void* alignedCalloc(size_t size, size_t alignment) {
  if (size > SIZE_MAX - alignment - 8) return nullptr;
  void* raw = std::calloc(size + alignment + 8, 1);
  if (raw == nullptr) return nullptr;
  uintptr_t p = (reinterpret_cast<uintptr_t>(raw) + alignment + 7) & ~(uintptr_t(alignment) - 1);
  reinterpret_cast<void**>(p)[-1] = raw;
  return reinterpret_cast<void*>(p);
}

void alignedFree(void* pointer) {
  if (pointer == nullptr) return;
  std::free(static_cast<void**>(pointer)[-1]);
}

bool opNeedsInputContent(int opType, int inputIndex) {
  switch (opType) {
    case OpType_Const:
    case OpType_PriorBox:
    case OpType_Rank:
    case OpType_Shape:
    case OpType_Size:
    case OpType_ZerosLike:
    case OpType_ZeroGrad:
      return false;
    case OpType_Crop:
    case OpType_Interp:
    case OpType_Reduction:
    case OpType_Reshape:
    case OpType_Resize:
      return inputIndex != 1;
    default:
      return true;
  }
}

// The result points into the op's own tensor data, so the caller must not free it. It is null when
// the op has no tensor data, the type code is not listed, or the matching vector is absent.
const void* constantDataOf(const ModelOp* op) {
  const TensorData* data = op->paramsAsTensorData();
  if (data == nullptr) return nullptr;
  switch (data->dataType()) {
    case 1:
      return data->floats() ? data->floats()->data() : nullptr;
    case 3:
      return data->int32s() ? data->int32s()->data() : nullptr;
    case 4:
    case 12:
      return data->uint8s() ? data->uint8s()->data() : nullptr;
    case 6:
      return data->int8s() ? data->int8s()->data() : nullptr;
    default:
      return nullptr;
  }
}

// Returns {outside, axis, inside} triples to be applied in order, one per run of adjacent axes.
// For shape {2, 3, 4, 5} and axes {0, 2, 3} they are {1, 2, 60} and then {3, 20, 1}. No axes at
// all means one reduction over every element.
std::vector<std::array<int32_t, 3>> groupReductionAxes(const std::vector<Tensor*>& inputs,
                                                        const ModelOp* op) {
  std::vector<int> axes;
  if (inputs.size() < 2) {
    const ReductionParams* params = op->paramsAsReductionParams();
    if (params != nullptr && params->dims() != nullptr) {
      for (int a : *params->dims()) axes.push_back(a);
    }
  } else {
    const Tensor* t = inputs[1];
    const int count = t->type.bytes() > 0 ? t->byteSize() / t->type.bytes() : 0;
    const int32_t* values = t->data<int32_t>();
    for (int i = 0; values != nullptr && i < count; ++i) axes.push_back(values[i]);
  }
  const Tensor* in = inputs[0];
  const int n = in->elementCount();
  std::vector<std::array<int32_t, 3>> result;
  if (axes.empty()) {
    result.push_back({1, n, 1});
    return result;
  }
  const int rank = in->dimensionCount;
  for (int& a : axes) {
    if (a < 0) a += rank;
  }
  std::sort(axes.begin(), axes.end());
  std::vector<std::pair<int, int>> runs;  // (start, length)
  for (int a : axes) {
    // Sorting makes adjacent axes neighbours, so they fold into one run. A repeated axis opens a
    // new run, but its extent is 1 by then and adds nothing.
    if (!runs.empty() && runs.back().first + runs.back().second == a) {
      ++runs.back().second;
    } else {
      runs.push_back({a, 1});
    }
  }
  std::vector<int> extents = in->shape();
  for (const auto& run : runs) {
    const int start = run.first;
    if (start >= rank) break;
    // A negative axis that stays negative after adding the rank names no
    // dimension: it ends the grouping like one past the last.
    if (start < 0) break;
    int outside = 1;
    for (int i = 0; i < start; ++i) outside *= extents[i];
    int axis = 1;
    const int end = std::min(rank, start + run.second);
    for (int i = start; i < end; ++i) {
      axis *= extents[i];
      // Later runs must see the shape as this reduction leaves it.
      extents[i] = 1;
    }
    int inside = 1;
    for (int i = start + run.second; i < rank; ++i) inside *= extents[i];
    if (axis != 1) result.push_back({outside, axis, inside});
  }
  // Reducing only axes of extent 1 still yields one triple, which leaves each element as it is.
  if (result.empty()) result.push_back({1, 1, n});
  return result;
}

// Shape {2, 3, 4} gives strides {12, 4, 1} and returns 24. A zero extent makes the strides before
// it 0, which unravelByStrides accepts.
int computeShapeStrides(int* out, const int* shape, int count) {
  // 64-bit running product, held below 2^40: a shape read from tensor
  // contents must not overflow; results beyond int32 are clamped.
  int64_t product = 1;
  for (int i = count - 1; i >= 0; --i) {
    out[i] = int(std::min<int64_t>(product, INT32_MAX));
    product = std::min<int64_t>(product * shape[i], int64_t(1) << 40);
  }
  return int(std::min<int64_t>(product, INT32_MAX));
}

// Index 17 with strides {12, 4, 1} becomes {1, 1, 1}. A stride of 0 gives coordinate 0 and passes
// the index on unchanged.
void unravelByStrides(int* out, const int* strides, int count, int index) {
  for (int i = 0; i < count; ++i) {
    out[i] = strides[i] != 0 ? index / strides[i] : 0;
    if (strides[i] != 0) index = index % strides[i];
  }
}

namespace {

// Division by 0 gives 0 and a remainder by 0 gives the dividend.
inline int sdiv(int a, int b) { return b == 0 ? 0 : a / b; }
inline int smod(int a, int b) { return b == 0 ? a : a % b; }

struct PackedDims {
  int area, channel, batch;
};

PackedDims packedDims(const Tensor* t) {
  PackedDims d{1, 0, 0};
  for (int i = 2; i < t->dimensionCount; ++i) d.area *= t->dims[i].extent;
  d.channel = t->dimensionCount > 1 ? t->dims[1].extent : 0;
  d.batch = t->dimensionCount > 0 ? t->dims[0].extent : 0;
  return d;
}

struct Step {
  int a, c, b;
};

// Turns the area, channel and batch parts of a whole span into a step per iteration, with n the
// iteration count less one. When two parts move, the step follows the one that lies further in
// within the packed order: area, then batch, then channel. With 4 channels, 3 batches and n = 11,
// c = 3 and b = 2, so k = 2 and the step is one batch.
Step splitStride(int a, int c, int b, const PackedDims& x, int n) {
  if (c > 0 && b > 0) {
    if (x.channel > n) return {sdiv(a, n), 0, 1};
    const int k = sdiv(n + 1, x.channel) - 1;
    return {sdiv(a, n), 0, sdiv(b, k)};
  }
  if (a > 0 && b > 0) {
    if (x.batch > n) return {1, sdiv(c, n), 0};
    const int k = sdiv(n + 1, x.batch) - 1;
    return {sdiv(a, k), sdiv(c, n), 0};
  }
  if (a > 0 && c > 0) {
    if (x.channel > n) return {1, 0, sdiv(b, n)};
    const int k = sdiv(n + 1, x.channel) - 1;
    return {sdiv(a, k), 0, sdiv(b, n)};
  }
  return {sdiv(a, n), sdiv(c, n), sdiv(b, n)};
}

int packedStride(int span, const PackedDims& x, int n) {
  const int areaPart = smod(span, x.area);
  const int q = sdiv(span, x.area);
  const int channelPart = smod(q, x.channel);
  const int batchPart = sdiv(q, x.channel);
  const Step s = splitStride(areaPart, channelPart, batchPart, x, n);
  return x.area * (s.b + x.batch * s.c) + s.a;
}

// The result counts elements, whereas packedStride counts packs. For area 6, 8 channels, batch 2
// and pack 4, offset 27 is channel 4, area position 3, and maps to 12 + 48 = 60.
int packedOffset(int offset, const PackedDims& x, int pack) {
  const int q = sdiv(offset, x.area);
  const int chIndex = smod(q, x.channel);
  const int batchIndex = sdiv(q, x.channel);
  return pack * smod(offset, x.area) + x.area * (pack * batchIndex + x.batch * chIndex);
}

}  // namespace

bool regionFitsPackedLayout(const RasterSlice& slice, const Tensor* dst, int pack) {
  const Tensor* src = slice.origin;
  if (src == nullptr || dst == nullptr) return false;
  // Only a tensor with a channel axis (two or more dimensions) stores its
  // channels padded to whole packs; a scalar or a vector tagged with the
  // packed format holds its elements plainly, so a slice over it cannot be
  // rewritten into pack units.
  if (src->dimensionCount < 2 || dst->dimensionCount < 2) return false;
  const PackedDims s = packedDims(src);
  const PackedDims d = packedDims(dst);
  // A slice must start on a pack boundary on both sides, or its first pack would be split.
  if (smod(smod(sdiv(slice.src.offset, s.area), s.channel), pack) != 0) return false;
  if (smod(smod(sdiv(slice.dst.offset, d.area), d.channel), pack) != 0) return false;
  for (int i = 0; i < 3; ++i) {
    const int spanS = slice.src.stride[i] * (slice.size[i] - 1);
    const int spanD = slice.dst.stride[i] * (slice.size[i] - 1);
    const int chS = smod(sdiv(spanS, s.area), s.channel);
    const int chD = smod(sdiv(spanD, d.area), d.channel);
    if (chS != chD) return false;
    if (s.batch > 1 && s.area > 1 && s.channel > 1 && chD > 0 && smod(spanS, s.area) > 0) {
      return false;
    }
    if (d.batch > 1 && d.area > 1 && d.channel > 1 && chD > 0 && smod(spanD, d.area) > 0) {
      return false;
    }
  }
  return true;
}

// Both tensors must be non-null, and out must not be the slice itself, whose original sizes are
// read again after out.size changes.
void convertRegionToPackedLayout(const RasterSlice& slice, RasterSlice& out, const Tensor* dst,
                                 int pack) {
  const Tensor* src = slice.origin;
  const PackedDims s = packedDims(src);
  const PackedDims d = packedDims(dst);
  out = slice;
  for (int i = 0; i < 3; ++i) {
    const int spanD = slice.dst.stride[i] * (slice.size[i] - 1);
    const int chD = smod(sdiv(spanD, d.area), d.channel);
    // Channels are now walked a pack at a time: 8 channels with pack 4 give chD = 7 and size 8 / 8
    // * (11 / 4) = 2.
    if (chD > 0) out.size[i] = sdiv(slice.size[i], chD + 1) * sdiv(chD + pack, pack);
  }
  for (int i = 0; i < 3; ++i) {
    if (slice.size[i] > 1) {
      const int n = slice.size[i] - 1;
      out.src.stride[i] = packedStride(slice.src.stride[i] * n, s, n);
      out.dst.stride[i] = packedStride(slice.dst.stride[i] * n, d, n);
    } else {
      out.src.stride[i] = 0;
      out.dst.stride[i] = 0;
    }
  }
  out.src.offset = packedOffset(slice.src.offset, s, pack);
  out.dst.offset = packedOffset(slice.dst.offset, d, pack);
}

}  // namespace hnq
