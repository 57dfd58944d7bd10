// Lowerings that turn data-movement ops into views: the output becomes a
// virtual tensor whose slices copy boxes of the inputs, and the Raster step
// made where the output is read does the copying. Concatenation, crop,
// padding, layout conversion, depth-space and space-batch rearrangement,
// fills, and the slicing ops (Slice, Unpack, SliceTf, StridedSlice).
#include <android/log.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>

#include "hnq_core/utils.h"
#include "hnq_geometry/data_movement_geometry.h"
#include "hnq_geometry/geometry.h"
#include "hnq_geometry/views.h"
#include "hnq_shape/data_movement.h"
#include "view_helpers.h"

namespace hnq {

namespace {

// Counts the elements by extents alone and reads no layout. A rank of 0 gives 1 and a zero or
// negative extent met on the way gives 0. The product stops at INT_MAX + 1, so the 64-bit multiply
// can't overflow and the caller can still tell that the count no longer fits an int.
int64_t logicalCount(const Tensor* t) {
  int64_t n = 1;
  for (int i = 0; i < t->dimensionCount; ++i) {
    if (t->dims[i].extent <= 0) return 0;
    n *= t->dims[i].extent;
    if (n > INT_MAX) return int64_t(INT_MAX) + 1;
  }
  return n;
}

// Checks only the two extreme addresses a view can reach: a negative step lowers lo and a positive
// one raises hi. With offset 4, size 5 and stride -1, lo is 0 and hi is 4, which fits a count of 5
// but not of 4. The sizes must be positive, which slicesInBounds ensures by skipping empty slices
// before it calls this.
bool viewInBounds(const StridedView& v, const int32_t size[3], int64_t count) {
  int64_t lo = v.offset, hi = v.offset;
  for (int a = 0; a < 3; ++a) {
    const int64_t reach = int64_t(size[a] - 1) * v.stride[a];
    if (reach < 0) lo += reach;
    else hi += reach;
  }
  return lo >= 0 && hi < count;
}

// Ends a view rule: a slice outside its tensors fails the lowering.
bool checkedView(const ModelOp* op, const Tensor* t) {
  if (slicesInBounds(t)) return true;
  __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "Op [ %s ] of type %d cannot be expressed as a view\n",
                      op != nullptr && op->name() != nullptr ? op->name()->c_str() : "",
                      op != nullptr ? int(op->type()) : -1);
  return false;
}

// Drops the slices of any earlier lowering as well, so rules can append to regions afterwards. A
// rule that returns true straight after this call leaves an output into which nothing is copied.
void makeVirtual(Tensor* t) {
  TensorDescription* d = getTensorDescription(t);
  d->memoryKind = MEMORY_VIRTUAL;
  d->regions.clear();
}

// Row-major strides in elements: extents {2, 3, 4} give {12, 4, 1}. An empty list gives an empty
// list, because the loop starts below zero.
std::vector<int> dense(const std::vector<int>& extents) {
  std::vector<int> s(extents.size(), 1);
  for (int k = int(extents.size()) - 2; k >= 0; --k) s[k] = s[k + 1] * extents[k + 1];
  return s;
}

using views::extentsOf;

// The dimension groups of a box between tensors A and B (equal extents fuse).
struct BoxGroups {
  // Parallel lists with one entry per group: a and b are the extents in A and B, and offset is
  // where B's box starts inside A's group, in steps of that group. The strides are in elements of
  // each tensor taken as densely packed.
  std::vector<int> a, b, offset, aStride, bStride;
  int outer = 0;  // groups before the last three
};

// Neighbouring axes with equal extents fold into one group, so fewer groups need enumerating. A
// {2, 3, 8, 5} and B {2, 3, 4, 5} with offset 2 on axis 2 give a = {6, 8, 5}, b = {6, 4, 5} and
// offset = {0, 2, 0}, with strides {40, 5, 1} and {20, 5, 1}. The offset of an axis whose extents
// are equal is not read.
BoxGroups groupBox(const Tensor* A, const Tensor* B, const std::vector<int>& offsets) {
  BoxGroups g;
  int run = 1;
  const int n = std::min(A->dimensionCount, B->dimensionCount);
  for (int i = 0; i < n; ++i) {
    const int ea = A->dims[i].extent, eb = B->dims[i].extent;
    if (ea == eb) {
      run *= ea;
      continue;
    }
    // A run of 1 adds no addressing, so it gets no group and leaves a slice dimension free for an
    // axis that needs one.
    if (run >= 2) {
      g.a.push_back(run);
      g.b.push_back(run);
      g.offset.push_back(0);
    }
    g.a.push_back(ea);
    g.b.push_back(eb);
    g.offset.push_back(i < int(offsets.size()) ? offsets[i] : 0);
    run = 1;
  }
  if (run != 1) {
    g.a.push_back(run);
    g.b.push_back(run);
    g.offset.push_back(0);
  }
  g.aStride = dense(g.a);
  g.bStride = dense(g.b);
  // A slice has three dimensions, so the last three groups become its box and the groups before
  // them are stepped through, one slice or set of slices per position.
  g.outer = std::max(0, int(g.a.size()) - 3);
  return g;
}

// Maps a negative axis to its place from the end, so -1 with rank 4 gives 3. On failure *out is
// left untouched.
bool axisOf(int axis, int rank, int* out) {
  if (axis < 0) axis += rank;
  if (axis < 0 || axis >= rank) return false;
  *out = axis;
  return true;
}

// ---------------------------------------------------------------- Concat

class ConcatRule : public GeometryRule {
 public:
  // Sees the output as outer x axis x inner and gives each non-empty input one slice, with p as
  // the running position on the axis. Inputs {2, 3, 4} and {2, 5, 4} on axis 1 give outer 2, inner
  // 4 and E 8. The second slice has size {2, 5, 4}, reads with strides {20, 4, 1} and writes from
  // offset 12 with strides {32, 4, 1}.
  bool lower(const ModelOp* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
             GeometryContext&, LoweredOpList&) const override {
    if (outputs.empty()) return false;
    Tensor* Y = outputs[0];
    int axis = 0;
    const bool pack = op->type() == OpType_Pack;
    if (pack) {
      if (const PackParams* p = op->paramsAsPackParams()) axis = p->axis();
    } else if (op->type() == OpType_QuantizedConcat) {
      if (const QuantizedConcatParams* p = op->paramsAsQuantizedConcatParams()) axis = p->axis();
    } else if (const AxisParams* p = op->paramsAsAxisParams()) {
      axis = p->axis();
    }
    makeVirtual(Y);
    if (!axisOf(axis, Y->dimensionCount, &axis)) return false;
    // These products come from the output's extents, so the inputs have to match it on the other
    // axes. For Pack the axis exists only in the output, which is why the inputs can't supply
    // them.
    int64_t outer = 1, inner = 1;
    for (int i = 0; i < axis; ++i) outer *= Y->dims[i].extent;
    for (int i = axis + 1; i < Y->dimensionCount; ++i) inner *= Y->dims[i].extent;
    const int64_t E = Y->dims[axis].extent;
    TensorDescription* d = getTensorDescription(Y);
    if (outer < 1 || inner < 1 || E < 1 || inputs.empty()) return true;
    d->regions.reserve(inputs.size());
    int p = 0;
    for (Tensor* X : inputs) {
      // An empty input is skipped before p moves, so it takes no room on the axis whatever its
      // other extents are.
      if (logicalCount(X) == 0) continue;
      // Each input of a Pack fills one position of the new axis. Otherwise an input whose rank
      // doesn't reach the axis also counts as width 1.
      const int w = pack ? 1 : (axis < X->dimensionCount ? X->dims[axis].extent : 1);
      RasterSlice s;
      s.size[0] = int(outer);
      s.size[1] = w;
      s.size[2] = int(inner);
      s.src.offset = 0;
      s.src.stride[0] = int(w * inner);
      s.src.stride[1] = int(inner);
      s.src.stride[2] = 1;
      s.dst.offset = int(p * inner);
      s.dst.stride[0] = int(E * inner);
      s.dst.stride[1] = int(inner);
      s.dst.stride[2] = 1;
      s.origin = X;
      d->regions.push_back(s);
      p += w;
    }
    return checkedView(op, Y);
  }
};

// ---------------------------------------------------------------- layout, crop, padding

class ConvertTensorRule : public GeometryRule {
 public:
  bool lower(const ModelOp* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
             GeometryContext&, LoweredOpList&) const override {
    if (inputs.empty() || outputs.empty()) return false;
    makeLayoutView(inputs[0], outputs[0]);
    return checkedView(op, outputs[0]);
  }
};

class CropRule : public GeometryRule {
 public:
  // The output's extents set the size of the box and the offsets say where it starts in the input.
  // The op gives no offsets (start at zero), one offset for the whole range from the axis on, or
  // one for each of those axes.
  bool lower(const ModelOp* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
             GeometryContext&, LoweredOpList&) const override {
    if (inputs.empty() || outputs.empty()) return false;
    Tensor* in = inputs[0];
    Tensor* out = outputs[0];
    const CropParams* p = op->paramsAsCropParams();
    if (p == nullptr || in->dimensionCount != out->dimensionCount) return false;
    const int rank = in->dimensionCount;
    int axis = p->axis();
    if (axis < 0) axis += rank;
    // An axis equal to the rank is accepted here, unlike in axisOf. The offset loop then has
    // nothing to do and every offset stays zero.
    if (axis < 0 || axis > rank) return false;
    const int count = p->offsets() != nullptr ? int(p->offsets()->size()) : 0;
    if (count >= 2 && count < rank - axis) {
      __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "Crop [ %s ] has %d offsets for %d dimensions\n",
                          op->name() != nullptr ? op->name()->c_str() : "", count, rank - axis);
      return false;
    }
    std::vector<int> offsets(rank, 0);
    for (int i = axis; i < rank; ++i) {
      if (count == 0) continue;
      // Offsets are counted from the crop axis, not from axis 0: with axis 2, Get(0) belongs to
      // dimension 2.
      offsets[i] = count == 1 ? p->offsets()->Get(0) : p->offsets()->Get(i - axis);
    }
    setBoxView(getTensorDescription(out), in, out, in, offsets);
    return checkedView(op, out);
  }
};

