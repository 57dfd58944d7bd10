// The loop execution. Each iteration runs the command list in order; a
// command's views start at offset + step x n, n being the iteration number or
// the iteration's entry of an index tensor. Iterations are dealt round-robin
// to the worker threads unless the loop asks for one thread (then they run in
// order, as recurrences need).
//
// Index tensors come from the network's data, so every view of every
// iteration is checked against its tensor before it is touched: a command
// whose destination would leave its tensor does nothing, one whose source
// would leave its tensor writes zeros.
#include "hnq_cpu/ops/while_loop.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "hnq_cpu/conv/convolution.h"
#include "hnq_cpu/cpu_backend.h"
#include "hnq_cpu/ops/raster.h"
#include "hnq_cpu/ops/run_parts.h"

namespace hnq {

namespace {

constexpr int kMaxLoopTensors = 1 << 16;

enum class CommandKind { None, Copy, Unary, Binary, MatMul };

// The reach of one view of a command: the lowest and highest element it
// touches, relative to the view's start.
struct Reach {
  int64_t low = 0, high = 0;
};

Reach boxReach(const int32_t size[3], const int32_t stride[3], bool contiguousRows) {
  Reach r;
  for (int k = 0; k < 3; ++k) {
    const int64_t s = contiguousRows && k == 2 ? 1 : stride[k];
    const int64_t span = s * (size[k] - 1);
    if (span < 0) r.low += span;
    else r.high += span;
  }
  return r;
}

UnitCopy unitCopyFor(int bytes) {
  switch (bytes) {
    case 2: return stridedCopy16;
    case 4: return stridedCopy32;
    case 8: return stridedCopy64;
    case 16: return stridedCopy128;
    default: return stridedCopy8;
  }
}

struct SlotPlan {
  int32_t tensor = 0;     // loop-table slot
  int32_t source = -1;    // -1: the loop counter; k >= 0: index tensor k
  int32_t offset = 0;
  int32_t step = 0;
  int32_t stride[3] = {0, 0, 0};
  Reach reach;
  int64_t elements = 0;       // of the slot's tensor, in floatBytes units
  int64_t indexEntries = 0;   // of the index tensor (general path)
};

struct CommandPlan {
  CommandKind kind = CommandKind::None;
  int32_t size[3] = {0, 0, 0};
  std::vector<SlotPlan> slots;
  int32_t code = 0;  // unary or binary operation
  UnaryElementKernel unary = nullptr;
  BinaryElementKernel binary = nullptr;
  // Bytes per element of the command's views: floatBytes, or 4 for an
  // element-wise command on int32 tensors.
  int elementBytes = 4;
  bool transposeA = false, transposeB = false;
};

struct LoopContext {
  // One matrix-product execution per command (null for other kinds).
  std::vector<std::shared_ptr<CPUMatMul>> executions;
};

class CPUWhile : public Execution {
 public:
  CPUWhile(CPUBackend* backend, const LoopParams* loop) : Execution(backend), cpu_(backend), loop_(loop) {
    // A table larger than any lowering builds is refused at resize.
    const int count = loop->tensorNumber();
    if (count > 0 && count <= kMaxLoopTensors) tensors_.assign(size_t(count), nullptr);
    const int parts = loop->x12() ? std::max(1, backend->threadNumber()) : 1;
    const size_t commands = loop->commands() != nullptr ? loop->commands()->size() : 0;
    contexts_.resize(size_t(parts));
    for (LoopContext& c : contexts_) c.executions.resize(commands);
  }

  ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    if (tensors_.empty()) return INVALID_VALUE;
    std::fill(tensors_.begin(), tensors_.end(), nullptr);
    if (!bind(loop_->inputIndexes(), inputs) || !bind(loop_->outputIndexes(), outputs)) return INVALID_VALUE;
    plans_.clear();
    scratch_ = nullptr;
    scratchBytes_ = 0;
    const auto* commands = loop_->commands();
    const size_t commandCount = commands != nullptr ? commands->size() : 0;
    plans_.resize(commandCount);
    const int P = int(contexts_.size());
    ChunkAllocator* dynamic = cpu_->dynamicAllocator();
    for (size_t c = 0; c < commandCount; ++c) {
      const LoopCommand* command = commands->Get(flatbuffers::uoffset_t(c));
      CommandPlan& plan = plans_[c];
      const ErrorCode planned = planCommand(command, &plan);
      if (planned != NO_ERROR) return planned;
      for (LoopContext& ctx : contexts_) ctx.executions[c].reset();
      const int E = plan.elementBytes;
      if (plan.kind == CommandKind::Unary && plan.slots[1].stride[2] != 1) {
        scratchBytes_ = std::max<int64_t>(scratchBytes_, int64_t(E) * plan.size[2]);
      } else if (plan.kind == CommandKind::Binary &&
                 (plan.slots[1].stride[2] != 1 || plan.slots[2].stride[2] != 1)) {
        scratchBytes_ = std::max<int64_t>(scratchBytes_, int64_t(2) * E * plan.size[2]);
      } else if (plan.kind == CommandKind::MatMul) {
        const ErrorCode code = planMatMul(plan, P, dynamic);
        if (code != NO_ERROR) return code;
      }
    }
    if (scratchBytes_ > 0) {
      const int64_t total = scratchBytes_ * std::max(1, cpu_->threadNumber());
      if (total > INT32_MAX) return OUT_OF_MEMORY;
      ChunkRef chunk = dynamic->acquireChunk(int(total), false);
      if (chunk.isNull()) return OUT_OF_MEMORY;
      scratch_ = chunk.address();
      // Planned for this op's run; later ops may reuse it afterwards.
      dynamic->releaseChunk(chunk);
    }
    return NO_ERROR;
  }

  ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>&) override {
    const int count = loop_->loopNumber();
    if (count <= 0 || plans_.empty()) return NO_ERROR;
    if (plans_.size() == 1 && plans_[0].kind == CommandKind::Copy) {
      runSingleCopy(inputs, count);
      return NO_ERROR;
    }
    if (contexts_.size() == 1) {
      for (int i = 0; i < count; ++i) runIteration(i, 0);
      return NO_ERROR;
    }
    const int T = int(contexts_.size());
    runCPUParts(cpu_, T, [&](int t) {
      for (int i = t; i < count; i += T) runIteration(i, t);
    });
    return NO_ERROR;
  }

