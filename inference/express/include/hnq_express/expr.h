// The expression graph: nodes (one op or one input each), the variables that
// name their outputs, and the lazily computed state behind them.
//
// Building or editing a graph computes nothing. Reading a variable computes
// the shapes it needs and, for an op node, builds and runs a run cache on the
// calling thread's current executor; writing or reshaping an input only marks
// what depends on it, so the next read recomputes exactly what changed.
// Failures give a false, null or empty result; nothing throws.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hnq_core/backend.h"
#include "hnq_core/tensor.h"
#include "hnq_model/model_format.h"

namespace hnq::express {

class ExprNode;
class Variable;
class RunCache;
struct RunUnit;

using VarPtr = std::shared_ptr<Variable>;
using NodePtr = std::shared_ptr<ExprNode>;
using VarList = std::vector<VarPtr>;

enum VariableLayout : int32_t { LAYOUT_NHWC = 0, LAYOUT_NC4HW4 = 1, LAYOUT_NCHW = 2 };

enum InputKind : int32_t { INPUT_PLACEHOLDER = 0, INPUT_CONSTANT = 1, INPUT_TRAINABLE = 2 };

// How an input node takes the caller's data block: copied, taken over (the
// block must come from the engine's 64-byte aligned allocator and is freed
// with the tensor), or used in place and never freed by the node.
enum MemoryUse : int32_t { MEMORY_COPY = 0, MEMORY_TAKE = 1, MEMORY_REFER = 2 };

struct VariableInfo {
  int32_t layout = LAYOUT_NC4HW4;
  std::vector<int32_t> dims;
  ElementType type = kFloat32;
  int32_t size = 0;

  // Recomputes `size` from dims and layout: 1 without dims, 0 as soon as a
  // dimension is 0 or less, dimension 1 rounded up to 4 for NC4HW4.
  void syncSize();
};

// Owner of a finished op table (the FlatBuffers root at storage + offset).
struct OpBuffer {
  OpBuffer() = default;
  ~OpBuffer() { delete[] storage; }
  OpBuffer(const OpBuffer&) = delete;
  OpBuffer& operator=(const OpBuffer&) = delete;
  uint64_t allocatedSize = 0;
  uint64_t offset = 0;
  uint8_t* storage = nullptr;
};

// Shapes, tensors and computation links of one node; shared with the run
// units and run caches that compute it.
struct ExprNodeState {
  explicit ExprNodeState(int outputCount);
  // Wraps a given tensor as the one output.
  ExprNodeState(Tensor* tensor, bool owns);
  ~ExprNodeState();
  ExprNodeState(const ExprNodeState&) = delete;
  ExprNodeState& operator=(const ExprNodeState&) = delete;

  std::vector<VariableInfo> outputInfos;
  std::vector<Tensor*> outputTensors;
  std::vector<bool> contentNeeded;
  std::vector<bool> shapeNeedsContent;
  std::shared_ptr<RunUnit> unit;
  std::shared_ptr<RunCache> cache;
  int32_t cacheOffset = 0;
  uint8_t infoDirty = 1;
  uint8_t contentDirty = 1;
  uint8_t ownsTensors = 1;
  Tensor* hostCopy = nullptr;
  std::shared_ptr<Backend> keepBackend;
  // The state whose memory this one's tensor reads in place (a clone's
  // constant): kept alive as long as this state.
  std::shared_ptr<const ExprNodeState> keepSource;
};

class ExprNode {
 public:
  static NodePtr createInput(const VariableInfo& info, const void* data, InputKind kind,
                             MemoryUse use = MEMORY_COPY);
  static NodePtr createFromBuffer(std::shared_ptr<OpBuffer> buffer, VarList&& inputs, int outputCount);
  static NodePtr createFromOp(const ModelOpObject& op, const VarList& inputs, int outputCount = 1);
  static NodePtr createFromTensor(Tensor* tensor, bool owns);

