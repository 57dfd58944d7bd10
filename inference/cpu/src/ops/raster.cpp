/*
 * Builds an output tensor by copying strided boxes of elements out of other tensors. A resize
 * checks the slices against the tensors they touch and settles on one of three roads: moving whole
 * packed units, converting the layout of the entire tensor at once, or a list of element copies
 * that goes through channel-first staging tensors where a packed layout stands in the way. An
 * execution replays that choice on the thread pool, so it depends on the lists, mode flags and
 * host pointers left by the last resize.
 */
#include "hnq_cpu/ops/raster.h"

#include <android/log.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "hnq_core/utils.h"
#include "hnq_cpu/cpu_backend.h"
#include "hnq_cpu/ops/registrations.h"
#include "hnq_cpu/ops/while_loop.h"
#include "hnq_cpu/tensor_converter.h"
#include "hnq_cpu/thread_pool.h"

namespace hnq {

namespace {

template <size_t Unit>
void stridedCopy(uint8_t* dst, const uint8_t* src, int32_t count, int32_t srcStride, int32_t dstStride) {
  for (int32_t i = 0; i < count; ++i) {
    // Strides count units and may be negative, so Unit is cast to ptrdiff_t: left as size_t it
    // would turn a negative offset into a huge unsigned one. With Unit 4 and srcStride 3, element
    // 2 is read at byte 24.
    std::memcpy(dst + ptrdiff_t(i) * dstStride * ptrdiff_t(Unit), src + ptrdiff_t(i) * srcStride * ptrdiff_t(Unit), Unit);
  }
}

}  // namespace

void stridedCopy8(uint8_t* d, const uint8_t* s, int32_t n, int32_t ss, int32_t ds) { stridedCopy<1>(d, s, n, ss, ds); }
void stridedCopy16(uint8_t* d, const uint8_t* s, int32_t n, int32_t ss, int32_t ds) { stridedCopy<2>(d, s, n, ss, ds); }
void stridedCopy32(uint8_t* d, const uint8_t* s, int32_t n, int32_t ss, int32_t ds) { stridedCopy<4>(d, s, n, ss, ds); }
void stridedCopy64(uint8_t* d, const uint8_t* s, int32_t n, int32_t ss, int32_t ds) { stridedCopy<8>(d, s, n, ss, ds); }
void stridedCopy128(uint8_t* d, const uint8_t* s, int32_t n, int32_t ss, int32_t ds) { stridedCopy<16>(d, s, n, ss, ds); }

// Tries the cheapest shape first and falls back step by step: dense planes, a word transposition,
// dense rows, then unitCopy. The caller has already added the slice offsets to src and dst;
// strides and sizes count elements of E bytes.
void copyRegion(const RasterSlice& r, int E, const uint8_t* src, uint8_t* dst, UnitCopy unitCopy) {
  const int32_t* ss = r.src.stride;
  const int32_t* ds = r.dst.stride;
  const int32_t* size = r.size;
  if (ss[1] == size[2] && ds[1] == size[2] && ss[2] == 1 && ds[2] == 1) {
    const size_t bytes = size_t(size[1]) * size[2] * E;
    for (int z = 0; z < size[0]; ++z) {
      std::memcpy(dst + ptrdiff_t(z) * E * ds[0], src + ptrdiff_t(z) * E * ss[0], bytes);
    }
    return;
  }
  if (E == 4) {
    int e = -1, d = -1, eCount = 0, dCount = 0;
    for (int i = 0; i < 3; ++i) {
      // Axes of size 1 are passed over because their stride is never applied and could give a
      // false match.
      if (size[i] != 1 && ss[i] == 1) {
        e = i;
        ++eCount;
      }
      if (size[i] != 1 && ds[i] == 1) {
        d = i;
        ++dCount;
      }
    }
    if (eCount == 1 && dCount == 1 && e != d && size[e] >= 4 && size[d] >= 4) {
      // The axis indices add up to 3, so this is the one left over, walked as an outer loop. Size
      // {2, 8, 16} with source strides {128, 16, 1} and destination strides {128, 1, 8} gives e =
      // 2, d = 1, k = 0 and dims {8, 16, 16, 8}.
      const int k = 3 - e - d;
      const int32_t dims[4] = {size[d], size[e], ss[d], ds[e]};
      for (int i = 0; i < size[k]; ++i) {
        transposeWords(dst + ptrdiff_t(4) * i * ds[k], src + ptrdiff_t(4) * i * ss[k], dims);
      }
      return;
    }
  }
  if (ss[2] == 1 && ds[2] == 1) {
    for (int z = 0; z < size[0]; ++z)
      for (int y = 0; y < size[1]; ++y) {
        std::memcpy(dst + ptrdiff_t(E) * (z * ds[0] + y * ds[1]), src + ptrdiff_t(E) * (z * ss[0] + y * ss[1]),
                    size_t(size[2]) * E);
      }
    return;
  }
  for (int z = 0; z < size[0]; ++z)
    for (int y = 0; y < size[1]; ++y) {
      unitCopy(dst + ptrdiff_t(E) * (z * ds[0] + y * ds[1]), src + ptrdiff_t(E) * (z * ss[0] + y * ss[1]), size[2],
               ss[2], ds[2]);
    }
}

// Channel and area can keep the caller's values, for ranks below 2 and where the general branch
// finds no extent above 1, so callers must set them to 1 first.
void splitBatchChannelArea(const Tensor* t, int32_t* batch, int32_t* channel, int32_t* area) {
  const int n = t->dimensionCount;
  const bool nhwc = getTensorDescription(t)->format == DataFormat_NHWC;
  *batch = n > 0 ? t->dims[0].extent : 1;
  if (n == 4) {
    if (nhwc) {
      *channel = t->dims[3].extent;
      *area = t->dims[1].extent * t->dims[2].extent;
    } else {
      *channel = t->dims[1].extent;
      *area = t->dims[2].extent * t->dims[3].extent;
    }
  } else if (n == 3) {
    *channel = t->dims[nhwc ? 2 : 1].extent;
    *area = t->dims[nhwc ? 1 : 2].extent;
  } else if (n >= 2) {
    // In ranks 2 and above 4 the first extent above 1 after the batch is taken as the channel and
    // the rest fold into the area. Channel-first {2, 1, 3, 4, 5} gives channel 3 and area 20; NHWC
    // scans from the last axis instead.
    bool haveChannel = false;
    for (int k = 1; k < n; ++k) {
      const int i = nhwc ? n - k : k;
      const int e = t->dims[i].extent;
      if (e <= 1) continue;
      if (!haveChannel) {
        *channel = e;
        haveChannel = true;
      } else {
        *area *= e;
      }
    }
  }
}

namespace {

int64_t logicalCount(const Tensor* t) {
  int64_t n = 1;
  for (int i = 0; i < t->dimensionCount; ++i) n = std::min<int64_t>(n * t->dims[i].extent, int64_t(1) << 40);
  return n;
}

// Whether every element a view reaches lies inside [0, count).
bool viewInside(const StridedView& v, const int32_t* size, int64_t count) {
  // lo and hi are the lowest and highest index reached; each axis moves one of them, according to
  // the sign of its stride. Offset 5, strides {-2, 3, 1} and sizes {2, 2, 4} give lo = 3 and hi =
  // 11, so count must be at least 12.
  int64_t lo = v.offset, hi = v.offset;
  for (int i = 0; i < 3; ++i) {
    if (size[i] < 1) return true;  // an empty box reads nothing
    const int64_t span = int64_t(v.stride[i]) * (size[i] - 1);
    (span < 0 ? lo : hi) += span;
  }
  return lo >= 0 && hi < count;
}

class CPURaster : public Execution {
 public:
  explicit CPURaster(CPUBackend* backend) : Execution(backend), cpu_(backend) {}
  ~CPURaster() override = default;

