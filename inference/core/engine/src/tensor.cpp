/*
 * Creates tensors, moves their data between host memory and a backend, and translates between
 * shapes, strides, layouts and element types. A Tensor holds a counted reference to a
 * TensorDescription, which carries the format, backend, memory kind and the dimension array that
 * dims points into. Construction settles the format and extents first, then strides, then storage,
 * because computeStrides and byteSize read both. Copies, mapping and waiting all go through the
 * description's backend and do nothing when it is null.
 */
#include "hnq_core/tensor.h"

#include <android/log.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "hnq_core/backend.h"
#include "hnq_core/utils.h"

namespace hnq {

namespace {

// Both tables are indexed by DimensionType, so their entries must stay in the same order as its
// values 0 to 2.
constexpr DataFormat kFormatOfDimType[3] = {DataFormat_NHWC, DataFormat_NCHW, DataFormat_NC4HW4};
constexpr bool kChannelFirstOfDimType[3] = {false, true, true};

bool channelLast(DataFormat f) { return f == DataFormat_NHWC || f == DataFormat_NHWC4; }
bool channelFirst(DataFormat f) { return f == DataFormat_NCHW || f == DataFormat_NC4HW4; }

void logUnsupported() { __android_log_print(ANDROID_LOG_INFO, kEngineLogTag, "Unsupported data type!"); }

// Several numbers share one element type, so the mapping cannot be reversed exactly. Code 2 is
// floating point, 0 signed and 1 unsigned. On an unknown number the function returns false and
// leaves out untouched.
bool lookupDataType(int dataType, ElementType* out) {
  switch (dataType) {
    case 1: case 2: *out = ElementType(2, 32); return true;
    case 3: case 9: case 10: case 13: *out = ElementType(0, 32); return true;
    case 4: case 12: *out = ElementType(1, 8); return true;
    case 5: case 15: *out = ElementType(0, 16); return true;
    case 6: case 11: *out = ElementType(0, 8); return true;
    case 14: *out = ElementType(2, 16); return true;
    case 16: case 17: *out = ElementType(1, 16); return true;
    default: return false;
  }
}

}  // namespace

TensorDescription::~TensorDescription() { delete bufferHandle; }

DataFormat dataFormatOf(DimensionType dimType) {
  // A value outside 0 to 2 falls back to NC4HW4, and the shape-copying constructor likewise treats
  // it as channel-first.
  return dimType >= 0 && dimType <= 2 ? kFormatOfDimType[dimType] : DataFormat_NC4HW4;
}

// Formats other than the two channel-first ones report NHWC, so this is not an exact inverse of
// dataFormatOf.
int dimensionTypeOf(const Tensor* tensor) {
  switch (getTensorDescription(tensor)->format) {
    case DataFormat_NCHW: return DIMENSION_NCHW;
    case DataFormat_NC4HW4: return DIMENSION_NC4HW4;
    default: return DIMENSION_NHWC;
  }
}

// The count is clamped to the fixed size of the description's array, which dims points into.
// Extents and strides therefore live in the description and are shared by whoever shares it.
Tensor::Tensor(int dimensionCount, DimensionType dimType) {
  descriptionRef = new RefPtr<TensorDescription>(RefPtr<TensorDescription>::adopt(new TensorDescription));
  TensorDescription* d = descriptionRef->get();
  d->format = dataFormatOf(dimType);
  if (dimensionCount < 0) dimensionCount = 0;
  if (dimensionCount > kMaxTensorDimensions) dimensionCount = kMaxTensorDimensions;
  this->dimensionCount = dimensionCount;
  dims = d->dimensions;
}

// Copies the type and shape, reordering extents when the layouts differ in channel position and
// there are at least four dimensions. For example, NHWC {1, 224, 192, 3} becomes NCHW {1, 3, 224,
// 192}. The contents are not copied.
Tensor::Tensor(const Tensor* shapeSource, DimensionType dimType, bool allocate)
    : Tensor(shapeSource->dimensionCount, dimType) {
  type = shapeSource->type;
  const int n = dimensionCount;
  const bool sourceChannelFirst = getTensorDescription(shapeSource)->format != DataFormat_NHWC;
  const bool targetChannelFirst = dimType >= 0 && dimType <= 2 ? kChannelFirstOfDimType[dimType] : true;
  for (int i = 0; i < n; ++i) dims[i].extent = shapeSource->dims[i].extent;
  if (n >= 4 && sourceChannelFirst != targetChannelFirst) {
    if (!sourceChannelFirst) {
      // NHWC source: channel moves to position 1.
      dims[1].extent = shapeSource->dims[n - 1].extent;
      for (int i = 2; i < n; ++i) dims[i].extent = shapeSource->dims[i - 1].extent;
    } else {
      for (int i = 1; i < n - 1; ++i) dims[i].extent = shapeSource->dims[i + 1].extent;
      dims[n - 1].extent = shapeSource->dims[1].extent;
    }
  }
  computeStrides(this);
  padDimensionsToFour(this);
  if (allocate) {
    const int bytes = byteSize();
    // An empty or oversized shape has byteSize 0, so host gets no block and callers must expect
    // that.
    if (bytes >= 1) {
      getTensorDescription(this)->memoryKind = MEMORY_HOST_OWNED;
      host = static_cast<uint8_t*>(alignedMalloc(size_t(bytes), 64));
    }
  }
}

// The memory kind is read from the description, so the block has to be freed before descriptionRef
// is released.
Tensor::~Tensor() {
  TensorDescription* d = descriptionRef->get();
  // A reference never owns the block it shares: only the tensor that
  // allocated it (the first holder of a fresh description) frees it.
  if (d != nullptr && d->memoryKind == MEMORY_HOST_OWNED && host != nullptr && !isReference_) {
    alignedFree(host);
  }
  delete descriptionRef;
}

Tensor* Tensor::createUnallocated(const std::vector<int>& shape, ElementType type,
                                  DimensionType dimType) {
  Tensor* t = new Tensor(int(shape.size()), dimType);
  t->type = type;
  for (int i = 0; i < t->dimensionCount; ++i) t->dims[i].extent = shape[i];
  computeStrides(t);
  return t;
}

// The temporary exists to carry the shape into the constructor that does strides, padding and
// allocation in one go. Memory passed in data is used in place and not marked as host-owned, so
// the caller keeps ownership and must keep it alive.
Tensor* Tensor::createHost(const std::vector<int>& shape, ElementType type, void* data,
                           DimensionType dimType) {
  Tensor temporary(int(shape.size()), dimType);
  temporary.type = type;
  for (int i = 0; i < temporary.dimensionCount; ++i) temporary.dims[i].extent = shape[i];
  computeStrides(&temporary);
  Tensor* t = new Tensor(&temporary, dimType, data == nullptr);
  if (data != nullptr) t->host = static_cast<uint8_t*>(data);
  return t;
}

// The reference shares the description, so a changed extent shows through both tensors, while
// host, type and dimensionCount are snapshots. Its host pointer is valid only as long as the
// owner's block.
Tensor* Tensor::createReference(const Tensor* source) {
  Tensor* t = new Tensor(ReferenceTag{});
  t->descriptionRef = new RefPtr<TensorDescription>(*source->descriptionRef);
  t->device = source->device;
  t->host = source->host;
  t->type = source->type;
  t->dimensionCount = source->dimensionCount;
  t->dims = t->descriptionRef->get()->dimensions;
  t->isReference_ = true;
  return t;
}

// The new tensor keeps the source's dimension order. Without copyData or a backend it is returned
// with its contents unfilled.
Tensor* Tensor::createHostTensorFromDevice(const Tensor* tensor, bool copyData) {
  Tensor* t = createHost(tensor->shape(), tensor->type, nullptr,
                         DimensionType(dimensionTypeOf(tensor)));
  Backend* backend = getTensorDescription(tensor)->backend;
  if (copyData && backend != nullptr) backend->onCopyBuffer(tensor, t);
  return t;
}

std::vector<int> Tensor::shape() const {
  std::vector<int> s(dimensionCount);
  for (int i = 0; i < dimensionCount; ++i) s[i] = dims[i].extent;
  return s;
}

// A scalar has one element. The running product is checked after every step, so it stays small
// enough for the next 64-bit multiplication, and a count too large for int is reported as
// INT32_MAX.
int Tensor::elementCount() const {
  int64_t n = 1;
  for (int i = 0; i < dimensionCount; ++i) {
    n *= dims[i].extent;
    if (n > INT32_MAX || n < -int64_t(INT32_MAX)) return INT32_MAX;
  }
  return int(n);
}

int Tensor::byteSize() const {
  // 64-bit product: a shape whose size does not fit reports 0 rather than a
  // wrapped (possibly small positive) count that storage would be sized by.
  int64_t n = type.bytes();
  const bool packed = getTensorDescription(this)->format == DataFormat_NC4HW4;
  for (int i = 0; i < dimensionCount; ++i) {
    int64_t e = dims[i].extent;
    if (e < 0) return 0;  // a negative extent (only a damaged model has one) has no size
    // NC4HW4 stores channels in groups of four, so the channel extent is rounded up: {1, 3, 2, 2}
    // of 4-byte elements takes 4 * 4 * 2 * 2 = 64 bytes, not 48.
    if (i == 1 && packed) e = (e + 3) / 4 * 4;
    n *= e;
    if (n > INT32_MAX) return 0;
  }
  return int(n);
}

int Tensor::dimensionOrder() const {
  return getTensorDescription(this)->format == DataFormat_NHWC ? 0 : 1;
}

bool Tensor::copyFromHost(const Tensor* hostTensor) const {
  Backend* backend = getTensorDescription(this)->backend;
  if (backend == nullptr) return false;
  backend->onCopyBuffer(hostTensor, this);
  return true;
}

bool Tensor::copyToHost(Tensor* hostTensor) const {
  Backend* backend = getTensorDescription(this)->backend;
  if (backend == nullptr) return false;
  backend->onCopyBuffer(this, hostTensor);
  return true;
}

void* Tensor::getDeviceMemory() const {
  Backend* backend = getTensorDescription(this)->backend;
  return backend == nullptr ? nullptr : backend->onGetTensorMemory(this);
}

// The backend may map its memory directly; otherwise a malloc block stands in for it. That block
// is filled only for MAP_TENSOR_READ, so a writer must set every element before unmap sends it
// back.
void* Tensor::map(MapKind kind, DimensionType dimType) {
  Backend* backend = getTensorDescription(this)->backend;
  if (backend == nullptr) return nullptr;
  if (void* mapped = backend->onMapTensorToHost(kind, dimType, this)) return mapped;
  const int bytes = byteSize();
  void* block = std::malloc(bytes > 0 ? size_t(bytes) : 1);
  if (block != nullptr && kind == MAP_TENSOR_READ) {
    // Built without allocation, this tensor only lends the block a shape and layout for the copy.
    Tensor temporary(this, dimType, false);
    temporary.host = static_cast<uint8_t*>(block);
    backend->onCopyBuffer(this, &temporary);
  }
  return block;
}

// Must be given the same kind and dimType as map, since they decide how the block is interpreted.
// If the backend did not do the mapping, written data is copied back before the malloc block is
// freed.
void Tensor::unmap(MapKind kind, DimensionType dimType, void* block) {
  Backend* backend = getTensorDescription(this)->backend;
  if (backend == nullptr) return;
  if (backend->onUnmapTensorFromHost(kind, dimType, this, block)) return;
  if (kind == MAP_TENSOR_WRITE && block != nullptr) {
    Tensor temporary(this, dimType, false);
    temporary.host = static_cast<uint8_t*>(block);
    backend->onCopyBuffer(&temporary, this);
  }
  std::free(block);
}

int Tensor::wait(MapKind kind, bool finish) {
  Backend* backend = getTensorDescription(this)->backend;
  return backend == nullptr ? 0 : backend->onSyncTensor(kind, finish, this);
}

namespace {

// Running stride product held at 2^40: never wraps, whatever extents a model
// gives (a negative extent counts as 0).
int64_t cappedProduct(int64_t product, int64_t extent) {
  // Dividing the cap avoids an overflowing multiplication: for product 2^30 and extent 2048, 2^30
  // exceeds 2^40 / 2048 = 2^29, so the result is held at 2^40.
  constexpr int64_t kCap = int64_t(1) << 40;
  if (extent <= 0) return 0;
  return product > kCap / extent ? kCap : product * extent;
}

}  // namespace

// Walks from the innermost dimension outwards, counting in elements. Shape {1, 3, 2, 2} gives
// strides {12, 4, 2, 1} in NCHW but {16, 4, 2, 1} in NC4HW4, where three channels occupy four.
void computeStrides(Tensor* tensor) {
  if (tensor->dimensionCount <= 0) return;
  const bool packed = getTensorDescription(tensor)->format == DataFormat_NC4HW4;
  // 64-bit running product: strides of a shape too large for int32 are held
  // at INT32_MAX (its byte size is 0, so it never gets storage).
  int64_t product = 1;
  for (int i = tensor->dimensionCount - 1; i >= 0; --i) {
    tensor->dims[i].stride = int32_t(std::min<int64_t>(product, INT32_MAX));
    int64_t e = tensor->dims[i].extent;
    if (i == 1 && packed) e = (e + 3) / 4 * 4;
    product = cappedProduct(product, e);
  }
}

// Unlike computeStrides this ignores the format, so channels are not rounded up to four.
// Dimensions past the maximum are dropped.
void setShapeAndStrides(Tensor* tensor, const std::vector<int>& shape) {
  const int n = int(shape.size()) > kMaxTensorDimensions ? kMaxTensorDimensions : int(shape.size());
  tensor->dimensionCount = n;
  int64_t product = 1;
  for (int i = n - 1; i >= 0; --i) {
    tensor->dims[i].extent = shape[i];
    tensor->dims[i].stride = int32_t(std::min<int64_t>(product, INT32_MAX));
    product = cappedProduct(product, shape[i]);
  }
}

// Leaves dimensionCount alone; the extra extents of 1 let code read four dimensions of a smaller
// shape.
void padDimensionsToFour(Tensor* tensor) {
  for (int i = tensor->dimensionCount; i < 4; ++i) tensor->dims[i].extent = 1;
}

// Whole dimension entries are copied, strides included. These fit the source's layout, so a target
// of another format needs computeStrides afterwards.
void copyShape(const Tensor* source, Tensor* target, bool copyFormat) {
  target->dimensionCount = source->dimensionCount;
  for (int i = 0; i < source->dimensionCount; ++i) target->dims[i] = source->dims[i];
  if (copyFormat) getTensorDescription(target)->format = getTensorDescription(source)->format;
  padDimensionsToFour(target);
}

// When the channel position changes, the target's existing dimensionCount decides how many extents
// move, so it must be set beforehand. NCHW {1, 3, 224, 192} becomes NHWC {1, 224, 192, 3}. If the
// counts do not fit, the extents stay as they were.
void copyShapeToFormat(const Tensor* source, Tensor* target, DataFormat format) {
  getTensorDescription(target)->format = format;
  const DataFormat s = getTensorDescription(source)->format;
  if ((channelFirst(s) && channelFirst(format)) || (channelLast(s) && channelLast(format))) {
    copyShape(source, target, false);
  } else if (channelLast(format) && channelFirst(s)) {
    const int n = target->dimensionCount;
    if (n >= 2 && source->dimensionCount >= n) {
      target->dims[0].extent = source->dims[0].extent;
      for (int i = 1; i <= n - 2; ++i) target->dims[i].extent = source->dims[i + 1].extent;
      target->dims[n - 1].extent = source->dims[1].extent;
    }
  } else if (channelFirst(format) && channelLast(s)) {
    const int n = target->dimensionCount;
    if (n >= 2 && source->dimensionCount >= n) {
      target->dims[0].extent = source->dims[0].extent;
      target->dims[1].extent = source->dims[source->dimensionCount - 1].extent;
      for (int i = 2; i <= n - 1; ++i) target->dims[i].extent = source->dims[i - 1].extent;
    }
  }
  computeStrides(target);
  target->type = source->type;
}

// An unknown number leaves the tensor's type unchanged, whereas elementTypeFromDataType falls back
// to kFloat32.
void applyDataType(Tensor* tensor, int dataType) {
  ElementType t;
  if (lookupDataType(dataType, &t)) {
    tensor->type = t;
  } else {
    logUnsupported();
  }
}

ElementType elementTypeFromDataType(int dataType) {
  ElementType t;
  if (!lookupDataType(dataType, &t)) {
    logUnsupported();
    return kFloat32;
  }
  return t;
}

// Picks one number per element type, so a round trip may change it: 10 becomes a signed 32-bit
// type and comes back as 3. Multi-lane and unlisted types give 0, which lookupDataType does not
// accept.
int dataTypeFromElementType(ElementType type) {
  if (type.lanes == 1) {
    if (type.code == 2) {
      if (type.bits == 64) return 2;
      if (type.bits == 32) return 1;
      if (type.bits == 16) return 14;
    } else if (type.code == 1) {
      if (type.bits == 16) return 17;
      if (type.bits == 8) return 4;
    } else if (type.code == 0) {
      if (type.bits == 8) return 6;
      if (type.bits == 16) return 5;
      if (type.bits == 32) return 3;
      if (type.bits == 64) return 9;
    }
  }
  logUnsupported();
  return 0;
}

// The order is scale, zero, min, max. A tensor without quantization yields scale 0, which callers
// can tell from real parameters before dividing by it.
std::vector<float> quantParametersOf(const Tensor* tensor) {
  const auto& q = getTensorDescription(tensor)->quant;
  if (!q) return {0.0f, 0.0f, -127.0f, 127.0f};
  return {q->scale, q->zero, q->min, q->max};
}

// A missing backend on either side counts as forward type 0. A target of type 5 takes any tensor
// as it is, and equal types need no conversion.
bool needsConversion(const Tensor* tensor, const Backend* target) {
  const int a = target != nullptr ? target->forwardType() : 0;
  if (a == 5) return false;
  const Backend* own = getTensorDescription(tensor)->backend;
  const int d = own != nullptr ? own->forwardType() : 0;
  if (d == a) return false;
  // Types 0 and 13 accept each other's tensors, while a pair that includes another type has to
  // convert.
  if ((d != 0 && d != 13) || (a != 0 && a != 13)) return true;
  // Both sides are CPU-like: their kernel tables have 4-byte floats packed by
  // 4, so the element size and pack agree.
  const int tensorBytes = 4, tensorPack = 4, targetBytes = 4, targetPack = 4;
  if (tensorBytes != targetBytes) return true;
  if (tensorPack == targetPack) return false;
  return getTensorDescription(tensor)->format == DataFormat_NC4HW4;
}

}  // namespace hnq
