// The pipeline module: a fixed sequence of sub-modules over a flat array of
// value slots, built from an expression graph (one step per node) or by the
// partition of a loaded net.
#include <set>

#include "hnq_express/module.h"

namespace hnq::express {

// Turns an expression graph into a flat list of steps over numbered value slots and runs them in
// order. The constructor sorts the nodes by dependency, gives each node a run of consecutive slots
// for its outputs, and makes one step for each node that is not an input. evaluate fills a fresh
// slot array, first from the initial values, then from the caller's inputs, and lets each step
// read and write slots by number. A slot number of -1 stands for a missing value throughout, and
// cloning copies the slot layout while cloning each step's module.
PipelineModule::PipelineModule(const VarList& inputs, const VarList& outputs, const StepFactory& factory) {
  std::set<const ExprNode*> inputNodes;
  for (const VarPtr& v : inputs)
    if (v != nullptr && v->node() != nullptr) inputNodes.insert(v->node().get());
  // Dependency order, each node once, stopping at the input nodes.
  std::vector<NodePtr> list;
  for (const VarPtr& out : outputs) {
    if (out == nullptr || out->node() == nullptr) continue;
    // Input nodes are listed on the way down, so nothing above them is visited; other nodes are
    // listed only after their own inputs.
    ExprNode::visitGraph(
        out->node(),
        [&](const NodePtr& n) {
          if (n->visited) return false;
          if (inputNodes.count(n.get()) == 0) return true;
          n->visited = true;
          list.push_back(n);
          return false;
        },
        [&](const NodePtr& n) {
          if (!n->visited) {
            n->visited = true;
            list.push_back(n);
          }
          return true;
        });
  }
  // The flag lives on the shared nodes, so a mark left set would make a later traversal that uses
  // it skip them.
  for (const NodePtr& n : list) n->visited = false;

  std::map<const ExprNode*, int32_t> firstSlot;
  int32_t total = 0;
  for (const NodePtr& n : list) {
    firstSlot[n.get()] = total;
    // Nodes with 1, 2 and 1 outputs start at slots 0, 1 and 3, and the total is 4.
    total += n->outputCount();
  }
  stackSize = total;
  // Gives -1 for a null variable and for a node the outputs do not depend on; evaluate then
  // ignores such an input.
  auto slotOf = [&](const VarPtr& v) -> int32_t {
    if (v == nullptr || v->node() == nullptr) return -1;
    auto found = firstSlot.find(v->node().get());
    return found == firstSlot.end() ? -1 : found->second + v->index();
  };
  for (const VarPtr& v : inputs) inputSlots.push_back(slotOf(v));
  for (const NodePtr& n : list) {
    if (inputNodes.count(n.get()) != 0) continue;
    std::pair<std::vector<int32_t>, ModulePtr> made;
    if (factory) made = factory(n);
    std::vector<int32_t> positions = made.first;
    ModulePtr module = made.second;
    const bool byDefault = module == nullptr;
    if (byDefault) {
      auto expr = std::make_shared<ExprModule>(n);
      positions = expr->inputSlotIndexes();
      module = expr;
    }
    PipelineStep step;
    step.module = module;
    // An empty position list from the default module means no inputs, but from the factory it
    // means all node inputs in order. Positions {2, 0} pass input 2 first, then input 0.
    if (byDefault || !positions.empty()) {
      for (int32_t p : positions)
        step.inputSlots.push_back(p >= 0 && size_t(p) < n->inputs().size() ? slotOf(n->inputs()[size_t(p)]) : -1);
    } else {
      for (const VarPtr& in : n->inputs()) step.inputSlots.push_back(slotOf(in));
    }
    for (int k = 0; k < n->outputCount(); ++k) step.outputSlots.push_back(firstSlot[n.get()] + k);
    steps.push_back(std::move(step));
    registerModel({module});
  }
  for (const VarPtr& v : outputs) outputSlots.push_back(slotOf(v));
  type_ = "_pipeline_module__";
}

PipelineModule* PipelineModule::extract(const VarList& inputs, const VarList& outputs) {
  return new PipelineModule(inputs, outputs, StepFactory());
}

VarList PipelineModule::evaluate(const VarList& inputs) {
  // A short input list would leave inputs unbound: refused.
  if (inputs.size() < inputSlots.size()) return {};
  auto inRange = [&](int32_t s) { return s >= 0 && s < stackSize; };
  VarList slots(size_t(stackSize > 0 ? stackSize : 0));
  for (size_t i = 0; i < initialValues.size() && i < slots.size(); ++i) slots[i] = initialValues[i];
  for (size_t i = 0; i < inputSlots.size(); ++i)
    if (inRange(inputSlots[i])) slots[size_t(inputSlots[i])] = inputs[i];
  for (const PipelineStep& step : steps) {
    // A step without a module (a clone of a kind that cannot be cloned)
    // cannot run.
    if (step.module == nullptr) return {};
    VarList stepInputs;
    for (int32_t s : step.inputSlots) stepInputs.push_back(inRange(s) ? slots[size_t(s)] : nullptr);
    VarList results = step.module->evaluate(stepInputs);
    // Results are matched to output slots by position, so a differing count, including a failed
    // step's empty list, ends the run with an empty list.
    if (results.size() != step.outputSlots.size()) return {};
    for (size_t j = 0; j < results.size(); ++j)
      if (inRange(step.outputSlots[j])) slots[size_t(step.outputSlots[j])] = results[j];
  }
  VarList outputs;
  for (int32_t s : outputSlots) outputs.push_back(inRange(s) ? slots[size_t(s)] : nullptr);
  return outputs;
}

Module* PipelineModule::cloneModule(CloneContext* context) const {
  auto* clone = new PipelineModule();
  for (const PipelineStep& step : steps) {
    PipelineStep copy;
    // A module that returns null here leaves a step without a module: the clone is still made, but
    // its evaluate returns an empty list.
    if (step.module != nullptr) copy.module.reset(step.module->cloneModule(context));
    copy.inputSlots = step.inputSlots;
    copy.outputSlots = step.outputSlots;
    clone->steps.push_back(copy);
    if (copy.module != nullptr) clone->registerModel({copy.module});
  }
  clone->inputSlots = inputSlots;
  clone->outputSlots = outputSlots;
  clone->stackSize = stackSize;
  clone->initialValues = initialValues;
  clone->constants = constants;
  return copyStateTo(context, clone);
}

// Counts reads by steps only, not by the pipeline's outputs. For slots {4, 7} and steps reading
// {4, 4} and {7} the result is {2, 1}.
std::vector<int32_t> PipelineModule::countInputUses(const std::vector<int32_t>& slots) const {
  std::vector<int32_t> counts(slots.size(), 0);
  for (const PipelineStep& step : steps)
    for (int32_t s : step.inputSlots)
      for (size_t k = 0; k < slots.size(); ++k)
        if (slots[k] == s) ++counts[k];
  return counts;
}

}  // namespace hnq::express