// True when the pad value (input 2's first element) is zero by its type.
bool padValueIsZero(const Tensor* v) {
  // A pad value that can't be read, or that has no elements, counts as zero, so padding then adds
  // no border slices.
  if (v->host == nullptr || logicalCount(v) < 1) return true;
  if (v->type.code == 2 && v->type.bits == 32) {
    float f;
    std::memcpy(&f, v->host, 4);
    return f == 0.0f;
  }
  if ((v->type.code == 0 || v->type.code == 1) && v->type.bits == 32) {
    int32_t i;
    std::memcpy(&i, v->host, 4);
    return i == 0;
  }
  if ((v->type.code == 0 || v->type.code == 1) && v->type.bits == 8) return v->host[0] == 0;
  // Zero can't be shown for the remaining types. Answering false is correct for any value, since
  // the caller then copies the pad value into the border explicitly.
  return false;
}

// Builds the interior copy first and then the border. The border is the product of the before,
// interior and after pieces of the last three groups, repeated for each output position of the
// groups in front, leaving out the combination that is interior everywhere.
class PaddingRule : public GeometryRule {
 public:
  bool lower(const ModelOp* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
             GeometryContext&, LoweredOpList&) const override {
    if (inputs.size() < 2 || outputs.empty()) return false;
    Tensor* in = inputs[0];
    Tensor* out = outputs[0];
    makeVirtual(out);
    if (in->dimensionCount != out->dimensionCount) return false;
    if (logicalCount(in) == 0) return true;
    const int rank = in->dimensionCount;
    const int32_t* pads = inputs[1]->data<int32_t>();
    // The pads come as before and after pairs, two per axis. Only the before values are read
    // below; the after values follow from the extents.
    if (pads == nullptr || inputs[1]->type.bits != 32 || inputs[1]->elementCount() < 2 * rank) return false;
    std::vector<int> before(rank);
    for (int i = 0; i < rank; ++i) before[i] = pads[2 * i];
    TensorDescription* d = getTensorDescription(out);
    setBoxView(d, out, in, in, before);
    // setBoxView describes reading a box out of its first tensor, here the padded output. Padding
    // writes into that box, so source and destination trade places while the origin stays the
    // input.
    for (RasterSlice& s : d->regions) std::swap(s.src, s.dst);
    const PadParams* params = op->paramsAsPadParams();
    int mode = params != nullptr ? params->mode() : 0;
    Tensor* source = in;
    if (mode == 0) {
      // With a zero pad value the interior slices are the whole view, and the border is covered by
      // no slice. A nonzero value needs slices of its own, read from input 2.
      if (inputs.size() < 3 || padValueIsZero(inputs[2])) return checkedView(op, out);
      source = inputs[2];
    } else if (mode != 1 && mode != 3) {
      // Every other mode is handled as 2, the mirror that repeats the edge element. Mode 1 mirrors
      // without repeating it, and mode 3 repeats the edge element along the whole border.
      mode = 2;
    }
    const BoxGroups g = groupBox(out, in, before);
    const int G = int(g.a.size());
    std::vector<int> after(G), sIn = g.bStride, sOut = g.aStride;
    for (int k = 0; k < G; ++k) {
      // What the input and the leading pad leave over: an output group of 9 with an input of 5 and
      // offset 1 gives 3. A mirror can't be longer than its source, so with 3 input elements mode
      // 1 takes at most 2 and mode 2 at most 3.
      after[k] = g.a[k] - g.b[k] - g.offset[k];
      // The shape rule refuses such pads; a mirror without a source ends here.
      const int limit = mode == 1 ? g.b[k] - 1 : (mode == 2 ? g.b[k] : INT_MAX);
      if (g.offset[k] < 0 || after[k] < 0 || (mode != 0 && (g.offset[k] > limit || after[k] > limit))) return false;
    }
    const int m1 = mode == 1 ? 1 : 0;
    // One stretch of an output group. Both starts and the source stride are already multiplied by
    // the element strides, so the loop below can simply add them up.
    struct Piece {
      int size, srcStart, srcStride, dstStart;
      bool interior;
    };
    // Pieces of each inner group.
    std::vector<std::vector<Piece>> pieces;
    for (int k = g.outer; k < G; ++k) {
      const int n = g.b[k], b = g.offset[k], a = after[k];
      // The interior piece must stay at index 0, because the combination loop recognises the
      // interior by choice[k] being 0.
      std::vector<Piece> list{{n, 0, sIn[k], b * sOut[k], true}};
      // Leading border with b = 2 and input elements 0, 1, 2 and so on: mode 1 starts at 2 and
      // reads 2, 1; mode 2 starts at 1 and reads 1, 0; mode 3 stays on 0 through its zero stride.
      if (b > 0) {
        if (mode == 3)
          list.push_back({b, 0, 0, 0, false});
        else
          list.push_back({b, (b - (1 - m1)) * sIn[k], -sIn[k], 0, false});
      }
      // Trailing border with n = 5 and a = 2: mode 1 starts at 3 and reads 3, 2; mode 2 starts at
      // 4 and reads 4, 3; mode 3 stays on 4.
      if (a > 0) {
        if (mode == 3)
          list.push_back({a, (n - 1) * sIn[k], 0, (b + n) * sOut[k], false});
        else
          list.push_back({a, (n - 1 - m1) * sIn[k], -sIn[k], (b + n) * sOut[k], false});
      }
      pieces.push_back(list);
    }
    const int inner = G - g.outer;
    std::vector<int> outerExtents(g.a.begin(), g.a.begin() + g.outer);
    int64_t outerCount = 1;
    for (int e : outerExtents) outerCount *= e;
    int64_t combos = 1;
    for (const auto& l : pieces) combos *= int64_t(l.size());
    // Caps the slices at 2^24 before any is made, since the outer count grows with the extents of
    // the leading groups.
    if (outerCount * combos > (int64_t(1) << 24)) return false;
    std::vector<int> pos(g.outer, 0);
    for (int64_t o = 0; o < outerCount; ++o) {
      int64_t rest = o;
      // Splits the running number o into one position per outer group, with the last group
      // changing fastest.
      for (int k = g.outer - 1; k >= 0; --k) {
        pos[k] = int(rest % outerExtents[k]);
        rest /= outerExtents[k];
      }
      int64_t srcBase = 0, dstBase = 0;
      bool outerInterior = true;
      for (int k = 0; k < g.outer; ++k) {
        const int n = g.b[k];
        int q = pos[k] - g.offset[k];
        if (q < 0 || q >= n) outerInterior = false;
        // Brings a border position back to the input element it shows. For q = -1 mode 1 gives 1
        // and mode 2 gives 0; for q = n they give n - 2 and n - 1. Mode 3 clamps to the nearest
        // edge. These are the same sources as the inner pieces use.
        if (q < 0) q = mode == 1 ? -q : (mode == 2 ? -q - 1 : 0);
        else if (q >= n) q = mode == 1 ? 2 * n - 2 - q : (mode == 2 ? 2 * n - 1 - q : n - 1);
        dstBase += int64_t(pos[k]) * sOut[k];
        srcBase += int64_t(q) * sIn[k];
      }
      std::vector<int> choice(inner, 0);
      for (int64_t c = 0; c < combos; ++c) {
        int64_t r = c;
        bool allInterior = true;
        for (int k = inner - 1; k >= 0; --k) {
          choice[k] = int(r % int64_t(pieces[k].size()));
          r /= int64_t(pieces[k].size());
          if (choice[k] != 0) allInterior = false;
        }
        // setBoxView already made this copy. When an outer position lies in the border, the
        // all-interior combination is still needed, so both conditions have to hold.
        if (allInterior && outerInterior) continue;
        RasterSlice s;
        s.origin = source;
        s.src.offset = int(srcBase);
        s.dst.offset = int(dstBase);
        for (int k = 0; k < inner; ++k) {
          const Piece& pc = pieces[k][choice[k]];
          // Groups are aligned to the last slice dimension: with two inner groups they take slots
          // 1 and 2, and slot 0 keeps its default.
          const int slot = 3 - inner + k;
          s.size[slot] = pc.size;
          s.src.offset += pc.srcStart;
          s.src.stride[slot] = pc.srcStride;
          s.dst.offset += pc.dstStart;
          s.dst.stride[slot] = sOut[g.outer + k];
        }
        // A constant border reads the first element of the pad value again and again, so the
        // mirror addresses computed above are replaced by offset 0 and zero strides.
        if (source != in) {
          s.src.offset = 0;
          s.src.stride[0] = s.src.stride[1] = s.src.stride[2] = 0;
        }
        d->regions.push_back(s);
      }
    }
    return checkedView(op, out);
  }
};

