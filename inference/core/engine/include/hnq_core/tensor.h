// The engine's one tensor type and its reference-counted description.
//
// A Tensor is a small record (storage words, element type, dimension count and
// a pointer to six dimension records); layout, memory kind, owning back end,
// role, quantisation and the raster content of a virtual tensor live in the
// TensorDescription, which several tensors may share.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "hnq_model/schema.h"

namespace hnq {

class Backend;
class BufferHandle;

// Element type: code (0 signed, 1 unsigned, 2 float, 3 handle), bits, lanes.
struct ElementType {
  int32_t code = 2;
  uint8_t bits = 32;
  uint16_t lanes = 1;

  constexpr ElementType() = default;
  constexpr ElementType(int32_t c, uint8_t b, uint16_t l = 1) : code(c), bits(b), lanes(l) {}
  int bytes() const { return (bits + 7) / 8; }
  bool isHandle() const { return code == 3; }
  bool operator==(const ElementType& o) const {
    return code == o.code && bits == o.bits && lanes == o.lanes;
  }
  bool operator!=(const ElementType& o) const { return !(*this == o); }
};

constexpr ElementType kFloat32{2, 32, 1};
constexpr ElementType kInt32{0, 32, 1};
constexpr ElementType kInt8{0, 8, 1};
constexpr ElementType kUInt8{1, 8, 1};

enum DimensionType : int { DIMENSION_NHWC = 0, DIMENSION_NCHW = 1, DIMENSION_NC4HW4 = 2 };

enum MemoryKind : int32_t {
  MEMORY_BACKEND = 0,
  MEMORY_HOST_OWNED = 1,
  MEMORY_VIRTUAL = 2,
  MEMORY_EXTERNAL = 3,
};

enum TensorRole : int32_t {
  ROLE_NORMAL = 0,
  ROLE_INPUT = 1,
  ROLE_OUTPUT = 2,
  ROLE_CONSTANT = 3,
  ROLE_TRAINABLE = 4,
};

enum MapKind : int { MAP_TENSOR_WRITE = 0, MAP_TENSOR_READ = 1 };

constexpr int kMaxTensorDimensions = 6;

struct TensorDimension {
  int32_t reserved0 = 0;
  int32_t extent = 0;
  int32_t stride = 0;
  int32_t reserved1 = 0;
};

struct QuantInfo {
  float scale = 0.0f;
  float zero = 0.0f;
  float min = -127.0f;
  float max = 127.0f;
};

// Defined by the tensor-array shape rules.
struct TensorArrayAttributes;

// Intrusively counted base. The count is not atomic: tensors and their
// descriptions belong to one session, driven by one thread at a time.
class RefCounted {
 public:
  RefCounted() = default;
  virtual ~RefCounted() = default;
  void retain() { ++refCount_; }
  void release() {
    if (--refCount_ <= 0) delete this;
  }
  int32_t refCount() const { return refCount_; }

