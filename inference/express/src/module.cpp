// The module base (children, parameters, training flag, cloning through a
// clone context) and the three small kinds: a module re-creating one
// expression node on new inputs, non-maximum suppression on the host, and a
// module that only holds parameters.
#include <android/log.h>

#include <algorithm>
#include <cstring>
#include <queue>

#include "hnq_core/utils.h"
#include "hnq_express/module.h"
#include "hnq_model/names.h"

namespace hnq::express {

// ---- clone context ----

VarPtr CloneContext::cloneVariable(const VarPtr& source) {
  // Clones are remembered by the address of the source, so a variable used in several places gets
  // one clone and the copied graph keeps its sharing. A variable without a node becomes an empty
  // one.
  if (source == nullptr) return nullptr;
  auto found = vars_.find(source.get());
  if (found != vars_.end()) return found->second;
  VarPtr clone;
  if (source->node() != nullptr) clone = Variable::create(cloneExpr(source->node()), source->index());
  else clone = std::make_shared<Variable>();
  vars_.emplace(source.get(), clone);
  return clone;
}

// Works hand in hand with cloneVariable, each calling the other up the graph. When two branches
// start from the same node, the second finds the clone made by the first and does not build
// another.
NodePtr CloneContext::cloneExpr(const NodePtr& source) {
  if (source == nullptr) return nullptr;
  auto found = exprs_.find(source.get());
  if (found != exprs_.end()) return found->second;
  NodePtr clone;
  if (source->opBuffer() != nullptr) {
    VarList inputs;
    for (const VarPtr& in : source->inputs()) inputs.push_back(cloneVariable(in));
    // The serialized operator is shared and not copied; what is new are the inputs, the state and
    // the node.
    clone = ExprNode::createFromBuffer(source->opBuffer(), std::move(inputs), source->outputCount());
  } else {
    VarPtr view = Variable::create(source, 0);
    const VariableInfo* info = view->info();
    VariableInfo copy;
    if (info != nullptr) copy = *info;
    // For a placeholder without content this is null, and the clone then starts without content
    // too.
    const void* data = view->readData();
    const InputKind kind = source->kind();
    // Constants are referred to in place, which saves copying large weights. Other kinds get their
    // own storage, so that writing to the clone leaves the source unchanged.
    clone = ExprNode::createInput(copy, data, kind, kind == INPUT_CONSTANT ? MEMORY_REFER : MEMORY_COPY);
    // A constant read in place keeps the source's state alive: it owns the
    // memory read (its tensor or host copy, and the back end behind a
    // borrowed tensor), which must outlive the source graph when the clone
    // does.
    if (clone != nullptr && kind == INPUT_CONSTANT) clone->state()->keepSource = source->sharedState();
  }
  if (clone == nullptr) return nullptr;
  clone->setName(source->name());
  exprs_.emplace(source.get(), clone);
  return clone;
}

// ---- module base ----

Module* Module::cloneModule(CloneContext*) const { return nullptr; }

VarPtr Module::forward(const VarPtr& input) {
  VarList outputs = evaluate({input});
  // A module that returns nothing (an empty module, a failed run) forwards null.
  return outputs.empty() ? nullptr : outputs[0];
}

// Lists this module's own parameters first, then those of the children in order, depth first. With
// own {a} and children holding {b, c} and {d}, the result is a, b, c, d. loadParameters matches by
// this order, so changing the order of registration changes what it loads into.
VarList Module::parameters() const {
  VarList all = parameters_;
  for (const ModulePtr& child : children_) {
    if (child == nullptr) continue;
    VarList more = child->parameters();
    all.insert(all.end(), more.begin(), more.end());
  }
  return all;
}

bool Module::loadParameters(const VarList& given) {
  // The list is a copy, but its handles are the module's own, so replacing through them changes
  // what the module uses.
  VarList current = parameters();
  if (given.empty() || given.size() != current.size()) {
    __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "Error parameters, empty or parameter size not match \n");
    return false;
  }
  for (size_t i = 0; i < current.size(); ++i) {
    if (current[i] != nullptr && given[i] != nullptr) {
      const VariableInfo* a = current[i]->info();
      const VariableInfo* b = given[i]->info();
      // The comparison needs both descriptions; when one cannot be computed, the parameter is
      // replaced unchecked.
      if (a != nullptr && b != nullptr) {
        // The number of dimensions, the layout, the total size and the type must agree, but single
        // extents are not compared: {2, 6} is accepted for {3, 4}.
        if (a->dims.size() != b->dims.size() || a->layout != b->layout) {
          __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "Error parameters %d, dim size or order not match \n",
                              int(i));
          return false;
        }
        if (a->size != b->size || a->type != b->type) {
          __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "Error parameters %d, size or type not match \n",
                              int(i));
          return false;
        }
      }
    }
    if (current[i] != nullptr) Variable::replace(current[i], given[i]);
  }
  return true;
}

