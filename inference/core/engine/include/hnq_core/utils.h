// Small routines shared by the engine core, its rules and its CPU back end.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "hnq_core/tensor.h"
#include "hnq_model/schema.h"

namespace hnq {

// The engine's log tag.
constexpr const char* kEngineLogTag = "HNQJNI";

// Blocks aligned to `alignment` (a power of two); the C allocator's pointer is
// kept in the 8 bytes before the block.
void* alignedMalloc(size_t size, size_t alignment);
void* alignedCalloc(size_t size, size_t alignment);
void alignedFree(void* pointer);

// An owning 64-byte aligned array.
template <typename T>
class AlignedStorage {
 public:
  AlignedStorage() = default;
  ~AlignedStorage() { alignedFree(data_); }
  AlignedStorage(const AlignedStorage&) = delete;
  AlignedStorage& operator=(const AlignedStorage&) = delete;
  // Frees the old block and takes count elements; null on failure.
  void reset(int32_t count) {
    alignedFree(data_);
    data_ = nullptr;
    count_ = count;
    if (count > 0) data_ = static_cast<T*>(alignedMalloc(size_t(count) * sizeof(T), 64));
  }
  T* get() const { return data_; }
  int32_t count() const { return count_; }
  bool empty() const { return data_ == nullptr; }

 private:
  T* data_ = nullptr;
  int32_t count_ = 0;
};

// False when the op reads only the shape of that input.
bool opNeedsInputContent(int opType, int inputIndex);

// The first element of a Const op's data, or null.
const void* constantDataOf(const ModelOp* op);

// (outside, axis, inside) triples of a reduction's grouped axes.
std::vector<std::array<int32_t, 3>> groupReductionAxes(const std::vector<Tensor*>& inputs,
                                                        const ModelOp* op);

// Row-major strides; returns the element count.
int computeShapeStrides(int* out, const int* shape, int count);
void unravelByStrides(int* out, const int* strides, int count, int index);

// Whether a slice whose origin and destination are channel-packed can run on
// the packed storage directly, and the rewrite of such a slice.
bool regionFitsPackedLayout(const RasterSlice& slice, const Tensor* dst, int pack);
void convertRegionToPackedLayout(const RasterSlice& slice, RasterSlice& out, const Tensor* dst,
                                 int pack);

}  // namespace hnq
