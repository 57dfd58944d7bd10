// The load-time validation pass. Verification proves that a buffer is a
// well-formed ModelGraph; it does not prove that the values in it can be used as
// indexes. Every later stage of the engine indexes tensor tables, registries and
// constant buffers with such values, so this pass checks them once, when the
// model is loaded, and refuses the model with one log line at the first fault.
#include <android/log.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "hnq_model/data_type.h"
#include "hnq_model/names.h"
#include "hnq_model/verify.h"

namespace hnq {
namespace {

constexpr char kLogTag[] = "HNQJNI";

// Copy regions and loop command boxes have three extents and three strides.
constexpr uint32_t kRegionRank = 3;

// The engine sizes tensors with int; larger constants cannot be loaded.
constexpr uint64_t kMaxConstantBytes = 0x7fffffffu;

// A FlatBuffers vector field left out of the file reads as null. Counting it as 0 lets the loops
// below skip it and the minimum-length checks refuse it.
template <typename T>
uint32_t lengthOf(const flatbuffers::Vector<T>* vector) {
  return vector == nullptr ? 0 : vector->size();
}

// Walks the graph top down and keeps no state. Each check returns true or the false that refuse()
// gives, and callers pass that false straight up, so the walk ends at the first fault. The what,
// index and role arguments only word the log line.
class ModelValidator {
 public:
  bool graph(const ModelGraph& graph) {
    // The number of tensor names is the size of the tensor table: with 10 names, indexes 0 to 9
    // pass, and with none every index is refused.
    const int tensorCount = static_cast<int>(lengthOf(graph.tensorName()));
    if (!ops(graph.oplist(), tensorCount, "op")) return false;
    // Copy regions of the main graph are checked only when its usage is 2.
    if (!tensorDescs(graph.tensorDescs(), tensorCount, graph.usage() == 2)) return false;
    const auto* subgraphs = graph.subgraphs();
    for (uint32_t s = 0; s < lengthOf(subgraphs); ++s) {
      if (!subgraph(*subgraphs->Get(s), static_cast<int>(s))) return false;
    }
    return true;
  }

 private:
  // The format string is argument 2 because the implicit this counts as 1. Returning false lets a
  // caller log and fail in one statement; vsnprintf cuts longer messages to 255 characters.
  __attribute__((format(printf, 2, 3))) bool refuse(const char* format, ...) {
    char text[256];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    __android_log_print(ANDROID_LOG_ERROR, kLogTag, "Invalid model: %s\n", text);
    return false;
  }

  bool ops(const flatbuffers::Vector<flatbuffers::Offset<ModelOp>>* list, int tensorCount,
           const char* what) {
    for (uint32_t i = 0; i < lengthOf(list); ++i) {
      if (!op(*list->Get(i), static_cast<int>(i), tensorCount, what)) return false;
    }
    return true;
  }

  // Kept apart from op() because the ops inside loop commands get this check alone; their operands
  // are checked as slots in loop().
  bool opType(const ModelOp& op, int index, const char* what) {
    const int type = op.type();
    if (type < 0 || type >= kOpTypeCount) {
      return refuse("%s %d has type %d, outside 0..%d", what, index, type, kOpTypeCount - 1);
    }
    return true;
  }

  // An absent or empty list passes, so a caller that needs at least one entry must check that
  // itself, as constant() does for its output.
  bool tensorIndexes(const flatbuffers::Vector<int32_t>* indexes, int tensorCount, const char* what,
                     int index, const char* role) {
    for (uint32_t k = 0; k < lengthOf(indexes); ++k) {
      const int32_t tensor = indexes->Get(k);
      if (tensor < 0 || tensor >= tensorCount) {
        return refuse("%s %d %s %u is tensor %d, the model has %d tensors", what, index, role, k,
                      tensor, tensorCount);
      }
    }
    return true;
  }

  bool op(const ModelOp& op, int index, int tensorCount, const char* what) {
    if (!opType(op, index, what)) return false;
    if (!tensorIndexes(op.inputIndexes(), tensorCount, what, index, "input")) return false;
    if (!tensorIndexes(op.outputIndexes(), tensorCount, what, index, "output")) return false;
    const int type = op.type();
    if (type == OpType_Const || type == OpType_TrainableParam) {
      if (!constant(op, index, what)) return false;
    }
    // This goes by the parameter table held, not by the op type: the accessor gives null unless
    // the union holds LoopParams, so loop parameters are checked on whichever op carries them.
    if (const LoopParams* loop = op.paramsAsLoopParams()) {
      if (!this->loop(*loop, op, index, what)) return false;
    }
    return true;
  }