 private:
  bool bind(const flatbuffers::Vector<int32_t>* indexes, const std::vector<Tensor*>& list) {
    if (indexes == nullptr) return true;
    if (indexes->size() > list.size()) return false;
    for (flatbuffers::uoffset_t i = 0; i < indexes->size(); ++i) {
      const int32_t slot = indexes->Get(i);
      if (slot < 0 || size_t(slot) >= tensors_.size()) return false;
      tensors_[size_t(slot)] = list[i];
    }
    return true;
  }

  // Reads one command into its plan; malformed commands (missing vectors,
  // slots outside the table or unbound) refuse the op.
  ErrorCode planCommand(const LoopCommand* command, CommandPlan* plan) {
    const ModelOp* op = command->op();
    if (op == nullptr) return NO_ERROR;
    int needed = 0;
    switch (op->type()) {
      case OpType_UnaryOp:
        if (op->paramsType() == OpParams_UnaryOpParams) {
          plan->kind = CommandKind::Unary;
          plan->code = op->paramsAsUnaryOpParams()->opType();
        } else {
          plan->kind = CommandKind::Copy;
        }
        needed = 2;
        break;
      case OpType_BinaryOp: {
        plan->kind = CommandKind::Binary;
        const BinaryOpParams* p = op->paramsAsBinaryOpParams();
        plan->code = p != nullptr ? p->opType() : 0;
        needed = 3;
        break;
      }
      case OpType_MatMul: {
        plan->kind = CommandKind::MatMul;
        const MatMulParams* p = op->paramsAsMatMulParams();
        plan->transposeA = p != nullptr && p->transposeA();
        plan->transposeB = p != nullptr && p->transposeB();
        needed = 3;
        break;
      }
      default:
        return NO_ERROR;
    }
    const auto* indexes = command->indexes();
    const auto* steps = command->steps();
    const auto* size = command->size();
    const auto* views = command->view();
    const auto* sources = command->iterIndexes();
    if (indexes == nullptr || int(indexes->size()) < needed || size == nullptr || size->size() < 3) return INVALID_VALUE;
    const int slots = plan->kind == CommandKind::MatMul ? std::min<int>(int(indexes->size()), 4) : needed;
    if (steps == nullptr || int(steps->size()) < slots || views == nullptr || int(views->size()) < slots ||
        (sources != nullptr && int(sources->size()) < slots))
      return INVALID_VALUE;
    for (int k = 0; k < 3; ++k) {
      plan->size[k] = size->Get(flatbuffers::uoffset_t(k));
      if (plan->size[k] < 0) return INVALID_VALUE;
    }
    plan->slots.resize(size_t(slots));
    for (int j = 0; j < slots; ++j) {
      const auto u = flatbuffers::uoffset_t(j);
      SlotPlan& s = plan->slots[size_t(j)];
      s.tensor = indexes->Get(u);
      if (!boundSlot(s.tensor)) return INVALID_VALUE;
      s.source = sources != nullptr ? sources->Get(u) : -1;
      if (s.source < -1) return INVALID_VALUE;
      // The fast path reads index tensors among the op's inputs, the general
      // path in the loop table; both are checked when the loop runs.
      s.step = steps->Get(u);
      const RegionView* view = views->Get(u);
      if (view == nullptr || view->strides() == nullptr || view->strides()->size() < 3) return INVALID_VALUE;
      s.offset = view->offset();
      for (int k = 0; k < 3; ++k) s.stride[k] = view->strides()->Get(flatbuffers::uoffset_t(k));
    }
    const int32_t e = plan->size[0], l = plan->size[1], h = plan->size[2];
    plan->elementBytes = cpu_->coreTable()->floatBytes;
    if (plan->kind == CommandKind::Unary || plan->kind == CommandKind::Binary) {
      const ErrorCode chosen = chooseElementKernel(plan);
      if (chosen != NO_ERROR) return chosen;
    }
    const int E = plan->elementBytes;
    for (int j = 0; j < slots; ++j) {
      SlotPlan& s = plan->slots[size_t(j)];
      // Sizes are fixed from resize to run; storage is checked when run.
      s.elements = storedElements(tensors_[size_t(s.tensor)], E);
      if (s.source >= 0 && size_t(s.source) < tensors_.size())
        s.indexEntries = storedElements(tensors_[size_t(s.source)], 4);
      if (plan->kind == CommandKind::MatMul) {
        // The product reads and writes whole dense matrices from the starts.
        const int64_t n = j == 0 ? int64_t(e) * h : j == 1 ? int64_t(e) * l : j == 2 ? int64_t(l) * h : h;
        s.reach = {0, n - 1};
      } else {
        // Element-wise commands write each destination row contiguously.
        const bool rows = j == 0 && plan->kind != CommandKind::Copy;
        s.reach = boxReach(plan->size, s.stride, rows);
      }
    }
    return NO_ERROR;
  }