void Module::setIsTraining(bool training) {
  training_ = training;
  for (const ModulePtr& child : children_)
    if (child != nullptr) child->setIsTraining(training);
}

void Module::registerModel(const std::vector<ModulePtr>& children) {
  children_.insert(children_.end(), children.begin(), children.end());
}

// The returned index is the position in this module's own list, which is also what setParameter
// expects. It is not the position in the combined list of parameters().
int32_t Module::addParameter(const VarPtr& parameter) {
  parameters_.push_back(parameter);
  return int32_t(parameters_.size()) - 1;
}

void Module::setParameter(const VarPtr& parameter, int32_t index) {
  if (index < 0 || size_t(index) >= parameters_.size()) {
    __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "Module error: index out of range: %d - %d:\n", index,
                        int(parameters_.size()));
    return;
  }
  parameters_[size_t(index)] = parameter;
}

void Module::clearCache() {
  for (const ModulePtr& child : children_)
    if (child != nullptr) child->clearCache();
  clearCachedState();
}

// One context serves the whole copy, so variables shared within the module stay shared in the
// clone. The caller receives the new object, or null from a kind that does not override
// cloneModule.
Module* Module::clone() const {
  CloneContext context;
  return cloneModule(&context);
}

// Appends to the clone's parameters, so the clone must arrive with an empty list. Children are not
// copied here.
Module* Module::copyStateTo(CloneContext* context, Module* clone) const {
  for (const VarPtr& p : parameters_) clone->parameters_.push_back(context->cloneVariable(p));
  clone->training_ = training_;
  clone->name_ = name_;
  clone->type_ = type_;
  return clone;
}

const NetInfo* Module::getInfo() const {
  if (type_ != "Net") {
    __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "The Module is not load from buffer, can't get info\n");
    return nullptr;
  }
  // The cast is unchecked and relies on the type string alone, so "Net" may be set on nothing but
  // a NetModule.
  return static_cast<const NetModule*>(this)->info();
}

// ---- expression module ----

ExprModule::ExprModule(const NodePtr& node) : node_(node) {
  if (node == nullptr) return;
  name_ = node->name();
  if (const ModelOp* op = node->op()) {
    const int t = int(op->type());
    // The range is checked before the name is looked up; a type outside it gives an empty name.
    type_ = t >= 0 && t < kOpTypeCount ? opTypeName(t) : "";
  }
  inputs_ = node->inputs();
  for (size_t i = 0; i < inputs_.size(); ++i) {
    const VarPtr& in = inputs_[i];
    const ExprNode* from = in != nullptr ? in->node().get() : nullptr;
    // Inputs that are null, computed by an operator or placeholders become open positions for
    // evaluate. Constants and trainables stay bound, and trainables are also registered as
    // parameters. For inputs (computed x, trainable w, constant b) the module holds {null, w, b},
    // the open position 0 and the parameter w.
    if (from == nullptr || from->op() != nullptr || from->kind() == INPUT_PLACEHOLDER) {
      // Clearing the handle also releases the module's hold on the upstream graph through this
      // list.
      inputs_[i] = nullptr;
      inputSlotIndexes_.push_back(int32_t(i));
    } else if (from->kind() == INPUT_TRAINABLE) {
      addParameter(in);
    }
  }
}