// ---------------------------------------------------------------- depth-space, space-batch

class DepthSpaceRule : public GeometryRule {
 public:
  // Makes one slice for each batch and each position (bi, bj) in the block. sv always addresses
  // the spatial tensor and dv the deep one, and the op type only decides which of them is the
  // source, so both directions share the arithmetic.
  bool lower(const ModelOp* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
             GeometryContext&, LoweredOpList&) const override {
    if (inputs.empty() || outputs.empty()) return false;
    Tensor* in = inputs[0];
    Tensor* out = outputs[0];
    const DepthSpaceParams* p = op->paramsAsDepthSpaceParams();
    const int bs = p != nullptr ? p->blockSize() : 0;
    const int mode = p != nullptr ? p->mode() : 0;
    makeVirtual(out);
    if (bs < 1 || in->dimensionCount != 4 || out->dimensionCount != 4) return false;
    const bool toDepth = op->type() == OpType_SpaceToDepth;
    const Tensor* depth = toDepth ? out : in;
    const Tensor* space = toDepth ? in : out;
    auto hwc = [](const Tensor* t, int* h, int* w, int* c) {
      const bool nhwc = t->dimensionOrder() == 0;
      *h = t->dims[nhwc ? 1 : 2].extent;
      *w = t->dims[nhwc ? 2 : 3].extent;
      *c = t->dims[nhwc ? 3 : 1].extent;
    };
    int Hd, Wd, Cd, Hs, Ws, Cs;
    hwc(depth, &Hd, &Wd, &Cd);
    hwc(space, &Hs, &Ws, &Cs);
    const int n = depth->dims[0].extent;
    // k is the channel step inside one slice and u the step between block positions in the deep
    // tensor. With block size 2, 3 spatial channels, position (1, 0) and channel 2, mode 0 gives
    // deep channel 2 * 3 + 2 = 8 and mode 1 gives 2 * 4 + 2 = 10.
    const int k = mode == 1 ? bs * bs : 1;
    const int u = mode != 0 ? 1 : Cs;
    // The output's format picks the stride formulas for both views, so input and output have to
    // share one layout.
    const bool nhwc = getTensorDescription(out)->format == DataFormat_NHWC;
    TensorDescription* d = getTensorDescription(out);
    d->regions.resize(size_t(bs) * bs * std::max(n, 0));
    for (int b = 0; b < n; ++b)
      for (int bi = 0; bi < bs; ++bi)
        for (int bj = 0; bj < bs; ++bj) {
          StridedView sv, dv;
          if (nhwc) {
            sv.stride[0] = bs * Ws * Cs, sv.stride[1] = bs * Cs, sv.stride[2] = 1;
            sv.offset = b * Hs * Ws * Cs + bi * Ws * Cs + bj * Cs;
            dv.stride[0] = Wd * Cd, dv.stride[1] = Cd, dv.stride[2] = k;
            dv.offset = b * Hd * Wd * Cd + (bi * bs + bj) * u;
          } else {
            // Channel-first strides. The slots still mean row, column and channel as in the other
            // branch, so the sizes set below fit both.
            sv.stride[0] = bs * Ws, sv.stride[1] = bs, sv.stride[2] = Hs * Ws;
            sv.offset = b * Hs * Ws * Cs + bi * Ws + bj;
            dv.stride[0] = Wd, dv.stride[1] = 1, dv.stride[2] = Hd * Wd * k;
            dv.offset = b * Hd * Wd * Cd + (bi * bs + bj) * u * Hd * Wd;
          }
          RasterSlice& s = d->regions[(size_t(b) * bs + bi) * bs + bj];
          s.origin = in;
          s.size[0] = Hd, s.size[1] = Wd, s.size[2] = Cs;
          s.src = toDepth ? sv : dv;
          s.dst = toDepth ? dv : sv;
        }
    return checkedView(op, out);
  }
};