  // Element-wise commands compute in their sources' type, as the unary and
  // binary executions do: float32 through the kernel table, int32 through
  // the integer kernels (a running sum of int32 slabs must add integers, not
  // their bit patterns read as floats). Sources of different types, or of
  // any other type, are not supported.
  ErrorCode chooseElementKernel(CommandPlan* plan) const {
    const ElementType t = tensors_[size_t(plan->slots[1].tensor)]->type;
    if (plan->kind == CommandKind::Binary) {
      const ElementType u = tensors_[size_t(plan->slots[2].tensor)]->type;
      if (u.code != t.code || u.bits != t.bits) return NOT_SUPPORTED;
    }
    const bool isFloat = t.code == 2 && t.bits == 32, isInt = t.code == 0 && t.bits == 32;
    if (!isFloat && !isInt) return NOT_SUPPORTED;
    if (isInt) plan->elementBytes = 4;
    if (plan->kind == CommandKind::Unary) {
      plan->unary = isFloat ? cpu_->coreTable()->unaryKernelForOp(plan->code, cpu_->precisionMode())
                            : unaryInt32KernelForOp(plan->code);
      return plan->unary != nullptr ? NO_ERROR : NOT_SUPPORTED;
    }
    plan->binary = isFloat ? cpu_->coreTable()->binaryKernelForOp(plan->code) : binaryInt32KernelForOp(plan->code);
    return plan->binary != nullptr ? NO_ERROR : NOT_SUPPORTED;
  }