  // The packed road and the whole-tensor conversion return early, so staging memory is taken only
  // when neither fits. The slice checks come before all roads because no later step looks at
  // bounds again.
  ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    Tensor* input = inputs[0];
    Tensor* O = outputs[0];
    std::vector<RasterSlice>& S = getTensorDescription(input)->regions;
    const int pack = cpu_->coreTable()->channelPack;
    // Slices come from model files as well as from lowering: one that
    // reaches outside its origin or its holder is refused here, before any
    // copy could read or write out of bounds.
    const int64_t outCount = logicalCount(O);
    for (const RasterSlice& s : S) {
      if (s.origin == nullptr) continue;
      // A set flag marks a source view that addresses packed storage, as the merge further down
      // leaves it, so it is measured against the storage size instead of the shape's element
      // count.
      const int64_t srcCount = s.flag != 0 ? cpu_->tensorSize(s.origin) : logicalCount(s.origin);
      if (!viewInside(s.src, s.size, srcCount) || !viewInside(s.dst, s.size, outCount)) {
        __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "Raster: a slice lies outside its tensors\n");
        return INVALID_VALUE;
      }
      // Every slice is copied in the output's element size: a source of
      // another size would be read past its end (or only in part).
      if (cpu_->elementBytes(s.origin) != cpu_->elementBytes(O)) {
        __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag,
                            "Raster: a slice's elements are %d bytes, the output's %d\n",
                            cpu_->elementBytes(s.origin), cpu_->elementBytes(O));
        return INVALID_VALUE;
      }
    }
    needZero_ = !slicesCoverTensor(input);
    zeroValue_ = 0;
    const TensorDescription* od = getTensorDescription(O);
    if (od->quant && od->quantDataType == 6) {
      // The record comes from the model: an int8 output's zero point must be
      // an int8 value (NaN or one out of range has no byte to fill with).
      const float zero = od->quant->zero;
      // Written as a negated range test so that NaN, for which both comparisons are false, is
      // refused too. The open bounds match the truncation below: 127.9 becomes 127 and -128.5
      // becomes -128.
      if (!(zero > -129.0f && zero < 128.0f)) {
        __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "Raster: zero point %g is not an int8 value\n",
                            double(zero));
        return INVALID_VALUE;
      }
      zeroValue_ = int32_t(zero);
    }
    tempInputs_.clear();
    copyList_.clear();
    packedList_.clear();
    tempOutput_.reset();
    outputBase_ = O->host;
    fastPacked_ = false;
    conversionMode_ = 0;

    if (od->format == DataFormat_NC4HW4) {
      fastPacked_ = true;
      // With no slices the packed road stays chosen with an empty list, and onExecute has nothing
      // to do but the fill.
      if (S.empty()) return NO_ERROR;
      for (const RasterSlice& s : S) {
        if (s.origin == nullptr || getTensorDescription(s.origin)->format != DataFormat_NC4HW4 ||
            s.flag != 0 || !regionFitsPackedLayout(s, O, pack)) {
          fastPacked_ = false;
          break;
        }
      }
      if (fastPacked_) {
        for (const RasterSlice& s : S) {
          if (s.origin == nullptr) continue;
          RasterSlice out;
          convertRegionToPackedLayout(s, out, O, pack);
          packedList_.push_back({s.origin->host, out});
        }
        return NO_ERROR;
      }
    }

    if (S.size() == 1 && S[0].origin != nullptr &&
        getTensorDescription(S[0].origin)->format != od->format && S[0].src.offset == 0 &&
        S[0].dst.offset == 0) {
      conversionMode_ = conversionOf(S[0], O);
      if (conversionMode_ != 0) return NO_ERROR;
    }

    if (od->format == DataFormat_NC4HW4) {
      // The copies below work on plain element strides, which a packed output does not have. They
      // assemble the result in this channel-first tensor, and onExecute packs it into O
      // afterwards.
      tempOutput_.reset(new Tensor(4, DIMENSION_NCHW));
      tempOutput_->dimensionCount = O->dimensionCount;
      copyShapeToFormat(O, tempOutput_.get(), DataFormat_NCHW);
      getTensorDescription(tempOutput_.get())->backend = cpu_;
      if (!acquireTensorMemory(cpu_, tempOutput_.get(), STORAGE_DYNAMIC)) return OUT_OF_MEMORY;
      outputBase_ = tempOutput_->host;
    }

    std::vector<Tensor*> release;
    for (RasterSlice& s : S) {
      Tensor* origin = s.origin;
      if (origin == nullptr || origin->host == nullptr) continue;
      const TensorDescription* sd = getTensorDescription(origin);
      if (s.flag != 0 || sd->format != DataFormat_NC4HW4) {
        copyList_.push_back({origin->host, s});
        continue;
      }
      const int C = origin->dimensionCount > 1 ? origin->dims[1].extent : 1;
      // With batch 1 and whole channel packs the storage has no padding, so the unpacking itself
      // can be written as slice U and merged into s, which saves a staging copy. For C = 8, pack =
      // 4, A = 6, channel 5 at position 2 lies at 24 + 1 + 2 x 4 = 33 in storage and at 24 + 6 + 2
      // = 32 in channel-first order.
      if (origin->dims[0].extent == 1 && C % pack == 0 && C > 0) {
        int A = 1;
        for (int i = 2; i < origin->dimensionCount; ++i) A *= origin->dims[i].extent;
        RasterSlice U;
        U.src.offset = 0;
        U.src.stride[0] = pack * A;
        U.src.stride[1] = 1;
        U.src.stride[2] = pack;
        U.dst.offset = 0;
        U.dst.stride[0] = pack * A;
        U.dst.stride[1] = A;
        U.dst.stride[2] = 1;
        U.size[0] = C / pack;
        U.size[1] = pack;
        U.size[2] = A;
        U.origin = origin;
        if (mergeRasterSlices(U, s)) {
          // s refers to the description's own list, so the merged view is still there at the next
          // resize. The flag keeps it from being merged a second time.
          s.flag = 1;
          copyList_.push_back({origin->host, s});
          continue;
        }
      }
      auto key = std::make_pair(static_cast<const Tensor*>(origin), 0);
      // The cache belongs to the backend, so slices and executions reading the same origin share
      // one unpacked copy. Only the execution that creates it lists it in tempInputs_ and fills
      // it, so that one has to run before the others.
      auto found = cpu_->convertedTensorCache.find(key);
      std::shared_ptr<Tensor> copy;
      if (found == cpu_->convertedTensorCache.end()) {
        copy.reset(new Tensor(4, DIMENSION_NCHW));
        copyShape(origin, copy.get(), false);
        getTensorDescription(copy.get())->format = DataFormat_NCHW;
        copy->type = origin->type;
        computeStrides(copy.get());
        tempInputs_[origin] = copy.get();
        getTensorDescription(copy.get())->backend = cpu_;
        if (!acquireTensorMemory(cpu_, copy.get(), STORAGE_DYNAMIC)) return OUT_OF_MEMORY;
        // The copy inherits the number of reads from its origin; each slice that uses it takes one
        // off, and the last one queues the release.
        getTensorDescription(copy.get())->useCount = sd->useCount;
        cpu_->convertedTensorCache[key] = copy;
      } else {
        copy = found->second;
      }
      if (--getTensorDescription(copy.get())->useCount <= 0) release.push_back(copy.get());
      copyList_.push_back({copy->host, s});
    }
    // Released only after every slice has been placed: an earlier release could hand the same
    // memory to the next staging tensor, although onExecute needs them together.
    for (Tensor* t : release) releaseTensorMemory(cpu_, t, STORAGE_DYNAMIC);
    if (tempOutput_) releaseTensorMemory(cpu_, tempOutput_.get(), STORAGE_DYNAMIC);

    const int T = cpu_->threadNumber();
    // A single slice would occupy one thread and leave the rest idle, so a box of 100 elements or
    // more is cut along its outermost axis longer than 1. Size {1, 10, 20} with T = 4 gives chunk
    // 3 and parts of 3, 3, 3 and 1 rows.
    if (T > 1 && copyList_.size() == 1) {
      const RasterSlice s = copyList_[0].second;
      if (int64_t(s.size[0]) * s.size[1] * s.size[2] > 99) {
        int axis = 0;
        while (axis < 2 && s.size[axis] < 2) ++axis;
        const int chunk = (s.size[axis] + T - 1) / T;
        const uint8_t* base = copyList_[0].first;
        const RasterSlice whole = s;
        copyList_.clear();
        for (int t = 0; t < T; ++t) {
          const int start = t * chunk;
          const int end = std::min(start + chunk, whole.size[axis]);
          // Rounding the chunk up can use the axis up early: extent 5 with T = 4 gives chunk 2 and
          // three parts.
          if (end <= start) break;
          RasterSlice part = whole;
          part.size[axis] = end - start;
          part.src.offset += start * whole.src.stride[axis];
          part.dst.offset += start * whole.dst.stride[axis];
          copyList_.push_back({base, part});
        }
      }
    }
    return NO_ERROR;
  }

  ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    Tensor* O = outputs[0];
    const int E = cpu_->elementBytes(O);
    const int T = cpu_->threadNumber();
    const int slot = cpu_->taskSlot();
    if (fastPacked_) {
      if (needZero_) std::memset(O->host, zeroValue_ & 0xff, size_t(E) * cpu_->tensorSize(O));
      const int pack = cpu_->coreTable()->channelPack;
      const int unit = pack * E;
      UnitCopy copy = unit == 4 ? stridedCopy32 : unit == 8 ? stridedCopy64 : stridedCopy128;
      CPUPoolTask task;
      task.partCount = T;
      task.function = [&](int t) {
        // Each task takes every T-th slice from its own index, so the tasks share no counter: with
        // T = 4 and ten slices, task 1 copies 1, 5 and 9.
        for (size_t i = size_t(t); i < packedList_.size(); i += size_t(T)) {
          const RasterSlice& r = packedList_[i].second;
          // Offsets in a packed slice count elements, hence the factor E, while its strides and
          // sizes count whole units of pack elements.
          uint8_t* dst = O->host + ptrdiff_t(r.dst.offset) * E;
          const uint8_t* src = packedList_[i].first + ptrdiff_t(r.src.offset) * E;
          if (r.src.stride[1] == r.size[2] && r.dst.stride[1] == r.size[2] && r.src.stride[2] == 1 &&
              r.dst.stride[2] == 1) {
            for (int z = 0; z < r.size[0]; ++z) {
              std::memcpy(dst + ptrdiff_t(z) * r.dst.stride[0] * unit, src + ptrdiff_t(z) * r.src.stride[0] * unit,
                          size_t(r.size[1]) * r.size[2] * unit);
            }
          } else if (r.src.stride[2] == 1 && r.dst.stride[2] == 1) {
            for (int z = 0; z < r.size[0]; ++z)
              for (int y = 0; y < r.size[1]; ++y) {
                std::memcpy(dst + ptrdiff_t(z * r.dst.stride[0] + y * r.dst.stride[1]) * unit,
                            src + ptrdiff_t(z * r.src.stride[0] + y * r.src.stride[1]) * unit,
                            size_t(r.size[2]) * unit);
              }
          } else {
            for (int z = 0; z < r.size[0]; ++z)
              for (int y = 0; y < r.size[1]; ++y) {
                copy(dst + ptrdiff_t(z * r.dst.stride[0] + y * r.dst.stride[1]) * unit,
                     src + ptrdiff_t(z * r.src.stride[0] + y * r.src.stride[1]) * unit, r.size[2], r.src.stride[2],
                     r.dst.stride[2]);
              }
          }
        }
      };
      CPUThreadPool::runTask(std::move(task), slot);
      return NO_ERROR;
    }
    if (conversionMode_ > 0) {
      const RasterSlice& s = getTensorDescription(inputs[0])->regions[0];
      const Tensor* origin = s.origin;
      int32_t b = 1, c = 1, a = 1;
      splitBatchChannelArea(origin, &b, &c, &a);
      DataFormat F = getTensorDescription(origin)->format, G = getTensorDescription(O)->format;
      bool plain = false;
      // Below two dimensions a packed tensor has no channel axis to interleave, so the bytes are
      // copied as they are. In mode 2 the slice swaps channel and area, so the unpacked side is
      // handled as NHWC.
      if (F == DataFormat_NC4HW4) {
        if (origin->dimensionCount < 2) plain = true;
        else if (conversionMode_ == 2) G = DataFormat_NHWC;
      } else if (G == DataFormat_NC4HW4) {
        if (O->dimensionCount <= 1) plain = true;
        else if (conversionMode_ == 2) F = DataFormat_NHWC;
      }
      if (plain) {
        std::memcpy(O->host, origin->host, size_t(E) * size_t(logicalCount(origin)));
        return NO_ERROR;
      }
      runConvert(origin->host, O->host, F, G, b, a, c, E);
      return NO_ERROR;
    }
    // The fill goes first, since the copies must land on top of it, and into the staging output
    // when there is one, as the final conversion then writes O.
    if (needZero_) {
      if (tempOutput_) std::memset(tempOutput_->host, zeroValue_ & 0xff, size_t(E) * size_t(logicalCount(tempOutput_.get())));
      else std::memset(O->host, zeroValue_ & 0xff, size_t(E) * cpu_->tensorSize(O));
    }
    // Unpacking has to finish before the tasks start, because copyList_ points into these copies.
    for (const auto& entry : tempInputs_) convertTensor(entry.first, entry.second, E);
    UnitCopy unitCopy = E == 4 ? stridedCopy32 : E == 2 ? stridedCopy16 : stridedCopy8;
    CPUPoolTask task;
    task.partCount = T;
    task.function = [&](int t) {
      for (size_t i = size_t(t); i < copyList_.size(); i += size_t(T)) {
        const RasterSlice& r = copyList_[i].second;
        copyRegion(r, E, copyList_[i].first + ptrdiff_t(r.src.offset) * E, outputBase_ + ptrdiff_t(r.dst.offset) * E,
                   unitCopy);
      }
    };
    CPUThreadPool::runTask(std::move(task), slot);
    if (tempOutput_) convertTensor(tempOutput_.get(), O, E);
    return NO_ERROR;
  }

 private:
  // Decides whether the slice is a layout change of the entire tensor: 0 means no, 1 that the
  // strides agree on both sides, 2 that channel and area swap places.
  int conversionOf(const RasterSlice& s, const Tensor* O) const {
    const Tensor* origin = s.origin;
    int32_t b = 1, c = 1, a = 1, b2 = 1, c2 = 1, a2 = 1;
    splitBatchChannelArea(origin, &b, &c, &a);
    splitBatchChannelArea(O, &b2, &c2, &a2);
    if (b != b2 || c != c2 || a != a2) return 0;
    if (s.size[0] >= 2 && s.size[1] >= 2 && s.size[2] >= 2 && s.src.stride[1] != 1) return 0;
    // A span is the highest index reached plus one, and both must equal the element count. Size
    // {1, 3, 4} with strides 4 and 1 on the last two axes spans 1 + 8 + 3 = 12.
    int64_t srcSpan = 1, dstSpan = 1;
    bool anyDifferent = false;
    for (int i = 0; i < 3; ++i) {
      const int sz = s.size[i];
      if (sz == 1) continue;
      if (a == 1 && s.src.stride[i] != s.dst.stride[i]) return 0;
      srcSpan += int64_t(s.src.stride[i]) * (sz - 1);
      dstSpan += int64_t(s.dst.stride[i]) * (sz - 1);
      if (s.src.stride[i] != s.dst.stride[i]) anyDifferent = true;
    }
    const int64_t total = int64_t(b) * c * a;
    if (srcSpan != total || dstSpan != total) return 0;
    if (!anyDifferent) return 1;
    const bool packedOrigin = getTensorDescription(origin)->format == DataFormat_NC4HW4;
    // Axes are recognised by their size, tested as batch, channel, then area. With c = 3 and a =
    // 4, a packed origin needs strides 4 to 1 on the channel axis and 1 to 3 on the area axis;
    // otherwise the pairs are reversed.
    for (int i = 0; i < 3; ++i) {
      const int sz = s.size[i];
      if (sz == 1) continue;
      const int ss = s.src.stride[i], ds = s.dst.stride[i];
      if (sz == b) {
        if (ss != ds) return 0;
        continue;
      }
      if (sz == c) {
        if (packedOrigin ? !(ss == a && ds == 1) : !(ss == 1 && ds == a)) return 0;
        continue;
      }
      if (sz == a) {
        if (packedOrigin ? !(ss == 1 && ds == c) : !(ss == c && ds == 1)) return 0;
        continue;
      }
      return 0;
    }
    return 2;
  }

  // Area comes before channel here, as in convertData but unlike splitBatchChannelArea; both are
  // plain ints, so a mix-up still compiles.
  void runConvert(const uint8_t* from, uint8_t* to, DataFormat F, DataFormat G, int b, int a, int c, int E) {
    const int T = cpu_->threadNumber();
    const CoreKernelTable* table = cpu_->coreTable();
    CPUPoolTask task;
    task.partCount = T;
    task.function = [&](int t) { CPUTensorConver::convertData(from, to, F, G, b, a, c, E, table, t, T); };
    CPUThreadPool::runTask(std::move(task), cpu_->taskSlot());
  }

  void convertTensor(const Tensor* from, const Tensor* to, int E) {
    const DataFormat F = getTensorDescription(from)->format, G = getTensorDescription(to)->format;
    if (from->dimensionCount < 2 || F == G) {
      std::memcpy(to->host, from->host, size_t(E) * size_t(logicalCount(from)));
      return;
    }
    const TensorSplit s = CPUTensorConver::splitDims(from, F);
    runConvert(from->host, to->host, F, G, s.batch, s.area, s.channel, E);
  }

  CPUBackend* cpu_;
  // Origins mapped to their unpacked copies. The pointers are not owned: the backend's
  // convertedTensorCache keeps the tensors alive.
  std::map<Tensor*, Tensor*> tempInputs_;
  // Copies of the slices as they were at resize: the input's slice list
  // belongs to its description, which a later lowering may rebuild.
  std::vector<std::pair<const uint8_t*, RasterSlice>> copyList_;
  std::vector<std::pair<const uint8_t*, RasterSlice>> packedList_;
  std::shared_ptr<Tensor> tempOutput_;
  // Where the element copies write: O's memory, or tempOutput_ when the result still has to be
  // packed.
  uint8_t* outputBase_ = nullptr;
  bool needZero_ = false;
  bool fastPacked_ = false;
  int32_t conversionMode_ = 0;
  int32_t zeroValue_ = 0;
};

class CPURasterFactory : public ExecutionFactory {
 public:
  Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                      const ModelOp* op, Backend* backend) const override {
    if (op->type() == OpType_While) {
      const LoopParams* loop = op->paramsAsLoopParams();
      return loop != nullptr ? createCPUWhile(static_cast<CPUBackend*>(backend), loop) : nullptr;
    }
    if (inputs.empty() || outputs.empty()) return nullptr;
    return new CPURaster(static_cast<CPUBackend*>(backend));
  }
};

}  // namespace

void registerCPURasterFactory() {
  // The registry receives addresses, so the factories are static and outlive this call.
  static const CPURasterFactory factory;
  registerCPUExecutionFactory(OpType_Raster, &factory);
  static const CPURasterFactory loopFactory;
  registerCPUExecutionFactory(OpType_While, &loopFactory);
}

}  // namespace hnq
