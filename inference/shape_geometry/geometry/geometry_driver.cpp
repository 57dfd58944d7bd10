#include <android/log.h>
#include <flatbuffers/flatbuffers.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>

#include "hnq_core/utils.h"
#include "hnq_geometry/geometry.h"
#include "hnq_model/names.h"
#include "hnq_shape/shape_rules.h"

namespace hnq {
namespace {

const char* opName(const ModelOp* op) {
  return op != nullptr && op->name() != nullptr ? op->name()->c_str() : "";
}

// The op's type and the extents of the inputs it was given, beside the shape
// error: with the rule's own line (the field at fault) it tells what the op
// could not shape.
void logShapeContext(const OpUnit& unit) {
  std::string inputs;
  for (size_t k = 0; k < unit.inputs.size(); ++k) {
    const Tensor* t = unit.inputs[k];
    inputs += " input " + std::to_string(k) + " [";
    for (int i = 0; t != nullptr && i < t->dimensionCount; ++i)
      inputs += (i != 0 ? "," : "") + std::to_string(t->dims[i].extent);
    inputs += "]";
  }
  const char* type = unit.op != nullptr ? opTypeName(unit.op->type()) : "";
  __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "  %s %s:%s\n", type[0] != '\0' ? type : "op",
                      opName(unit.op), inputs.empty() ? " no inputs" : inputs.c_str());
}

// An output is rebuilt from scratch on every encode: a description shared with
// another tensor is replaced by a fresh one (keeping the role), an own one
// loses its back end and, unless its content is folded, its storage.
void resetOutput(Tensor* t, bool constantUnit) {
  TensorDescription* d = getTensorDescription(t);
  if (!d->isMutable) return;
  if (d->refCount() >= 2) {
    const TensorRole role = d->role;
    auto* fresh = new TensorDescription();
    fresh->format = DataFormat_NCHW;
    fresh->role = role;
    for (int i = 0; i < kMaxTensorDimensions; ++i) fresh->dimensions[i] = d->dimensions[i];
    *t->descriptionRef = RefPtr<TensorDescription>::adopt(fresh);
    t->dims = fresh->dimensions;
    return;
  }
  d->backend = nullptr;
  if (!constantUnit) {
    delete d->bufferHandle;
    d->bufferHandle = nullptr;
  }
}

// Raster slices address elements with 32-bit sizes, offsets and strides:
// a tensor with more elements than that, counted with its channels padded
// to four as the packed layout stores them, cannot be lowered, so its shape
// fails the resize.
bool addressable(const Tensor* t) {
  int64_t n = 1;
  for (int i = 0; i < t->dimensionCount; ++i) {
    const int64_t e = std::max(t->dims[i].extent, 0);
    n *= i == 1 ? (e + 3) / 4 * 4 : e;
    if (n > INT32_MAX) return false;
  }
  return true;
}

bool unitAddressable(const OpUnit& unit) {
  for (const Tensor* t : unit.inputs)
    if (t != nullptr && !addressable(t)) return false;
  for (const Tensor* t : unit.outputs)
    if (t != nullptr && !addressable(t)) return false;
  return true;
}

bool holdsContent(const Tensor* t) { return t->host != nullptr || t->device != 0 || t->byteSize() == 0; }

bool inputsHaveContent(const LoweredOp* step) {
  const int type = step->op != nullptr ? int(step->op->type()) : -1;
  for (size_t i = 0; i < step->inputs.size(); ++i) {
    const Tensor* t = step->inputs[i];
    if (type == OpType_Raster && i == 0) {
      for (const RasterSlice& s : getTensorDescription(t)->regions)
        if (s.origin != nullptr && !holdsContent(s.origin)) return false;
      continue;
    }
    if (opNeedsInputContent(type, int(i)) && !holdsContent(t)) return false;
  }
  return true;
}

int lowerUnit(OpUnit& unit, GeometryRule* rule, GeometryContext& ctx) {
  if (!rule->relower(unit.op, unit.inputs, unit.outputs, ctx, unit.lowered)) {
    unit.lowered.clear();
    if (!rule->lower(unit.op, unit.inputs, unit.outputs, ctx, unit.lowered)) return 2;
  }
  return 0;
}

int foldUnit(OpUnit& unit, GeometryContext& ctx, GeometryContext& fold, Backend* backup) {
  GeometryRule* rule = findGeometryRule(int(unit.op->type()), GeometryMode::WithLoops);
  if (lowerUnit(unit, rule, ctx) != 0) {
    __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "Const Folder Error in geometry for %s\n",
                        opName(unit.op));
    return 2;
  }
  collectLoweredOps(unit.lowered, unit.execute, fold);
  for (Tensor* out : unit.outputs) fold.materializeVirtual(out, unit.execute);
  if (fold.failed() || ctx.failed()) return 2;
  for (LoweredOp* step : unit.execute.ops) {
    if (step->execution == nullptr) {
      step->execution.reset(backup->onCreateExecution(step->inputs, step->outputs, step->op));
      // An execution that could not set itself up (e.g. a Scale with no
      // factors) is refused here as the pipeline refuses it; running it would
      // read parameters it never made.
      if (step->execution != nullptr && !step->execution->valid()) step->execution.reset();
      if (step->execution == nullptr) {
        __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "Const Folder Error for %s\n", opName(unit.op));
        return 4;
      }
    }
    for (Tensor* out : step->outputs) {
      TensorDescription* d = getTensorDescription(out);
      if (d->backend != nullptr) continue;
      computeStrides(out);
      if (!acquireTensorMemory(backup, out, STORAGE_STATIC)) return 1;
      d->backend = backup;
    }
    // Everything a folding step reads must already hold content; in a damaged
    // model a constant chain can read a tensor that only a later op writes.
    if (!inputsHaveContent(step)) {
      __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "Const Folder Error for %s\n", opName(unit.op));
      return 2;
    }
    if (step->execution->onResize(step->inputs, step->outputs) != NO_ERROR) return 2;
    if (step->execution->onExecute(step->inputs, step->outputs) != NO_ERROR) return 2;
  }
  fold.recycleRasterOps(unit.execute);
  unit.execute.clear();
  return 0;
}