  // A constant is loaded into the slot of its first output from the one vector
  // that matches its data type, as many bytes as its shape needs.
  bool constant(const ModelOp& op, int index, const char* what) {
    if (lengthOf(op.outputIndexes()) == 0) {
      return refuse("constant %s %d has no output", what, index);
    }
    // Also null when the op carries a different parameter table.
    const TensorData* data = op.paramsAsTensorData();
    if (data == nullptr) return refuse("constant %s %d has no tensor data", what, index);

    // Element count as the tensor layer sizes it: channels (extent 1) round up
    // to a multiple of 4 in NC4HW4; an extent below 1 leaves the shape unknown
    // and the constant without storage.
    uint64_t count = 1;
    // For example, {1, 5, 2, 2} counts 1 * 8 * 2 * 2 = 32 elements in NC4HW4 and 20 in the other
    // formats. Without dims the count stays 1, a single element.
    const auto* dims = data->dims();
    for (uint32_t d = 0; d < lengthOf(dims); ++d) {
      int64_t extent = dims->Get(d);
      // Accepts the constant before its data type and vectors are looked at, since nothing will be
      // copied into it.
      if (extent < 1) return true;
      if (d == 1 && data->format() == DataFormat_NC4HW4) extent = (extent + 3) / 4 * 4;
      count *= static_cast<uint64_t>(extent);
      // Testing after each factor keeps the product from wrapping: count is below 2^31 before the
      // multiplication and an extent is at most about 2^31, so the result fits in 64 bits.
      if (count > kMaxConstantBytes) {
        return refuse("constant %s %d is too large", what, index);
      }
    }

    const int32_t code = data->dataType();
    uint64_t needed = 0;
    uint64_t held = 0;
    bool hasSource = true;
    // Handled apart because elementKindOf gives None for this code, which would make the size 0.
    // Each half takes two entries of uint8s, so 6 elements need 12.
    if (code == DT_HALF) {
      needed = count * 2;
      held = lengthOf(data->uint8s());
      hasSource = data->uint8s() != nullptr;
    } else {
      needed = count * static_cast<uint64_t>(elementBytes(elementKindOf(code)));
      switch (code) {
        case DT_FLOAT:
          // Widened before multiplying, so the byte count cannot wrap where size_t has 32 bits.
          held = uint64_t{lengthOf(data->floats())} * sizeof(float);
          hasSource = data->floats() != nullptr;
          break;
        case DT_INT32:
          held = uint64_t{lengthOf(data->int32s())} * sizeof(int32_t);
          hasSource = data->int32s() != nullptr;
          break;
        case DT_UINT8:
        case DT_QUINT8:
          held = lengthOf(data->uint8s());
          hasSource = data->uint8s() != nullptr;
          break;
        case DT_INT8:
          held = lengthOf(data->int8s());
          hasSource = data->int8s() != nullptr;
          break;
        // Codes such as DT_INT64 and DT_BOOL have an element size but no source vector among these
        // cases, so a constant of that type is refused below.
        default:
          hasSource = false;
          break;
      }
    }
    // The count is at least 1 here, so needed is 0 only for a code without an element size. A
    // vector that is present but empty passes this test and fails the length test below.
    if (!hasSource || needed == 0) {
      return refuse("constant %s %d has no data for data type %d", what, index, code);
    }
    // The earlier limit was on elements, this one is on bytes: 0x20000000 floats pass the first
    // but need 0x80000000 bytes, one more than allowed.
    if (needed > kMaxConstantBytes) return refuse("constant %s %d is too large", what, index);
    // A longer vector than needed is accepted.
    if (held < needed) {
      return refuse("constant %s %d needs %llu bytes of data, its vector holds %llu", what, index,
                    static_cast<unsigned long long>(needed), static_cast<unsigned long long>(held));
    }
    return true;
  }

  bool regionView(const RegionView* view, const char* what, int index) {
    if (view == nullptr || lengthOf(view->strides()) < kRegionRank) {
      return refuse("%s %d has a view without %u strides", what, index, kRegionRank);
    }
    return true;
  }

  bool tensorDescs(const flatbuffers::Vector<flatbuffers::Offset<TensorDesc>>* descs,
                   int tensorCount, bool regionsAreRead) {
    for (uint32_t i = 0; i < lengthOf(descs); ++i) {
      const TensorDesc& desc = *descs->Get(i);
      const int d = static_cast<int>(i);
      if (desc.index() < 0 || desc.index() >= tensorCount) {
        return refuse("tensor description %d is for tensor %d, the model has %d tensors", d,
                      desc.index(), tensorCount);
      }
      // The described tensor's index is checked in either case; only the regions depend on the
      // flag.
      if (!regionsAreRead) continue;
      const auto* regions = desc.regions();
      for (uint32_t r = 0; r < lengthOf(regions); ++r) {
        const CopyRegion& region = *regions->Get(r);
        if (region.origin() < 0 || region.origin() >= tensorCount) {
          return refuse("tensor description %d copies from tensor %d, the model has %d tensors", d,
                        region.origin(), tensorCount);
        }
        if (lengthOf(region.size()) < kRegionRank) {
          return refuse("tensor description %d has a region without %u extents", d, kRegionRank);
        }
        if (!regionView(region.src(), "tensor description", d)) return false;
        if (!regionView(region.dst(), "tensor description", d)) return false;
      }
    }
    return true;
  }