class SpaceToBatchRule : public GeometryRule {
 public:
  // Each batch entry i * ns + b holds the pixels of space batch b that lie at one position (ky,
  // kx) of the block. The loop finds which of its rows and columns fall inside the spatial tensor
  // and copies just those. Batch-to-space uses the same views with source and destination
  // exchanged.
  bool lower(const ModelOp* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
             GeometryContext&, LoweredOpList&) const override {
    if (inputs.empty() || outputs.empty()) return false;
    Tensor* in = inputs[0];
    Tensor* out = outputs[0];
    makeVirtual(out);
    std::vector<int> block, pads;
    if (!readSpaceBatchValues(op, inputs, &block, &pads)) return false;
    // The views hold two spatial dimensions of a 4-d tensor.
    if (block.size() > 2 || in->dimensionCount != 4 || out->dimensionCount != 4) return false;
    const bool toBatch = op->type() == OpType_SpaceToBatchND;
    const Tensor* space = toBatch ? in : out;
    const Tensor* batch = toBatch ? out : in;
    // The pads are before and after pairs, so the left pad is at index 2. With a single block
    // dimension the width is treated as block 1 without padding.
    const int bh = block[0], pt = pads[0];
    const int bw = block.size() >= 2 ? block[1] : 1, pl = block.size() >= 2 ? pads[2] : 0;
    auto read = [](const Tensor* t, int* n, int* h, int* w, int* c) {
      const bool nhwc = t->dimensionOrder() == 0;
      *n = t->dims[0].extent;
      *h = t->dims[nhwc ? 1 : 2].extent;
      *w = t->dims[nhwc ? 2 : 3].extent;
      *c = t->dims[nhwc ? 3 : 1].extent;
    };
    int ns, hs, ws, cs, nb, hb, wb, c;
    read(space, &ns, &hs, &ws, &cs);
    read(batch, &nb, &hb, &wb, &c);
    if (ns < 1 || cs != c) return makeEmptyOrFail(out, ns, nb);
    const bool nhwc = getTensorDescription(out)->format == DataFormat_NHWC;
    const int sRow = nhwc ? ws * c : ws, sCol = nhwc ? c : 1, sCh = nhwc ? 1 : hs * ws;
    const int bRow = nhwc ? wb * c : wb, bCol = nhwc ? c : 1, bCh = nhwc ? 1 : hb * wb;
    // The number of block positions, taken from the batch extents and not from the block values.
    const int P = nb / ns;
    TensorDescription* d = getTensorDescription(out);
    // Channel-last tensors cannot merge batch and channel into one stepped
    // axis: they get one slice per space batch.
    const int perBatch = nhwc ? ns : 1;
    for (int i = 0; i < P; ++i) {
      const int ky = i / bw, kx = i - ky * bw;
      // Both bounds are divisions rounded up that keep r * bh + ky - pt inside 0 to hs - 1. With
      // pt 1, bh 2, hs 4 and ky 0, r runs over 1 and 2, which are space rows 1 and 3. With ky 1, r
      // runs over 0 and 1, which are space rows 0 and 2. Columns work the same way.
      const int r0 = std::max(0, (pt + bh - 1 - ky) / bh), r1 = std::min(hb, (pt + bh - 1 + hs - ky) / bh);
      const int c0 = std::max(0, (pl + bw - 1 - kx) / bw), c1 = std::min(wb, (pl + bw - 1 + ws - kx) / bw);
      // This block position meets only padding, so no slice covers its batch entry.
      if (r1 <= r0 || c1 <= c0) continue;
      // The spatial row and column that belong to batch row r0 and column c0; from there the view
      // steps by whole blocks.
      const int sr = r0 * bh + ky - pt, sc = c0 * bw + kx - pl;
      for (int b = 0; b < perBatch; ++b) {
        StridedView sv, bv;
        sv.offset = sr * sRow + sc * sCol + b * hs * ws * c;
        sv.stride[0] = sCh, sv.stride[1] = bh * sRow, sv.stride[2] = bw * sCol;
        bv.offset = i * (hb * wb * c * ns) + r0 * bRow + c0 * bCol + b * hb * wb * c;
        bv.stride[0] = bCh, bv.stride[1] = bRow, bv.stride[2] = bCol;
        RasterSlice s;
        // With channels first, the planes of all space batches lie one fixed step apart in both
        // tensors, so ns * c planes fit one axis: 2 batches of 3 channels make 6. The order of the
        // slots is channel, row, column.
        s.size[0] = nhwc ? c : ns * c;
        s.size[1] = r1 - r0;
        s.size[2] = c1 - c0;
        s.origin = in;
        s.src = toBatch ? sv : bv;
        s.dst = toBatch ? bv : sv;
        d->regions.push_back(s);
      }
    }
    return checkedView(op, out);
  }