  bool boundSlot(int32_t slot) const {
    return slot >= 0 && size_t(slot) < tensors_.size() && tensors_[size_t(slot)] != nullptr;
  }

  ErrorCode planMatMul(const CommandPlan& plan, int P, ChunkAllocator* dynamic) {
    const int s0 = plan.size[0], s1 = plan.size[1], s2 = plan.size[2];
    if (s0 < 1 || s1 < 1 || s2 < 1) return NO_ERROR;  // an empty product does nothing
    std::unique_ptr<Tensor> C(Tensor::createUnallocated({s0, s2}, kFloat32));
    std::unique_ptr<Tensor> A(Tensor::createUnallocated(plan.transposeA ? std::vector<int>{s1, s0}
                                                                        : std::vector<int>{s0, s1},
                                                        kFloat32));
    std::unique_ptr<Tensor> B(Tensor::createUnallocated(plan.transposeB ? std::vector<int>{s2, s1}
                                                                        : std::vector<int>{s1, s2},
                                                        kFloat32));
    std::unique_ptr<Tensor> bias;
    std::vector<Tensor*> ins{A.get(), B.get()};
    if (plan.slots.size() >= 4) {
      bias.reset(Tensor::createUnallocated({s2}, kFloat32));
      ins.push_back(bias.get());
    }
    const bool rowMajor = plan.slots[0].stride[0] != 1;
    const size_t c = size_t(&plan - plans_.data());
    ErrorCode code = NO_ERROR;
    if (P >= 2) dynamic->beginGroupPhase();
    for (int l = 0; l < P && code == NO_ERROR; ++l) {
      if (P >= 2) dynamic->openReuseGroup();
      auto execution = std::make_shared<CPUMatMul>(cpu_, plan.transposeA, plan.transposeB, rowMajor, P == 1);
      contexts_[size_t(l)].executions[c] = execution;
      code = execution->onResize(ins, {C.get()});
      if (P >= 2) dynamic->closeReuseGroup();
    }
    if (P >= 2) dynamic->endGroupPhase();
    return code;
  }

  // Elements of a tensor as its storage holds them.
  int64_t storedElements(const Tensor* t, int bytes) const {
    if (t == nullptr || bytes <= 0) return 0;
    return int64_t(cpu_->tensorSize(t, true)) / bytes;
  }
  int64_t elementsOf(const Tensor* t, int bytes) const {
    return t == nullptr || t->host == nullptr ? 0 : storedElements(t, bytes);
  }

  // The per-iteration number of a slot: the counter, or entry i of an index
  // tensor; false when the index tensor has no entry i.
  static bool iterationNumber(int32_t i, const Tensor* index, int32_t* n, int64_t entries) {
    if (index == nullptr) {
      *n = i;
      return true;
    }
    if (index->host == nullptr || i >= entries) return false;
    *n = reinterpret_cast<const int32_t*>(index->host)[i];
    return true;
  }

  static bool inside(int64_t start, const Reach& r, int64_t elements) {
    return start + r.low >= 0 && start + r.high < elements;
  }

  static void zeroRows(uint8_t* dst, const int32_t size[3], const int32_t stride[3], int E, bool contiguousRows) {
    for (int z = 0; z < size[0]; ++z)
      for (int y = 0; y < size[1]; ++y) {
        uint8_t* row = dst + ptrdiff_t(E) * (int64_t(z) * stride[0] + int64_t(y) * stride[1]);
        if (contiguousRows || stride[2] == 1) {
          std::memset(row, 0, size_t(size[2]) * size_t(E));
        } else {
          for (int x = 0; x < size[2]; ++x) std::memset(row + ptrdiff_t(E) * int64_t(x) * stride[2], 0, size_t(E));
        }
      }
  }