  void setName(const std::string& name) { name_ = name; }
  const std::string& name() const { return name_; }
  const ModelOp* op() const { return op_; }
  const std::shared_ptr<OpBuffer>& opBuffer() const { return opBuffer_; }
  InputKind kind() const { return kind_; }
  const VarList& inputs() const { return inputs_; }
  const std::vector<std::string>& outputNames() const { return outputNames_; }
  int outputCount() const { return int(outputNames_.size()); }
  bool valid() const { return valid_ != 0; }
  ExprNodeState* state() const { return state_.get(); }
  const std::shared_ptr<ExprNodeState>& sharedState() const { return state_; }
  std::vector<std::weak_ptr<ExprNode>>& consumers() { return consumers_; }
  size_t consumerCount() const { return consumers_.size(); }

  static void linkInputs(const NodePtr& node);
  static void visitConsumers(const NodePtr& node,
                             const std::function<bool(const NodePtr& consumer, int inputIndex)>& visitor);
  // Target takes over source's definition (op, inputs, state); every node
  // downstream of target must recompute its shapes.
  static void replace(const NodePtr& target, const NodePtr& source);

  // Makes the output infos current; false when they cannot be computed.
  bool ensureInfo();
  // Depth-first over inputs: before(node) false stops the branch; after(node)
  // runs once the inputs are visited.
  static void visitGraph(const NodePtr& node, const std::function<bool(const NodePtr&)>& before,
                         const std::function<bool(const NodePtr&)>& after);

  // Graph-walk scratch mark; every walk clears the marks it set.
  bool visited = false;
  // Set by failed shape computation or a withdrawn input.
  uint8_t valid_ = 1;

 private:
  friend class Variable;
  friend class GraphExecutor;
  friend bool markInfoDirty(const NodePtr& node);
  explicit ExprNode(int outputCount);

  InputKind kind_ = INPUT_PLACEHOLDER;
  const ModelOp* op_ = nullptr;
  VarList inputs_;
  std::vector<std::string> outputNames_;
  std::shared_ptr<OpBuffer> opBuffer_;
  std::string name_;
  std::shared_ptr<ExprNodeState> state_;
  std::vector<std::weak_ptr<ExprNode>> consumers_;
};

class Variable {
 public:
  static VarPtr create(const NodePtr& node, int index = 0);

  const NodePtr& node() const { return node_; }
  int index() const { return index_; }
  void setName(const std::string& name);
  const std::string& name() const;
  // The output's info (computing it when needed), or null.
  const VariableInfo* info();

  // Host pointer of the content (computing it when needed), or null.
  const void* readData(bool forShape = false);
  // Host pointer to write an input's content, or null for an op node.
  void* writeData(bool markDirty = true);
  void markContentDirty();
  bool resize(const std::vector<int>& dims);
  // Copies source's info and content into this input variable.
  bool feed(const VarPtr& source);
  // Replaces this variable by an input of that kind holding its content.
  bool freeze(InputKind kind);

  // Points `target` at source's definition; downstream nodes are invalidated.
  static void replace(VarPtr& target, const VarPtr& source);

  static void prepareAll(const VarList& vars, bool forceCPU = false);
  // Computes every variable and detaches it from the graph it came from.
  static void computeAll(const VarList& vars, bool forceCPU = false);

  VarPtr sum(const std::vector<int>& axes) const;
  VarPtr mean(const std::vector<int>& axes) const;

  // Direct handles used by the executor and the graph walks.
  void setNode(const NodePtr& node, int index) {
    node_ = node;
    index_ = index;
  }

 private:
  NodePtr node_;
  int32_t index_ = 0;
};

VarPtr operator+(const VarPtr& a, const VarPtr& b);
VarPtr operator-(const VarPtr& a, const VarPtr& b);
VarPtr operator*(const VarPtr& a, const VarPtr& b);
VarPtr operator/(const VarPtr& a, const VarPtr& b);

// Marks one node's shapes stale (a consumer visitor): true when it changed.
bool markInfoDirty(const NodePtr& node);

// Code mappings between this layer's layouts and types and the engine's.
DataFormat layoutToFormat(int32_t layout);
int32_t formatToLayout(int32_t format);
ElementType dataTypeToElementType(int32_t dataType);
int32_t elementTypeToDataType(ElementType type);

void infoFromTensor(VariableInfo& info, const Tensor* tensor);
void applyInfoToTensor(Tensor* tensor, const VariableInfo* info);
bool allocateHostMemory(Tensor* tensor);
bool freeHostMemory(Tensor* tensor);

}  // namespace hnq::express