 private:
  // An empty batch on either side is a valid result without slices. Channel counts that differ
  // while both batches have elements fail the lowering.
  static bool makeEmptyOrFail(Tensor*, int ns, int nb) { return ns == 0 || nb == 0; }
};

// ---------------------------------------------------------------- fills

class FillRule : public GeometryRule {
 public:
  bool lower(const ModelOp* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
             GeometryContext&, LoweredOpList&) const override {
    if (inputs.size() < 2 || outputs.empty()) return false;
    Tensor* out = outputs[0];
    TensorDescription* d = getTensorDescription(out);
    d->regions.clear();
    if (out->dimensionCount == 0) return true;
    const int64_t N = logicalCount(out);
    d->memoryKind = MEMORY_VIRTUAL;
    if (N == 0) return true;
    RasterSlice s;
    // A single run over the whole output. The source stride of 0 makes each element read the first
    // element of input 1, and the other slice fields keep their defaults.
    s.size[2] = int(N);
    s.src.stride[2] = 0;
    s.origin = inputs[1];
    d->regions.push_back(s);
    return checkedView(op, out);
  }
};

// Leaves the output as a view without slices. Its contents then depend on how the Raster step
// treats elements that no slice covers.
class ZerosLikeRule : public GeometryRule {
 public:
  bool lower(const ModelOp*, const std::vector<Tensor*>&, const std::vector<Tensor*>& outputs, GeometryContext&,
             LoweredOpList&) const override {
    if (outputs.empty()) return false;
    makeVirtual(outputs[0]);
    return true;
  }
};