  static bool emptyBox(const int32_t size[3]) { return size[0] < 1 || size[1] < 1 || size[2] < 1; }

  // One copy command, index tensors read among the op's inputs, each element
  // sized by the source's type.
  void runSingleCopy(const std::vector<Tensor*>& inputs, int count) {
    const CommandPlan& plan = plans_[0];
    if (emptyBox(plan.size)) return;
    const SlotPlan& d = plan.slots[0];
    const SlotPlan& s = plan.slots[1];
    const Tensor* dst = tensors_[size_t(d.tensor)];
    const Tensor* src = tensors_[size_t(s.tensor)];
    const int E = std::max(1, (src->type.bits + 7) / 8);
    const Tensor* dstIndex = d.source >= 0 && size_t(d.source) < inputs.size() ? inputs[size_t(d.source)] : nullptr;
    const Tensor* srcIndex = s.source >= 0 && size_t(s.source) < inputs.size() ? inputs[size_t(s.source)] : nullptr;
    // An index input the op does not have gives no valid iteration.
    const bool dstMissing = d.source >= 0 && dstIndex == nullptr, srcMissing = s.source >= 0 && srcIndex == nullptr;
    const int64_t dstEntries = elementsOf(dstIndex, 4), srcEntries = elementsOf(srcIndex, 4);
    const int64_t N = elementsOf(src, E), Nd = elementsOf(dst, E);
    RasterSlice slice;
    for (int k = 0; k < 3; ++k) {
      slice.size[k] = plan.size[k];
      slice.src.stride[k] = s.stride[k];
      slice.dst.stride[k] = d.stride[k];
    }
    const UnitCopy unit = unitCopyFor(E);
    for (int i = 0; i < count; ++i) {
      int32_t dn = 0, sn = 0;
      if (dstMissing || !iterationNumber(i, dstIndex, &dn, dstEntries)) continue;
      const int64_t dstart = int64_t(d.offset) + int64_t(d.step) * dn;
      if (!inside(dstart, d.reach, Nd)) continue;
      uint8_t* out = dst->host + ptrdiff_t(E) * dstart;
      const bool valid = !srcMissing && iterationNumber(i, srcIndex, &sn, srcEntries);
      const int64_t sstart = int64_t(s.offset) + int64_t(s.step) * sn;
      if (valid && inside(sstart, s.reach, N)) {
        copyRegion(slice, E, src->host + ptrdiff_t(E) * sstart, out, unit);
      } else {
        zeroRows(out, plan.size, d.stride, E, false);
      }
    }
  }