// Builds a fresh node from the stored operator on each call and returns one variable per output.
// Values are computed later, when a result is read.
VarList ExprModule::evaluate(const VarList& given) {
  if (node_ == nullptr) return {};
  if (node_->op() == nullptr) return {Variable::create(node_, 0)};
  // Filling a copy keeps the open positions open for the next call.
  VarList filled = inputs_;
  // Inputs beyond the node's open positions have nowhere to go: ignored.
  const size_t n = std::min(given.size(), inputSlotIndexes_.size());
  // With open positions {0, 2}, the first given variable goes to input 0 and the second to input
  // 2. Positions that get none stay null, and ensureInfo then fails for the new node.
  for (size_t i = 0; i < n; ++i) filled[size_t(inputSlotIndexes_[i])] = given[i];
  NodePtr made = ExprNode::createFromBuffer(node_->opBuffer(), std::move(filled), node_->outputCount());
  made->setName(node_->name());
  VarList outputs;
  for (int k = 0; k < made->outputCount(); ++k) outputs.push_back(Variable::create(made, k));
  return outputs;
}

Module* ExprModule::cloneModule(CloneContext* context) const {
  // The constructor registers the trainable inputs of the cloned node itself. Going through
  // copyStateTo would add the parameters a second time.
  auto* clone = new ExprModule(context->cloneExpr(node_));
  clone->training_ = training_;
  clone->name_ = name_;
  clone->type_ = type_;
  return clone;
}

// ---- non-maximum suppression ----

NMSModule* NMSModule::create(const ModelOp* op) {
  auto* m = new NMSModule();
  // The operator may be null; nothing but its name is taken from it.
  if (op != nullptr && op->name() != nullptr) m->name_ = op->name()->str();
  return m;
}

namespace {

// Relates the shared area of two boxes to the area they cover together. Each box is two opposite
// corners in either order, since the extents are sorted first. For {0, 0, 2, 2} and {1, 1, 3, 3}
// the areas are 4 and 4 and the overlap is 1, giving 1 / 7, about 0.14.
float intersectionOverUnion(const float* a, const float* b) {
  auto extents = [](const float* p, float& lo1, float& hi1, float& lo2, float& hi2) {
    lo1 = std::min(p[1], p[3]);
    hi1 = std::max(p[1], p[3]);
    lo2 = std::min(p[0], p[2]);
    hi2 = std::max(p[0], p[2]);
  };
  float alo1, ahi1, alo2, ahi2, blo1, bhi1, blo2, bhi2;
  extents(a, alo1, ahi1, alo2, ahi2);
  extents(b, blo1, bhi1, blo2, bhi2);
  const float areaA = (ahi1 - alo1) * (ahi2 - alo2);
  const float areaB = (bhi1 - blo1) * (bhi2 - blo2);
  // Boxes without area never count as overlapping, which also keeps the division below from being
  // 0 / 0.
  if (areaA <= 0.0f || areaB <= 0.0f) return 0.0f;
  // Clamping at zero matters for boxes apart on both axes: two negative lengths would multiply to
  // a positive overlap.
  const float i1 = std::max(0.0f, std::min(ahi1, bhi1) - std::max(alo1, blo1));
  const float i2 = std::max(0.0f, std::min(ahi2, bhi2) - std::max(alo2, blo2));
  const float inter = i1 * i2;
  return inter / (areaA + areaB - inter);
}

}  // namespace