// Writes ones along diagonal k of each matrix through a single slice that reads one constant over
// and over. Elements off the diagonal get no slice.
class EyeLikeRule : public GeometryRule {
 public:
  bool lower(const ModelOp* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
             GeometryContext& ctx, LoweredOpList&) const override {
    if (outputs.empty()) return false;
    Tensor* out = outputs[0];
    int k = 0;
    if (inputs.size() == 2) {
      const Tensor* t = inputs[1];
      if (t->host == nullptr || t->type.bits != 32 || logicalCount(t) < 1) return false;
      std::memcpy(&k, t->host, 4);
    }
    const int rank = out->dimensionCount;
    if (rank != 2 && rank != 3) return false;
    const int d = out->dims[rank - 2].extent, e = out->dims[rank - 1].extent;
    const int f = rank == 3 ? out->dims[0].extent : 1;
    makeVirtual(out);
    // The diagonal misses the matrix when k is -d or less, or e or more. That is a valid result
    // with no ones in it.
    if (!(-d < k && k < e) || f < 1) return true;
    std::shared_ptr<Tensor> one = ctx.makeConstTensor(op, {}, out->type, DIMENSION_NHWC);
    if (one == nullptr) return false;
    if (out->type.code == 2 && out->type.bits == 32 && out->type.lanes == 1) {
      const float v = 1.0f;
      std::memcpy(one->host, &v, 4);
    } else if (out->type.bytes() >= 4) {
      const int32_t v = 1;
      std::memcpy(one->host, &v, 4);
    } else {
      // Types narrower than four bytes are refused, because the constant one is written as a
      // 4-byte value.
      return false;
    }
    RasterSlice s;
    // The slice holds a plain pointer and the local shared pointer ends with this method, so the
    // constant has to be kept alive elsewhere for as long as the view is used.
    s.origin = one.get();
    s.src.stride[0] = 0, s.src.stride[1] = 0, s.src.stride[2] = 1;
    s.size[0] = f;
    // Length and start of the diagonal. For a 3 x 4 matrix, k = 1 gives min(3, 3) = 3 ones from
    // offset 1, at 1, 6 and 11. k = -1 gives min(2, 4) = 2 ones from offset 4, at 4 and 9. The
    // step of e + 1 moves one row down and one column right.
    s.size[1] = k < 0 ? std::min(k + d, e) : std::min(d, e - k);
    s.size[2] = 1;
    s.dst.offset = k < 0 ? -k * e : k;
    s.dst.stride[0] = d * e, s.dst.stride[1] = e + 1, s.dst.stride[2] = 1;
    getTensorDescription(out)->regions.push_back(s);
    return checkedView(op, out);
  }
};

// ---------------------------------------------------------------- slicing

class SliceRule : public GeometryRule {
 public:
  // Hands out consecutive ranges of the axis in output order, with start as the running position.
  // Input {2, 6, 4} on axis 1 with output widths 2 and 4 gives the second output source offset 8
  // with strides {24, 4, 1}, and destination strides {16, 4, 1}.
  bool lower(const ModelOp* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
             GeometryContext&, LoweredOpList&) const override {
    if (inputs.empty()) return false;
    Tensor* in = inputs[0];
    const bool unpack = op->type() == OpType_Unpack;
    int a = 0;
    if (unpack) {
      if (const AxisParams* p = op->paramsAsAxisParams()) a = p->axis();
    } else if (const SliceParams* p = op->paramsAsSliceParams()) {
      a = p->axis();
    }
    if (!axisOf(a, in->dimensionCount, &a)) return false;
    int64_t outer = 1, inner = 1;
    for (int i = 0; i < a; ++i) outer *= in->dims[i].extent;
    for (int i = a + 1; i < in->dimensionCount; ++i) inner *= in->dims[i].extent;
    const int E = in->dims[a].extent;
    const bool empty = logicalCount(in) == 0;
    int start = 0;
    for (Tensor* out : outputs) {
      makeVirtual(out);
      // With an empty input each output still becomes a view, only without slices.
      if (empty) continue;
      int h = 1;
      // Unpack removes the axis from its outputs, so the width is 1 there and can't be read from
      // their extents.
      if (!unpack) {
        if (a >= out->dimensionCount) return false;
        h = out->dims[a].extent;
      }
      RasterSlice s;
      s.src.offset = int(inner * start);
      s.src.stride[0] = int(inner * E), s.src.stride[1] = int(inner), s.src.stride[2] = 1;
      s.dst.offset = 0;
      s.dst.stride[0] = int(inner * h), s.dst.stride[1] = int(inner), s.dst.stride[2] = 1;
      s.size[0] = int(outer), s.size[1] = h, s.size[2] = int(inner);
      s.origin = in;
      getTensorDescription(out)->regions.push_back(s);
      start += h;
      // Each output carries its own slices and is checked as soon as it is built. After a failure
      // the earlier outputs keep theirs.
      if (!checkedView(op, out)) return false;
    }
    return true;
  }
};

