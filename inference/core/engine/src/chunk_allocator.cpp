/*
 * Hands out memory chunks from size-ordered free lists and asks a raw allocator for more only when
 * no cached chunk fits. Chunks in use sit in a map keyed by their ref until they are released into
 * the shared list or, while a reuse group is open, into that group's list. A chunk cut in two
 * stays as the parent of its pieces, and its use count tells when they can be joined again. Groups
 * are opened, closed, and at last folded back into the shared list by endGroupPhase.
 */
#include "hnq_core/chunk_allocator.h"

#include "hnq_core/utils.h"

namespace hnq {

ChunkRef HostRawAllocator::allocRaw(int size, int alignment) {
  ChunkRef r;
  if (size < 0) return r;
  r.base = alignedMalloc(size_t(size), 64);
  return r;
}

void HostRawAllocator::releaseRaw(ChunkRef ref) { alignedFree(ref.base); }

ChunkRef NestedRawAllocator::allocRaw(int size, int alignment) {
  return parent_->acquireChunk(size, false, alignment);
}

void NestedRawAllocator::releaseRaw(ChunkRef ref) { parent_->releaseChunk(ref); }

std::shared_ptr<RawAllocator> makeHostRawAllocator() { return std::make_shared<HostRawAllocator>(); }

std::shared_ptr<RawAllocator> makeNestedRawAllocator(ChunkAllocator* parent) {
  return std::make_shared<NestedRawAllocator>(parent);
}

ChunkNode::~ChunkNode() {
  // A split piece shares the base of its root, so only a node without a parent may release raw
  // memory; otherwise one block would be freed twice.
  if (!parent && rawAllocator != nullptr) rawAllocator->releaseRaw(ChunkRef{base, offset});
}

ChunkAllocator::ChunkAllocator(std::shared_ptr<RawAllocator> raw, int alignment)
    : raw_(std::move(raw)), alignment_(alignment) {}

// Nodes hold a bare pointer to the raw allocator, so used and free ones are dropped while raw_
// still lives.
ChunkAllocator::~ChunkAllocator() { purge(true); }

ChunkRef ChunkAllocator::acquireChunk(int size, bool separate, int alignment) {
  const int a = alignment == 0 ? alignment_ : alignment;
  if (size < 0) return ChunkRef{};
  if (!separate) {
    if (currentGroup_ != nullptr) {
      // Taken without split, so the parent's useCount is not raised here; releaseChunk likewise
      // does not lower it while a group is open.
      ChunkRef r = takeFromFreeList(*currentGroup_, size, false, a);
      if (!r.isNull()) return r;
    }
    ChunkRef r = takeFromFreeList(freeList_, size, true, a);
    if (!r.isNull()) return r;
  }
  ChunkRef r = raw_->allocRaw(size, a);
  if (r.isNull()) return r;
  totalBytes_ += size_t(size);
  RefPtr<ChunkNode> node = RefPtr<ChunkNode>::adopt(new ChunkNode);
  node->base = r.base;
  node->offset = r.offset;
  node->size = size;
  node->rawAllocator = raw_.get();
  used_[r] = node;
  return r;
}

ChunkRef ChunkAllocator::takeFromFreeList(FreeList& list, int size, bool split, int a) {
  const int A = alignment_;
  const bool misaligned = a > 0 && A % a != 0;
  const int pad = misaligned ? a - 1 : 0;
  // The extra a - 1 covers the worst rounding of the offset: size 100 at alignment 128 with
  // alignment_ 64 looks for 227 bytes.
  auto it = list.lower_bound(uint64_t(int64_t(size) + pad));
  if (it == list.end()) return ChunkRef{};
  RefPtr<ChunkNode> c = it->second;
  const uint64_t key = it->first;
  ChunkRef result{c->base, c->offset};
  if (misaligned) {
    const int rounded = (c->offset + a - 1) / a * a;
    size += rounded - c->offset;
    result.offset = rounded;
  }
  if (split && c->parent) c->parent->useCount += 1;
  const int64_t need = (int64_t(size) + A - 1) / A * A;
  // The chunk is cut only when something is left over: 256 bytes with a need of 192 give a used
  // piece of 192 and a free one of 64. Only the used piece counts in useCount.
  if (split && key > uint64_t(need)) {
    RefPtr<ChunkNode> first = RefPtr<ChunkNode>::adopt(new ChunkNode);
    first->base = c->base;
    first->offset = c->offset;
    first->size = int32_t(need);
    first->parent = c;
    used_[result] = first;
    c->useCount += 1;
    RefPtr<ChunkNode> second = RefPtr<ChunkNode>::adopt(new ChunkNode);
    second->base = c->base;
    second->offset = c->offset + int32_t(need);
    second->size = c->size - int32_t(need);
    second->parent = c;
    list.erase(it);
    list.emplace(uint64_t(second->size), second);
  } else {
    used_[result] = c;
    list.erase(it);
  }
  return result;
}

bool ChunkAllocator::releaseChunk(ChunkRef ref) {
  auto it = used_.find(ref);
  if (it == used_.end()) return false;
  RefPtr<ChunkNode> node = it->second;
  used_.erase(it);
  if (currentGroup_ != nullptr) {
    returnToFreeList(*currentGroup_, node, false);
  } else {
    returnToFreeList(freeList_, node, true);
  }
  return true;
}

void ChunkAllocator::returnToFreeList(FreeList& list, RefPtr<ChunkNode> node, bool merge) {
  list.emplace(uint64_t(node->size), node);
  if (!merge) return;
  RefPtr<ChunkNode> p = node->parent;
  while (p) {
    p->useCount -= 1;
    if (p->useCount != 0) break;
    // Free siblings must leave the list before the parent returns, or the same bytes could be
    // handed out twice.
    for (auto it = list.begin(); it != list.end();) {
      if (it->second->parent.get() == p.get()) {
        it = list.erase(it);
      } else {
        ++it;
      }
    }
    list.emplace(uint64_t(p->size), p);
    p = RefPtr<ChunkNode>(p->parent);
  }
}

void ChunkAllocator::purge(bool all) {
  if (all) {
    used_.clear();
    freeList_.clear();
    totalBytes_ = 0;
    return;
  }
  for (const auto& entry : freeList_) {
    // Pieces are skipped because totalBytes_ counts raw allocations, which belong to the root.
    if (!entry.second->parent) totalBytes_ -= size_t(entry.second->size);
  }
  freeList_.clear();
}

void ChunkAllocator::openReuseGroup() {
  groups_.push_back(std::make_shared<FreeList>());
  currentGroup_ = groups_.back().get();
}

void ChunkAllocator::closeReuseGroup() { currentGroup_ = nullptr; }

void ChunkAllocator::endGroupPhase() {
  for (const auto& group : groups_) {
    for (const auto& entry : *group) returnToFreeList(freeList_, entry.second, true);
  }
  groups_.clear();
  currentGroup_ = nullptr;
}

}  // namespace hnq