int shapeAndGeometry(std::vector<OpUnit>& units, GeometryContext& ctx, GeometryContext& fold,
                     Backend* backup, GeometryMode mode) {
  for (OpUnit& unit : units) {
    unit.execute.clear();
    const bool constant = unit.kind == 1;
    for (Tensor* out : unit.outputs) resetOutput(out, constant);
    if (!computeOpOutputShape(unit.op, unit.inputs, unit.outputs) || !unitAddressable(unit)) {
      __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "Compute Shape Error for %s\n", opName(unit.op));
      logShapeContext(unit);
      return 3;
    }
    for (Tensor* out : unit.outputs) padDimensionsToFour(out);
    if (constant && !hasEmptyOutput(unit)) {
      const int code = foldUnit(unit, ctx, fold, backup);
      if (code != 0) return code;
    }
  }
  for (OpUnit& unit : units) {
    if (unit.kind == 1 || hasEmptyOutput(unit)) continue;
    GeometryRule* rule = findGeometryRule(int(unit.op->type()), mode);
    if (lowerUnit(unit, rule, ctx) != 0) {
      // Rules that refuse an op (an axis out of range, a view that would
      // leave a tensor) fail the resize; name the op.
      __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "Geometry Error for %s\n", opName(unit.op));
      return 2;
    }
    collectLoweredOps(unit.lowered, unit.execute, ctx);
    for (Tensor* out : unit.outputs) {
      TensorDescription* d = getTensorDescription(out);
      if (d->role != ROLE_OUTPUT) continue;
      delete d->bufferHandle;
      d->bufferHandle = nullptr;
      ctx.materializeVirtual(out, unit.execute);
    }
    if (ctx.failed()) return 2;
  }
  return 0;
}

}  // namespace

bool tensorAddressable(const Tensor* t) { return addressable(t); }

int runShapeAndGeometry(std::vector<OpUnit>& units, GeometryContext& ctx, const std::shared_ptr<Backend>& constBackend,
                        GeometryMode mode) {
  GeometryContext fold(constBackend, 0);
  ctx.resetFailure();
  return shapeAndGeometry(units, ctx, fold, constBackend.get(), mode);
}

flatbuffers::Offset<ModelOp> makePoolOp(flatbuffers::FlatBufferBuilder& builder, std::pair<int, int> kernel,
                                        std::pair<int, int> stride, int8_t type, int8_t padType,
                                        std::pair<int, int> pad, bool isGlobal, int8_t extra) {
  PoolParamsBuilder params(builder);
  params.add_kernelX(kernel.first);
  params.add_kernelY(kernel.second);
  params.add_strideX(stride.first);
  params.add_strideY(stride.second);
  params.add_type(type);
  params.add_padType(padType);
  params.add_padX(pad.first);
  params.add_padY(pad.second);
  params.add_isGlobal(isGlobal);
  if (extra != 0) params.add_x28(extra);
  auto p = params.Finish();
  ModelOpBuilder op(builder);
  op.add_paramsType(OpParams_PoolParams);
  op.add_params(p.Union());
  op.add_type(OpType_Pooling);
  return op.Finish();
}

void initGeometryRules() {
  static std::once_flag once;
  std::call_once(once, [] {
    findGeometryRule(0, GeometryMode::Basic);  // creates the registry
    registerAllGeometryRules();
  });
}

}  // namespace hnq