// Takes the start from input 1 and the size from the output's extents. The last three output axes
// longer than 1 form the box, and each position of the longer axes in front gets a slice of its
// own.
class SliceTfRule : public GeometryRule {
 public:
  bool lower(const ModelOp* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
             GeometryContext&, LoweredOpList&) const override {
    if (inputs.size() < 2 || outputs.empty()) return false;
    Tensor* in = inputs[0];
    Tensor* out = outputs[0];
    const int n = in->dimensionCount;
    if (out->dimensionCount != n) return false;
    const Tensor* beginT = inputs[1];
    const int32_t* begin = beginT->data<int32_t>();
    if (begin == nullptr || beginT->type.bits != 32 || beginT->elementCount() < n) return false;
    const std::vector<int> S = dense(extentsOf(in));
    int64_t base = 0;
    for (int i = 0; i < n; ++i) {
      int b = begin[i];
      // A negative start counts from the end: -2 on an extent of 5 becomes 3.
      if (b < 0) b += in->dims[i].extent;
      base += int64_t(S[i]) * b;
    }
    makeVirtual(out);
    if (logicalCount(out) == 0) return true;
    // Axes of extent 1 need no stepping, since their start is already part of base. Output {1, 4,
    // 1, 6, 5, 7} keeps four axes and needs 4 slices of {6, 5, 7}, where counting the ones would
    // need no fewer and could need more.
    std::vector<int> kept;
    for (int i = 0; i < n; ++i)
      if (out->dims[i].extent != 1) kept.push_back(i);
    RasterSlice box;
    box.origin = in;
    const int K = int(kept.size());
    for (int slot = 0; slot < 3; ++slot) {
      const int idx = K - 3 + slot;
      if (idx < 0) {
        box.src.stride[slot] = 0;
        continue;
      }
      box.size[slot] = out->dims[kept[idx]].extent;
      box.src.stride[slot] = S[kept[idx]];
    }
    box.dst.stride[0] = box.size[1] * box.size[2], box.dst.stride[1] = box.size[2], box.dst.stride[2] = 1;
    const int enumerated = std::max(0, K - 3);
    int64_t count = 1;
    for (int j = 0; j < enumerated; ++j) count *= out->dims[kept[j]].extent;
    const int64_t boxElements = int64_t(box.size[0]) * box.size[1] * box.size[2];
    TensorDescription* d = getTensorDescription(out);
    // Each slice starts as a copy of the box, so origin, sizes and strides must be final before
    // this line. The loop changes only the offsets.
    d->regions.resize(size_t(count), box);
    for (int64_t i = 0; i < count; ++i) {
      RasterSlice& s = d->regions[size_t(i)];
      int64_t rest = i, off = base;
      for (int j = enumerated - 1; j >= 0; --j) {
        const int e = out->dims[kept[j]].extent;
        off += (rest % e) * S[kept[j]];
        rest /= e;
      }
      s.src.offset = int(off);
      // The output is packed and the slices follow its order, so slice i starts right after the i
      // boxes before it: with a box of {6, 5, 7}, slice 2 starts at 420.
      s.dst.offset = int(i * boxElements);
    }
    return checkedView(op, out);
  }
};

// Works from the begin, stride and count that computeStridedSliceAxes gives for each axis, where
// entry k applies to input axis k. Trailing axes form the box, and each combination of the leading
// ones gets its own slice.
class StridedSliceRule : public GeometryRule {
 public:
  bool lower(const ModelOp* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
             GeometryContext&, LoweredOpList&) const override {
    if (inputs.empty() || outputs.empty()) return false;
    Tensor* in = inputs[0];
    Tensor* out = outputs[0];
    makeVirtual(out);
    StridedSliceAxes axes;
    if (!computeStridedSliceAxes(op, inputs, &axes)) return false;
    const int A = int(axes.count.size());
    for (int c : axes.count)
      if (c == 0) return true;
    const std::vector<int> S = dense(extentsOf(in));
    // The box: the last three axes, or the axes from the last reversed one
    // on when they are fewer.
    int first = std::max(0, A - 3);
    // With 5 axes and the last reversed one at 3, the box holds axes 3 and 4, and axes 0 to 2 are
    // enumerated. A reversed axis further than three from the end leaves the usual box of three
    // and is stepped through by the offsets instead.
    if (axes.lastNegative >= 0 && A - axes.lastNegative <= 3) first = axes.lastNegative;
    const int boxAxes = A - first;
    RasterSlice box;
    box.origin = in;
    int64_t base = 0;
    // Adds the begin of all axes, those in the box included, so the box strides start from the
    // first selected element. A reversed axis then walks down from its begin through a negative
    // stride.
    for (int k = 0; k < A; ++k) base += int64_t(axes.begin[k]) * S[k];
    for (int j = 0; j < boxAxes; ++j) {
      const int k = first + j, slot = 3 - boxAxes + j;
      box.size[slot] = axes.count[k];
      box.src.stride[slot] = S[k] * axes.stride[k];
    }
    box.dst.stride[0] = box.size[1] * box.size[2], box.dst.stride[1] = box.size[2], box.dst.stride[2] = 1;
    const int64_t boxElements = int64_t(box.size[0]) * box.size[1] * box.size[2];
    int64_t count = 1;
    for (int k = 0; k < first; ++k) count *= axes.count[k];
    TensorDescription* d = getTensorDescription(out);
    d->regions.resize(size_t(count), box);
    for (int64_t c = 0; c < count; ++c) {
      int64_t rest = c, off = base;
      for (int k = first - 1; k >= 0; --k) {
        // Off moves by the slice stride times the input's element stride: position 2 on an axis
        // with stride 3 and element stride 20 adds 120.
        off += (rest % axes.count[k]) * int64_t(axes.stride[k]) * S[k];
        rest /= axes.count[k];
      }
      RasterSlice& s = d->regions[size_t(c)];
      s.src.offset = int(off);
      s.dst.offset = int(c * boxElements);
    }
    return checkedView(op, out);
  }
};

}  // namespace