// Takes boxes, scores and a limit, then optionally an overlap and a score threshold. The data is
// read directly as 32-bit floats, and the limit as a 32-bit integer, so the inputs must have these
// types. A missing input or unreadable data gives an empty list.
VarList NMSModule::evaluate(const VarList& inputs) {
  if (inputs.size() < 3) return {};
  for (size_t i = 0; i < inputs.size(); ++i)
    if (inputs[i] == nullptr) return {};
  const auto* limitData = static_cast<const int32_t*>(inputs[2]->readData());
  const VariableInfo* boxInfo = inputs[0]->info();
  const VariableInfo* scoreInfo = inputs[1]->info();
  const auto* boxes = static_cast<const float*>(inputs[0]->readData());
  const auto* scores = static_cast<const float*>(inputs[1]->readData());
  if (limitData == nullptr || boxInfo == nullptr || scoreInfo == nullptr) return {};
  // Without thresholds, any overlap above zero suppresses a box, and the score bound is the lowest
  // finite float, so ordinary scores pass.
  float iouThreshold = 0.0f, scoreThreshold = -3.4028235e38f;
  if (inputs.size() >= 4) {
    const auto* p = static_cast<const float*>(inputs[3]->readData());
    if (p == nullptr) return {};
    iouThreshold = *p;
  }
  if (inputs.size() >= 5) {
    const auto* p = static_cast<const float*>(inputs[4]->readData());
    if (p == nullptr) return {};
    scoreThreshold = *p;
  }
  // Scores with two or more dimensions are read as batch, class and box, where a missing third
  // dimension means one box. Scores with one dimension form a single list, whose length comes from
  // the boxes.
  const bool perClass = scoreInfo->dims.size() >= 2;
  int64_t batches = 1, classes = 1, count = 0;
  if (!perClass) {
    count = boxInfo->dims.empty() ? 0 : boxInfo->dims[0];
  } else {
    batches = scoreInfo->dims[0];
    classes = scoreInfo->dims[1];
    count = scoreInfo->dims.size() >= 3 ? scoreInfo->dims[2] : 1;
  }
  // Every box and score the loops read must be there.
  if (batches < 0 || classes < 0 || count < 0 || batches * classes * count > int64_t(scoreInfo->size) ||
      batches * count * 4 > int64_t(boxInfo->size) ||
      (batches * classes * count > 0 && (boxes == nullptr || scores == nullptr)))
    return {};
  // A negative limit value means no limit: compared without sign.
  const int64_t limitValue = std::min<int64_t>(count, *limitData);
  // A limit of -1 turns into the largest unsigned value, so the loop ends when the queue is empty.
  // A limit of 0 selects nothing, and 3 of 10 stops after three.
  const uint64_t limit = uint64_t(limitValue);
  std::vector<int32_t> result;
  for (int64_t b = 0; b < batches; ++b) {
    // Boxes are shared by the classes of a batch, so this offset has no class part, while the
    // scores have one: with 3 classes and 100 boxes, batch 1 and class 2 start at (1 * 3 + 2) *
    // 100 = 500.
    const float* batchBoxes = boxes + b * count * 4;
    for (int64_t c = 0; c < classes; ++c) {
      const float* classScores = scores + (b * classes + c) * count;
      // The queue puts the element that is worse than no other on top, so the highest score comes
      // out first.
      auto worse = [&](int64_t x, int64_t y) { return classScores[x] < classScores[y]; };
      std::priority_queue<int64_t, std::vector<int64_t>, decltype(worse)> queue(worse);
      for (int64_t k = 0; k < count; ++k)
        if (classScores[k] > scoreThreshold) queue.push(k);
      std::vector<int64_t> selected;
      // Greedy selection: candidates come in falling score, and one is kept if it does not overlap
      // an already selected box by more than the threshold. A box that was itself suppressed
      // therefore suppresses nothing.
      while (uint64_t(selected.size()) < limit && !queue.empty()) {
        const int64_t best = queue.top();
        queue.pop();
        bool keep = true;
        for (size_t s = selected.size(); s-- > 0;) {
          const float iou = intersectionOverUnion(batchBoxes + best * 4, batchBoxes + selected[s] * 4);
          // The second test matters for a negative threshold, where boxes that do not touch would
          // otherwise suppress each other.
          if (iou > iouThreshold && iou != 0.0f) {
            keep = false;
            break;
          }
        }
        if (keep) selected.push_back(best);
      }
      for (int64_t k : selected) {
        if (perClass) {
          result.push_back(int32_t(b));
          result.push_back(int32_t(c));
        }
        result.push_back(int32_t(k));
      }
    }
  }
  VariableInfo info;
  info.type = kInt32;
  info.layout = boxInfo->layout;
  // Per-class results are triples of batch, class and box, so six values become the shape {2, 3}.
  // Without classes the result is a plain list of box indexes.
  if (perClass)
    info.dims = {int32_t(result.size() / 3), 3};
  else
    info.dims = {int32_t(result.size())};
  // The content is copied because the vector ends with this method. An empty selection passes null
  // and yields a constant with zero elements and no storage.
  NodePtr node = ExprNode::createInput(info, result.empty() ? nullptr : result.data(), INPUT_CONSTANT, MEMORY_COPY);
  if (node == nullptr) return {};
  return {Variable::create(node, 0)};
}

Module* NMSModule::cloneModule(CloneContext* context) const { return copyStateTo(context, new NMSModule()); }

// ---- empty module ----

EmptyModule::EmptyModule(const VarList& parameters) {
  for (const VarPtr& p : parameters) addParameter(p);
}

// Starts from an empty list on purpose, because copyStateTo appends the cloned parameters.
Module* EmptyModule::cloneModule(CloneContext* context) const { return copyStateTo(context, new EmptyModule({})); }

}  // namespace hnq::express