  void runIteration(int32_t i, int t) {
    uint8_t* scratch = scratch_ != nullptr ? scratch_ + scratchBytes_ * t : nullptr;
    for (size_t c = 0; c < plans_.size(); ++c) {
      const CommandPlan& plan = plans_[c];
      if (plan.kind == CommandKind::None || emptyBox(plan.size)) continue;
      const int E = plan.elementBytes;
      uint8_t* p[4] = {nullptr, nullptr, nullptr, nullptr};
      bool sourcesInside = true, destinationInside = true;
      for (size_t j = 0; j < plan.slots.size(); ++j) {
        const SlotPlan& s = plan.slots[j];
        const Tensor* tensor = tensors_[size_t(s.tensor)];
        const Tensor* index =
            s.source >= 0 && size_t(s.source) < tensors_.size() ? tensors_[size_t(s.source)] : nullptr;
        int32_t n = 0;
        bool ok = !(s.source >= 0 && index == nullptr) && iterationNumber(i, index, &n, s.indexEntries);
        const int64_t start = int64_t(s.offset) + int64_t(s.step) * n;
        ok = ok && tensor->host != nullptr && inside(start, s.reach, s.elements);
        if (ok) p[j] = tensor->host + ptrdiff_t(E) * start;
        if (!ok) (j == 0 ? destinationInside : sourcesInside) = false;
      }
      if (!destinationInside) continue;
      const SlotPlan& d = plan.slots[0];
      if (!sourcesInside) {
        if (plan.kind == CommandKind::MatMul) std::memset(p[0], 0, size_t(plan.size[0]) * plan.size[2] * E);
        else zeroRows(p[0], plan.size, d.stride, E, plan.kind != CommandKind::Copy);
        continue;
      }
      switch (plan.kind) {
        case CommandKind::Copy: {
          RasterSlice slice;
          for (int k = 0; k < 3; ++k) {
            slice.size[k] = plan.size[k];
            slice.src.stride[k] = plan.slots[1].stride[k];
            slice.dst.stride[k] = d.stride[k];
          }
          copyRegion(slice, E, p[1], p[0], unitCopyFor(E));
          break;
        }
        case CommandKind::Unary:
          runUnary(plan, p, scratch, E);
          break;
        case CommandKind::Binary:
          runBinary(plan, p, scratch, E);
          break;
        case CommandKind::MatMul: {
          CPUMatMul* m = contexts_[size_t(t)].executions[c].get();
          if (m == nullptr) break;
          m->run(reinterpret_cast<const float*>(p[1]), reinterpret_cast<const float*>(p[2]),
                 reinterpret_cast<float*>(p[0]), plan.slots.size() >= 4 ? reinterpret_cast<const float*>(p[3]) : nullptr);
          break;
        }
        case CommandKind::None:
          break;
      }
    }
  }

  static ptrdiff_t rowOffset(const SlotPlan& s, int z, int y, int E) {
    return ptrdiff_t(E) * (int64_t(z) * s.stride[0] + int64_t(y) * s.stride[1]);
  }

  static void runUnary(const CommandPlan& plan, uint8_t* const p[4], uint8_t* scratch, int E) {
    const SlotPlan& d = plan.slots[0];
    const SlotPlan& s = plan.slots[1];
    const int n = plan.size[2];
    const bool gather = n != 1 && s.stride[2] != 1;
    const UnitCopy unit = unitCopyFor(E);
    for (int z = 0; z < plan.size[0]; ++z)
      for (int y = 0; y < plan.size[1]; ++y) {
        const uint8_t* in = p[1] + rowOffset(s, z, y, E);
        if (gather) {
          unit(scratch, in, n, s.stride[2], 1);
          in = scratch;
        }
        plan.unary(p[0] + rowOffset(d, z, y, E), in, n);
      }
  }

  static void runBinary(const CommandPlan& plan, uint8_t* const p[4], uint8_t* scratch, int E) {
    const SlotPlan& d = plan.slots[0];
    const SlotPlan& a = plan.slots[1];
    const SlotPlan& b = plan.slots[2];
    const int n = plan.size[2];
    const bool gather = n != 1 && (a.stride[2] != 1 || b.stride[2] != 1);
    const UnitCopy unit = unitCopyFor(E);
    for (int z = 0; z < plan.size[0]; ++z)
      for (int y = 0; y < plan.size[1]; ++y) {
        const uint8_t* x = p[1] + rowOffset(a, z, y, E);
        const uint8_t* w = p[2] + rowOffset(b, z, y, E);
        if (gather) {
          uint8_t* second = scratch + ptrdiff_t(E) * n;
          unit(scratch, x, n, a.stride[2], 1);
          unit(second, w, n, b.stride[2], 1);
          x = scratch;
          w = second;
        }
        plan.binary(p[0] + rowOffset(d, z, y, E), x, w, n, -1);
      }
  }

  CPUBackend* cpu_;
  const LoopParams* loop_;
  std::vector<Tensor*> tensors_;
  std::vector<LoopContext> contexts_;
  std::vector<CommandPlan> plans_;
  uint8_t* scratch_ = nullptr;
  int64_t scratchBytes_ = 0;
};

}  // namespace

Execution* createCPUWhile(CPUBackend* backend, const LoopParams* loop) { return new CPUWhile(backend, loop); }

}  // namespace hnq