  // Views a loop command's op reads: the result, then its operands.
  static uint32_t viewsNeeded(const ModelOp* op) {
    if (op == nullptr) return 1;
    switch (op->type()) {
      case OpType_UnaryOp:
        return 2;
      case OpType_BinaryOp:
      case OpType_MatMul:
        return 3;
      default:
        return 1;
    }
  }

  // Accepts lowest up to slotCount - 1. Slots are numbered within the loop, not in the model's
  // tensor table, so they are held against the loop's own tensorNumber.
  bool slots(const flatbuffers::Vector<int32_t>* indexes, int32_t slotCount, int32_t lowest,
             const char* what, int index, const char* role) {
    for (uint32_t k = 0; k < lengthOf(indexes); ++k) {
      const int32_t slot = indexes->Get(k);
      if (slot < lowest || slot >= slotCount) {
        return refuse("loop of %s %d: %s %u is slot %d of %d", what, index, role, k, slot,
                      slotCount);
      }
    }
    return true;
  }

  bool loop(const LoopParams& loop, const ModelOp& op, int index, const char* what) {
    const int32_t slotCount = loop.tensorNumber();
    // Binding fewer slots than the op has tensors is fine; one more would have no tensor of the op
    // behind it.
    if (lengthOf(loop.inputIndexes()) > lengthOf(op.inputIndexes()) ||
        lengthOf(loop.outputIndexes()) > lengthOf(op.outputIndexes())) {
      return refuse("loop of %s %d binds more slots than the op has tensors", what, index);
    }
    if (!slots(loop.inputIndexes(), slotCount, 0, what, index, "input")) return false;
    if (!slots(loop.outputIndexes(), slotCount, 0, what, index, "output")) return false;
    const auto* commands = loop.commands();
    for (uint32_t c = 0; c < lengthOf(commands); ++c) {
      const LoopCommand& command = *commands->Get(c);
      // The length of indexes sets how many views the command has, and the other per-view lists
      // are measured against it. A MatMul with 3 indexes needs at least 3 steps and 3 views; with
      // 2 indexes it is refused at once.
      const uint32_t views = lengthOf(command.indexes());
      if (command.op() != nullptr && !opType(*command.op(), index, "loop command op of")) {
        return false;
      }
      // Must come before the view loop below, which calls Get(v) for each v under views without a
      // further length check. The iterIndexes list may be absent, but if present it must cover
      // every view.
      if (views < viewsNeeded(command.op()) || lengthOf(command.size()) < kRegionRank ||
          lengthOf(command.steps()) < views || lengthOf(command.view()) < views ||
          (command.iterIndexes() != nullptr && lengthOf(command.iterIndexes()) < views)) {
        return refuse("loop of %s %d: command %u is missing views, steps or extents", what, index,
                      c);
      }
      if (!slots(command.indexes(), slotCount, 0, what, index, "view")) return false;
      // Here -1 is accepted as well as the loop's slots.
      if (!slots(command.iterIndexes(), slotCount, -1, what, index, "iteration source")) {
        return false;
      }
      for (uint32_t v = 0; v < views; ++v) {
        if (!regionView(command.view()->Get(v), "loop of op", index)) return false;
      }
    }
    return true;
  }

  bool subgraph(const SubGraph& graph, int index) {
    // Sub-graph indexes refer to the sub-graph's own tensor names, not to the main graph's table,
    // so both its nodes and its descriptions are checked against this count.
    const int tensorCount = static_cast<int>(lengthOf(graph.tensorNames()));
    if (!tensorIndexes(graph.inputs(), tensorCount, "sub-graph", index, "input")) return false;
    if (!tensorIndexes(graph.outputs(), tensorCount, "sub-graph", index, "output")) return false;
    if (!ops(graph.nodes(), tensorCount, "sub-graph node")) return false;
    // Regions are passed over here whatever the main graph's usage is.
    return tensorDescs(graph.tensorDescs(), tensorCount, false);
  }
};

}  // namespace

// The graph must already have passed verifyModelGraph, because the walk follows its offsets and
// vector lengths without comparing them with the buffer's size.
bool validateModelGraph(const ModelGraph& graph) { return ModelValidator().graph(graph); }

}  // namespace hnq
