// Geometry lowering: the rule interface, the process-wide rule registry, the
// lowered-step records and their makers, and the linear slice makers.
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "hnq_core/backend.h"
#include "hnq_core/tensor.h"
#include "hnq_model/schema.h"

#include <flatbuffers/flatbuffers.h>

namespace hnq {

enum class GeometryMode : int { Basic = 0, PassThrough = 1, WithLoops = 2 };

class GeometryContext;

// One executable step. Reference counted; the count starts at 1.
class LoweredOp : public RefCounted {
 public:
  const ModelOp* op = nullptr;
  std::vector<Tensor*> inputs;
  std::vector<Tensor*> outputs;
  // Owns the op table when it was built during lowering (empty when op points into the model).
  std::shared_ptr<const uint8_t> opBytes;
  std::shared_ptr<Execution> execution;
  // The execution as the back end or the execution cache gave it, before any wrapper.
  std::shared_ptr<Execution> rawExecution;
  // The pipeline's description of the step (name, type name, flops) for callbacks.
  std::shared_ptr<void> info;
};

struct LoweredOpList {
  LoweredOpList() = default;
  ~LoweredOpList() { clear(); }
  LoweredOpList(const LoweredOpList&) = delete;
  LoweredOpList& operator=(const LoweredOpList&) = delete;
  LoweredOpList(LoweredOpList&& o) noexcept : ops(std::move(o.ops)), tensors(std::move(o.tensors)) { o.ops.clear(); }
  LoweredOpList& operator=(LoweredOpList&& o) noexcept {
    if (this != &o) {
      clear();
      ops = std::move(o.ops);
      tensors = std::move(o.tensors);
      o.ops.clear();
    }
    return *this;
  }
  // Drops every step's reference and every tensor.
  void clear();

  std::vector<LoweredOp*> ops;
  std::vector<std::shared_ptr<Tensor>> tensors;
};

class GeometryRule {
 public:
  virtual ~GeometryRule() = default;
  virtual bool lower(const ModelOp* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                     GeometryContext& ctx, LoweredOpList& list) const = 0;
  // True when the list kept from the previous resize was brought up to date in place.
  virtual bool relower(const ModelOp* op, const std::vector<Tensor*>& inputs,
                       const std::vector<Tensor*>& outputs, GeometryContext& ctx, LoweredOpList& list) const {
    return false;
  }
};

// Keeps the op whole.
class PassThroughRule : public GeometryRule {
 public:
  bool lower(const ModelOp* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
             GeometryContext& ctx, LoweredOpList& list) const override;
  bool relower(const ModelOp* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
               GeometryContext& ctx, LoweredOpList& list) const override;
};

constexpr int kGeometryOpTypeCount = 605;

// Stores the rule for every op type in the list (mode 0 or 2; other modes store nothing).
void registerGeometryRule(std::shared_ptr<GeometryRule> rule, const std::vector<int>& opTypes, int mode);
// The rule for an op type (0 to 604) in a mode; the pass-through rule when none is registered.
GeometryRule* findGeometryRule(int opType, GeometryMode mode);

// Whether a tensor can be lowered: raster slices address elements with 32-bit
// sizes, offsets and strides, so its element count (channels padded to four,
// as the packed layout stores them) must fit in an int32.
bool tensorAddressable(const Tensor* t);

// The working state of lowering: the shared Raster op table, constant tensors
// (cached per key, or kept until the next encode) and a pool of Raster steps.
class GeometryContext {
 public:
  GeometryContext(std::shared_ptr<Backend> constBackend, int forwardType);
  ~GeometryContext();
  GeometryContext(const GeometryContext&) = delete;
  GeometryContext& operator=(const GeometryContext&) = delete;

  // Releases the constant tensors made under keys without a cache entry.
  void clearTemporaries();
  // The key's cached constants; a key seen for the first time gets an empty
  // entry (so that makeConstTensor keeps what it makes there) and an empty result.
  std::vector<std::shared_ptr<Tensor>>& cachedConstTensors(const void* key);
  // A constant tensor with static memory on the constant back end; empty on failure.
  std::shared_ptr<Tensor> makeConstTensor(const void* key, const std::vector<int>& shape, ElementType type,
                                          DimensionType dimType);
  bool allocConstMemory(Tensor* tensor);
  // Appends the Raster steps that make a virtual tensor real (its origins first).
  void materializeVirtual(Tensor* tensor, LoweredOpList& list);
  void appendRasterOp(Tensor* tensor, LoweredOpList& list);
  // Keeps the list's Raster steps for reuse (the list is not changed).
  void recycleRasterOps(LoweredOpList& list);