 private:
  int32_t refCount_ = 1;
};

// Holds one reference. Adopting a fresh object takes over its initial count.
template <typename T>
class RefPtr {
 public:
  RefPtr() = default;
  // Takes over the caller's reference.
  static RefPtr adopt(T* p) {
    RefPtr r;
    r.p_ = p;
    return r;
  }
  RefPtr(const RefPtr& o) : p_(o.p_) {
    if (p_) p_->retain();
  }
  RefPtr& operator=(const RefPtr& o) {
    // Retain first: self-assignment must not free the object.
    if (o.p_) o.p_->retain();
    if (p_) p_->release();
    p_ = o.p_;
    return *this;
  }
  ~RefPtr() {
    if (p_) p_->release();
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

class Tensor;

// Offset and three strides (outer, middle, inner) into a linear buffer.
struct StridedView {
  int32_t offset = 0;
  int32_t stride[3] = {1, 1, 1};
};

// For i < size[0], j < size[1], k < size[2]: holder[dst(i,j,k)] = origin[src(i,j,k)].
struct RasterSlice {
  StridedView src;
  StridedView dst;
  int32_t size[3] = {1, 1, 1};
  Tensor* origin = nullptr;
  int32_t flag = 0;
};

class TensorDescription : public RefCounted {
 public:
  TensorDescription() = default;
  ~TensorDescription() override;
  TensorDescription(const TensorDescription&) = delete;
  TensorDescription& operator=(const TensorDescription&) = delete;

  DataFormat format = DataFormat_NC4HW4;
  MemoryKind memoryKind = MEMORY_BACKEND;
  Backend* backend = nullptr;
  int32_t useCount = 0;
  TensorRole role = ROLE_NORMAL;
  std::vector<RasterSlice> regions;
  TensorDimension dimensions[kMaxTensorDimensions];
  std::shared_ptr<TensorArrayAttributes> arrayAttributes;
  std::shared_ptr<QuantInfo> quant;
  int32_t quantDataType = 1;
  BufferHandle* bufferHandle = nullptr;
  bool isMutable = true;
};

class Tensor {
 public:
  Tensor(int dimensionCount = 4, DimensionType dimType = DIMENSION_NCHW);
  Tensor(const Tensor* shapeSource, DimensionType dimType, bool allocate = true);
  ~Tensor();
  Tensor(const Tensor&) = delete;
  Tensor& operator=(const Tensor&) = delete;

  static Tensor* createUnallocated(const std::vector<int>& shape, ElementType type,
                                   DimensionType dimType = DIMENSION_NCHW);
  static Tensor* createHost(const std::vector<int>& shape, ElementType type, void* data,
                            DimensionType dimType = DIMENSION_NCHW);
  static Tensor* createReference(const Tensor* source);
  static Tensor* createHostTensorFromDevice(const Tensor* tensor, bool copyData);

  std::vector<int> shape() const;
  int byteSize() const;
  int elementCount() const;
  int dimensionOrder() const;
  int extent(int i) const { return dims[i].extent; }
  int stride(int i) const { return dims[i].stride; }

  bool copyFromHost(const Tensor* hostTensor) const;
  bool copyToHost(Tensor* hostTensor) const;
  void* getDeviceMemory() const;
  void* map(MapKind kind, DimensionType dimType);
  void unmap(MapKind kind, DimensionType dimType, void* block);
  int wait(MapKind kind, bool finish);

  void print() const;
  void printShape() const;

  template <typename T>
  T* data() const {
    return reinterpret_cast<T*>(host);
  }

  uint64_t device = 0;
  uint8_t* host = nullptr;
  ElementType type;
  int32_t dimensionCount = 0;
  TensorDimension* dims = nullptr;
  RefPtr<TensorDescription>* descriptionRef = nullptr;

 private:
  struct ReferenceTag {};
  explicit Tensor(ReferenceTag) {}
  // Set on tensors made by createReference: they never free shared storage.
  bool isReference_ = false;
};

inline TensorDescription* getTensorDescription(const Tensor* t) {
  return t->descriptionRef->get();
}
inline RefPtr<TensorDescription>* getDescriptionRef(const Tensor* t) { return t->descriptionRef; }

DataFormat dataFormatOf(DimensionType dimType);
int dimensionTypeOf(const Tensor* tensor);

void computeStrides(Tensor* tensor);
void setShapeAndStrides(Tensor* tensor, const std::vector<int>& shape);
void padDimensionsToFour(Tensor* tensor);
void copyShape(const Tensor* source, Tensor* target, bool copyFormat = false);
void copyShapeToFormat(const Tensor* source, Tensor* target, DataFormat format);
void applyDataType(Tensor* tensor, int dataType);
ElementType elementTypeFromDataType(int dataType);
int dataTypeFromElementType(ElementType type);
std::vector<float> quantParametersOf(const Tensor* tensor);
bool needsConversion(const Tensor* tensor, const Backend* target);

bool compareTensors(const Tensor* compared, const Tensor* expected, float tolerance, bool overall,
                    bool printErrors);

bool slicesCoverTensor(const Tensor* tensor);
RasterSlice makeWholeTensorSlice(Tensor* tensor);
bool fitSliceSize(RasterSlice& slice, int outer, int inner, int middle);
bool sliceIsPlainCopy(const RasterSlice& slice);
bool mergeRasterSlices(const RasterSlice& inner, RasterSlice& outer);

}  // namespace hnq
