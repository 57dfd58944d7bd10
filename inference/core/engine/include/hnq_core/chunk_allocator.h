// Pools of tensor storage. A ChunkAllocator hands out chunks of a few large
// blocks, keeps freed chunks in a free list ordered by size, splits a larger
// free chunk for a smaller request and merges the pieces back into their
// parent once all of them are free. Memory enters through a RawAllocator: the
// heap or another pool. Reuse groups keep the temporaries of computations that
// run side by side apart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "hnq_core/tensor.h"

namespace hnq {

struct ChunkRef {
  void* base = nullptr;
  int32_t offset = 0;

  bool isNull() const { return base == nullptr; }
  uint8_t* address() const { return static_cast<uint8_t*>(base) + offset; }
  bool operator<(const ChunkRef& o) const {
    const uintptr_t a = reinterpret_cast<uintptr_t>(base), b = reinterpret_cast<uintptr_t>(o.base);
    return a != b ? a < b : offset < o.offset;
  }
  bool operator==(const ChunkRef& o) const { return base == o.base && offset == o.offset; }
  bool operator!=(const ChunkRef& o) const { return !(*this == o); }
};

class RawAllocator {
 public:
  virtual ~RawAllocator() = default;
  virtual ChunkRef allocRaw(int size, int alignment) = 0;
  virtual void releaseRaw(ChunkRef ref) = 0;
};

// Heap blocks, always 64-byte aligned.
class HostRawAllocator : public RawAllocator {
 public:
  ChunkRef allocRaw(int size, int alignment) override;
  void releaseRaw(ChunkRef ref) override;
};

class ChunkAllocator;

// Blocks carved from another pool, which must outlive this one.
class NestedRawAllocator : public RawAllocator {
 public:
  explicit NestedRawAllocator(ChunkAllocator* parent) : parent_(parent) {}
  ChunkRef allocRaw(int size, int alignment) override;
  void releaseRaw(ChunkRef ref) override;

 private:
  ChunkAllocator* parent_;
};

std::shared_ptr<RawAllocator> makeHostRawAllocator();
std::shared_ptr<RawAllocator> makeNestedRawAllocator(ChunkAllocator* parent);

class ChunkNode : public RefCounted {
 public:
  ~ChunkNode() override;

  void* base = nullptr;
  int32_t offset = 0;
  RefPtr<ChunkNode> parent;
  int32_t size = 0;
  int16_t useCount = 0;
  RawAllocator* rawAllocator = nullptr;
};

class ChunkAllocator {
 public:
  using FreeList = std::multimap<uint64_t, RefPtr<ChunkNode>>;

  ChunkAllocator(std::shared_ptr<RawAllocator> raw, int alignment = 64);
  ~ChunkAllocator();
  ChunkAllocator(const ChunkAllocator&) = delete;
  ChunkAllocator& operator=(const ChunkAllocator&) = delete;

  ChunkRef acquireChunk(int size, bool separate, int alignment = 0);
  bool releaseChunk(ChunkRef ref);
  void purge(bool all);

  void beginGroupPhase() {}
  void openReuseGroup();
  void closeReuseGroup();
  void endGroupPhase();

  size_t totalBytes() const { return totalBytes_; }
  // Inspection for tests and memory reports.
  const FreeList& freeList() const { return freeList_; }
  size_t usedCount() const { return used_.size(); }

 private:
  ChunkRef takeFromFreeList(FreeList& list, int size, bool split, int alignment);
  void returnToFreeList(FreeList& list, RefPtr<ChunkNode> node, bool merge);

  std::map<ChunkRef, RefPtr<ChunkNode>> used_;
  FreeList freeList_;
  size_t totalBytes_ = 0;
  FreeList* currentGroup_ = nullptr;
  std::vector<std::shared_ptr<FreeList>> groups_;
  std::shared_ptr<RawAllocator> raw_;
  int32_t alignment_;
};

}  // namespace hnq