  int forwardType() const { return forwardType_; }
  // Set when materialisation met a cycle of views (only a damaged model makes
  // one); the driver then fails instead of recursing without end.
  bool failed() const { return failed_; }
  void resetFailure() { failed_ = false; }
  Backend* constBackend() const { return constBackend_.get(); }

 private:
  std::shared_ptr<const uint8_t> rasterOp_;
  std::map<const void*, std::vector<std::shared_ptr<Tensor>>> constCache_;
  std::vector<std::shared_ptr<Tensor>> empty_;
  std::vector<std::shared_ptr<Tensor>> temporaries_;
  std::shared_ptr<Backend> constBackend_;
  int forwardType_ = 0;
  std::vector<LoweredOp*> rasterOpPool_;
  std::vector<const Tensor*> materializing_;
  bool failed_ = false;
};

// One scheduled op of a pipeline.
struct OpUnit {
  const ModelOp* op = nullptr;
  std::vector<Tensor*> inputs;
  std::vector<Tensor*> outputs;
  int kind = 0;  // 1: a constant op, computed and folded at resize time
  LoweredOpList lowered;  // what the op's rule produced, kept for relowering
  LoweredOpList execute;  // what the pipeline allocates and runs
};

// True when some output has an extent below 1.
bool hasEmptyOutput(const OpUnit& unit);
// Marks the ops computed once per resize (kind 1, outputs constant), with the
// chains that produce inputs shape inference reads. True when such an input
// was not constant already: an output shape then depends on content the net
// computes.
bool markConstantOps(std::vector<OpUnit>& units);

// Appends src's steps to dst, each after the Raster steps that make the
// virtual inputs it reads real; dst takes a copy of src's tensors.
void collectLoweredOps(LoweredOpList& src, LoweredOpList& dst, GeometryContext& ctx);

// Shape inference, folding of constant units on the constant back end and
// lowering of the others: 0, or 1 (storage), 2 (lowering or a folding step
// failed), 3 (shape), 4 (no execution for a folding step).
int runShapeAndGeometry(std::vector<OpUnit>& units, GeometryContext& ctx, const std::shared_ptr<Backend>& constBackend,
                        GeometryMode mode);

// Once per process: the rule registry and every rule of the table.
void initGeometryRules();
void registerAllGeometryRules();

// Writes a PoolParams table and a Pooling op into the caller's builder; the
// caller finishes the builder with the returned offset.
flatbuffers::Offset<ModelOp> makePoolOp(flatbuffers::FlatBufferBuilder& builder, std::pair<int, int> kernel,
                                        std::pair<int, int> stride, int8_t type, int8_t padType,
                                        std::pair<int, int> pad, bool isGlobal, int8_t extra);

// A While op table running the loop, named like `named` when that has a
// name; the caller finishes the builder with the returned offset.
flatbuffers::Offset<ModelOp> makeLoopOpTable(flatbuffers::FlatBufferBuilder& builder, const ModelOp* named,
                                             flatbuffers::Offset<LoopParams> loop);

// Step makers: each returns a new step holding one reference for the caller.
LoweredOp* makeLoweredOp(flatbuffers::FlatBufferBuilder& builder, const std::vector<Tensor*>& inputs,
                         const std::vector<Tensor*>& outputs);
LoweredOp* makeBinaryOp(int operation, Tensor* in0, Tensor* in1, Tensor* out);
LoweredOp* makeUnaryOp(int operation, Tensor* in, Tensor* out);
LoweredOp* makeReduceOp(int operation, Tensor* in, Tensor* out);
LoweredOp* makeMatMulOp(Tensor* a, Tensor* b, Tensor* c, Tensor* bias, bool transposeA, bool transposeB);

// A slice copying count elements from origin[srcOffset] to [dstOffset].
RasterSlice makeLinearSlice(Tensor* origin, int srcOffset, int count, int dstOffset);
// Makes t virtual with exactly that one slice.
void setLinearView(Tensor* t, Tensor* origin, int srcOffset, int count, int dstOffset);

}  // namespace hnq