// Bounds are all this checks: slices that overlap, or that leave part of the output uncovered,
// still pass. A tensor without slices passes too.
bool slicesInBounds(const Tensor* t) {
  const int64_t count = logicalCount(t);
  for (const RasterSlice& s : getTensorDescription(t)->regions) {
    // An empty slice copies nothing, so it may lack an origin or carry any offset without failing
    // the view.
    if (s.size[0] <= 0 || s.size[1] <= 0 || s.size[2] <= 0) continue;
    if (s.origin == nullptr) return false;
    if (!viewInBounds(s.src, s.size, logicalCount(s.origin)) || !viewInBounds(s.dst, s.size, count)) return false;
  }
  return true;
}

// Describes copying a box shaped like B out of A, starting at offsets: the source views use A's
// strides and the destination views B's. The holder's earlier slices are replaced. The origin is
// passed separately, so a caller can swap the views and read from the other tensor, as padding
// does.
void setBoxView(TensorDescription* holder, const Tensor* A, const Tensor* B, Tensor* origin,
                const std::vector<int>& offsets) {
  const BoxGroups g = groupBox(A, B, offsets);
  const int G = int(g.a.size());
  int64_t count = 1;
  // One slice per position of the outer groups. A {4, 6, 4, 6} and B {2, 3, 2, 3} form four
  // groups, so there are 2 slices of {3, 2, 3}; with zero offsets the second reads from 144 and
  // writes at 18.
  for (int k = 0; k < g.outer; ++k) count *= g.b[k];
  holder->regions.assign(size_t(std::max<int64_t>(count, 0)), RasterSlice());
  std::vector<int> idx(g.outer);
  for (int64_t s = 0; s < count; ++s) {
    int64_t rest = s;
    for (int k = g.outer - 1; k >= 0; --k) {
      idx[k] = int(rest % g.b[k]);
      rest /= g.b[k];
    }
    RasterSlice& r = holder->regions[size_t(s)];
    int64_t src = 0, dst = 0;
    for (int k = 0; k < g.outer; ++k) {
      src += int64_t(g.aStride[k]) * (idx[k] + g.offset[k]);
      dst += int64_t(g.bStride[k]) * idx[k];
    }
    for (int k = g.outer; k < G; ++k) {
      src += int64_t(g.aStride[k]) * g.offset[k];
      // Fills the slots from the last one back, so two groups use slots 1 and 2 and the unused
      // leading slots keep their defaults.
      const int slot = 3 - (G - g.outer) + (k - g.outer);
      r.size[slot] = g.b[k];
      r.src.stride[slot] = g.aStride[k];
      r.dst.stride[slot] = g.bStride[k];
    }
    r.src.offset = int(src);
    r.dst.offset = int(dst);
    r.origin = origin;
  }
  holder->memoryKind = MEMORY_VIRTUAL;
}

void registerDepthSpaceRule() {
  // One rule object serves both directions; its lower method tells them apart by the op type.
  registerGeometryRule(std::make_shared<DepthSpaceRule>(), {OpType_DepthToSpace, OpType_SpaceToDepth}, 0);
}

void registerConvertTensorRule() {
  registerGeometryRule(std::make_shared<ConvertTensorRule>(), {OpType_ConvertTensor}, 0);
}

void registerCropPaddingRules() {
  registerGeometryRule(std::make_shared<CropRule>(), {OpType_Crop}, 0);
  registerGeometryRule(std::make_shared<PaddingRule>(), {OpType_Padding}, 0);
}

void registerStridedSliceRule() {
  registerGeometryRule(std::make_shared<StridedSliceRule>(), {OpType_StridedSlice}, 0);
}

void registerFillRules() {
  registerGeometryRule(std::make_shared<FillRule>(), {OpType_Fill}, 0);
  registerGeometryRule(std::make_shared<ZerosLikeRule>(), {OpType_ZerosLike, OpType_ZeroGrad}, 0);
  registerGeometryRule(std::make_shared<EyeLikeRule>(), {OpType_EyeLike}, 0);
}

void registerSpaceToBatchRule() {
  registerGeometryRule(std::make_shared<SpaceToBatchRule>(), {OpType_SpaceToBatchND, OpType_BatchToSpaceND}, 0);
}

void registerSliceRules() {
  registerGeometryRule(std::make_shared<SliceRule>(), {OpType_Slice, OpType_Unpack}, 0);
  registerGeometryRule(std::make_shared<SliceTfRule>(), {OpType_SliceTf}, 0);
}

void registerConcatRule() {
  // The three ops keep their axis in different parameter tables, so lower picks the table by op
  // type.
  registerGeometryRule(std::make_shared<ConcatRule>(), {OpType_QuantizedConcat, OpType_Concat, OpType_Pack}, 0);
}

}  // namespace hnq
