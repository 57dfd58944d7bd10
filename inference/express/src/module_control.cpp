// If and While modules: a condition picks one of two subgraph modules, or a
// condition graph and a body graph run until the condition fails (a counted
// loop without condition graph stacks per-iteration values). The op's
// parameters name, once, which op input feeds which graph input and which
// graph output becomes which op output.
#include <android/log.h>

#include <algorithm>
#include <cstring>

#include "hnq_core/utils.h"
#include "hnq_express/builders.h"
#include "hnq_express/module.h"

namespace hnq::express {
namespace {

// Runs graph branches and loops as modules. The create functions turn the names in an op's
// parameters into pairs of (target index, source index), so evaluate moves values by position
// alone. Graphs come from a table that must be filled before create is called, and the module
// pointer is shared with that table, so two ops can run the same graph module. While runs its
// graphs repeatedly and therefore copies what they return before the next iteration. A condition
// that cannot be read gives an empty list instead of outputs.
const SubGraphEntry* findGraph(const SubGraphTable& table, const flatbuffers::String* name, const char* what,
                               const ModelOp* op) {
  const std::string key = name != nullptr ? name->str() : std::string();
  auto found = table.find(key);
  // loadSubGraphs stores an entry even when its graph failed to load, so a null module counts as a
  // missing graph. The failure stops only the ops that name that graph.
  if (found == table.end() || found->second.module == nullptr) {
    __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "%s graph [ %s ] of op %s is not in the model\n", what,
                        key.c_str(), op->name() != nullptr ? op->name()->c_str() : "");
    return nullptr;
  }
  return &found->second;
}

// Null strings become empty ones instead of being dropped, because callers read by position:
// alias[0] and alias[1], pair[0] and pair[1].
std::vector<std::string> itemsOf(const StringList* list) {
  std::vector<std::string> items;
  if (list == nullptr || list->items() == nullptr) return items;
  for (const auto* s : *list->items()) items.push_back(s != nullptr ? s->str() : std::string());
  return items;
}

// The value has to hold 32-bit integers; the first one is read. A null value, missing data or an
// empty tensor gives false.
bool readInt(const VarPtr& v, int32_t& value) {
  if (v == nullptr) return false;
  const VariableInfo* info = v->info();
  const auto* p = static_cast<const int32_t*>(v->readData());
  if (info == nullptr || p == nullptr || info->size < 1) return false;
  value = *p;
  return true;
}

// A copy that no later run of the module it came from can change: a static
// module's outputs share its session's storage, which its next run rewrites.
VarPtr keepValue(const VarPtr& v) {
  if (v == nullptr || v->node() == nullptr) return v;
  // A constant node without an op that owns its host memory is not rewritten by a module run, so
  // it is passed on without a copy.
  if (v->node()->op() == nullptr && v->node()->kind() == INPUT_CONSTANT && v->node()->state()->ownsTensors &&
      getTensorDescription(v->node()->state()->outputTensors[0])->memoryKind == MEMORY_HOST_OWNED)
    return v;
  const VariableInfo* info = v->info();
  if (info == nullptr) return nullptr;
  const void* data = info->size > 0 ? v->readData() : nullptr;
  if (info->size > 0 && data == nullptr) return nullptr;
  NodePtr node = ExprNode::createInput(*info, data, INPUT_CONSTANT, MEMORY_COPY);
  return node != nullptr ? Variable::create(node, 0) : nullptr;
}

// Null entries stay null and count as no failure, so a graph may leave an output without a value.
// False means a copy failed, with the earlier entries already replaced.
bool keepAll(VarList& values) {
  for (VarPtr& v : values) {
    if (v == nullptr) continue;
    v = keepValue(v);
    if (v == nullptr) return false;
  }
  return true;
}

template <typename Pairs>
void movePairs(const Pairs& pairs, VarList& targets, const VarList& sources) {
  // A pair out of range is skipped and its target keeps the earlier value, while a null source
  // within range does overwrite it.
  for (const auto& p : pairs)
    if (p.first >= 0 && size_t(p.first) < targets.size() && p.second >= 0 && size_t(p.second) < sources.size())
      targets[size_t(p.first)] = sources[size_t(p.second)];
}

}  // namespace

int32_t indexOfName(const std::vector<std::string>& names, const std::string& name) {
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return int32_t(i);
  return -1;
}

// ---- If ----

IfModule* IfModule::create(const ModelOp* op, const SubGraphTable& table) {
  const IfParams* params = op->paramsAsIfParams();
  if (params == nullptr) {
    __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "If op %s has no parameters\n",
                        op->name() != nullptr ? op->name()->c_str() : "");
    return nullptr;
  }
  const SubGraphEntry* thenGraph = findGraph(table, params->x4(), "Then", op);
  const SubGraphEntry* elseGraph = findGraph(table, params->x6(), "Else", op);
  if (thenGraph == nullptr || elseGraph == nullptr) return nullptr;
  std::unique_ptr<IfModule> m(new IfModule());
  m->type_ = "IfModule";
  if (op->name() != nullptr) m->name_ = op->name()->str();
  m->thenModule = thenGraph->module;
  m->elseModule = elseGraph->module;
  if (params->x8() != nullptr)
    for (uint32_t i = 0; i < params->x8()->size(); ++i)
      for (const std::string& name : itemsOf(params->x8()->Get(i))) {
        // Entry i of x8 lists the names op input i has inside the branches, and each name is tried
        // in both. If input 2 is listed as a and b, a being then input 0 and b else input 1,
        // thenInputs gets (0, 2) and elseInputs gets (1, 2).
        const int32_t k = indexOfName(thenGraph->inputNames, name);
        if (k >= 0) m->thenInputs.emplace_back(k, int32_t(i));
        const int32_t e = indexOfName(elseGraph->inputNames, name);
        if (e >= 0) m->elseInputs.emplace_back(e, int32_t(i));
      }
  if (params->x10() != nullptr) {
    for (uint32_t i = 0; i < params->x10()->size(); ++i) {
      // The first name is looked up in the then graph, the second in the else graph. Both lists
      // grow together, so position i in each stands for op output i.
      const std::vector<std::string> alias = itemsOf(params->x10()->Get(i));
      const int32_t t = alias.size() >= 1 ? indexOfName(thenGraph->outputNames, alias[0]) : -1;
      const int32_t e = alias.size() >= 2 ? indexOfName(elseGraph->outputNames, alias[1]) : -1;
      // An output no branch gives a value to would be read past the branch's
      // outputs at every run: refused here.
      if (t < 0 || e < 0) {
        __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag,
                            "If op %s: output alias %u [ %s / %s ] names no output of its branches\n",
                            op->name() != nullptr ? op->name()->c_str() : "", i,
                            alias.size() >= 1 ? alias[0].c_str() : "", alias.size() >= 2 ? alias[1].c_str() : "");
        return nullptr;
      }
      m->thenOutputs.push_back(t);
      m->elseOutputs.push_back(e);
    }
  } else {
    const uint32_t n = op->outputIndexes() != nullptr ? op->outputIndexes()->size() : 0;
    for (uint32_t j = 0; j < n; ++j) {
      m->thenOutputs.push_back(int32_t(j));
      m->elseOutputs.push_back(int32_t(j));
    }
  }
  return m.release();
}

VarList IfModule::evaluate(const VarList& inputs) {
  VarList outputs(elseOutputs.size());
  int32_t condition = 0;
  if (inputs.empty() || !readInt(inputs[0], condition)) return {};
  // A value of 1 or more takes the then branch; 0 and negative values take the else branch.
  const bool takeThen = condition >= 1;
  const auto& pairs = takeThen ? thenInputs : elseInputs;
  const auto& picks = takeThen ? thenOutputs : elseOutputs;
  const ModulePtr& branch = takeThen ? thenModule : elseModule;
  if (branch == nullptr) return {};
  size_t count = 0;
  // The branch gets as many inputs as its highest fed index plus one. Pairs (0, 1) and (2, 3) give
  // three slots, and slot 1 stays null.
  for (const auto& p : pairs) count = std::max(count, size_t(p.first) + 1);
  VarList branchInputs(count);
  for (const auto& p : pairs)
    if (p.second >= 0 && size_t(p.second) < inputs.size()) branchInputs[size_t(p.first)] = inputs[size_t(p.second)];
  VarList r = branch->evaluate(branchInputs);
  outputs.resize(picks.size());
  for (size_t j = 0; j < picks.size(); ++j) {
    if (picks[j] < 0 || size_t(picks[j]) >= r.size()) return {};
    outputs[j] = r[size_t(picks[j])];
  }
  return outputs;
}

// The index pairs are copied, while the branches are cloned with the same context. If one cannot
// be cloned, the partial clone is deleted and null returned.
Module* IfModule::cloneModule(CloneContext* context) const {
  auto* clone = new IfModule();
  clone->thenInputs = thenInputs;
  clone->elseInputs = elseInputs;
  clone->thenOutputs = thenOutputs;
  clone->elseOutputs = elseOutputs;
  if (thenModule != nullptr) clone->thenModule.reset(thenModule->cloneModule(context));
  if (elseModule != nullptr) clone->elseModule.reset(elseModule->cloneModule(context));
  if ((thenModule != nullptr && clone->thenModule == nullptr) || (elseModule != nullptr && clone->elseModule == nullptr)) {
    delete clone;
    return nullptr;
  }
  return copyStateTo(context, clone);
}

// ---- While ----

WhileModule* WhileModule::create(const ModelOp* op, const SubGraphTable& table) {
  const WhileParams* params = op->paramsAsWhileParams();
  if (params == nullptr) {
    __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "While op %s has no parameters\n",
                        op->name() != nullptr ? op->name()->c_str() : "");
    return nullptr;
  }
  const SubGraphEntry* body = findGraph(table, params->x6(), "Body", op);
  if (body == nullptr) return nullptr;
  std::unique_ptr<WhileModule> m(new WhileModule());
  m->type_ = "WhileModule";
  if (op->name() != nullptr) m->name_ = op->name()->str();
  m->wiring = std::make_shared<WhileWiring>();
  WhileWiring& w = *m->wiring;
  m->bodyModule = body->module;
  // With a condition graph the wiring comes from names, without one from fixed positions. A
  // condition graph that is named but not found is an error and does not fall back to the counted
  // form.
  if (params->x4() != nullptr) {
    const SubGraphEntry* cond = findGraph(table, params->x4(), "Condition", op);
    if (cond == nullptr) return nullptr;
    m->condModule = cond->module;
    w.conditionInputCount = int32_t(cond->inputNames.size());
    w.bodyInputCount = int32_t(body->inputNames.size());
    std::vector<std::vector<std::string>> aliases;
    if (params->x8() != nullptr)
      for (uint32_t i = 0; i < params->x8()->size(); ++i) aliases.push_back(itemsOf(params->x8()->Get(i)));
    for (size_t i = 0; i < aliases.size(); ++i)
      for (const std::string& name : aliases[i]) {
        const int32_t k = indexOfName(body->inputNames, name);
        if (k >= 0) w.inputToBody.emplace_back(k, int32_t(i));
        const int32_t c = indexOfName(cond->inputNames, name);
        if (c >= 0) w.inputToCondition.emplace_back(c, int32_t(i));
      }
    std::map<int32_t, int32_t> redirect;
    if (params->x12() != nullptr)
      for (uint32_t u = 0; u < params->x12()->size(); ++u) {
        const std::vector<std::string> pair = itemsOf(params->x12()->Get(u));
        if (pair.size() < 2) continue;
        // Each update is (source, target): a graph output that becomes a graph input for the next
        // iteration. If the source is body output 1 and the target is input 0 of both graphs,
        // bodyOutputToBody and bodyOutputToCondition each get (0, 1).
        const int32_t bs = indexOfName(body->outputNames, pair[0]);
        const int32_t cs = indexOfName(cond->outputNames, pair[0]);
        const int32_t bt = indexOfName(body->inputNames, pair[1]);
        const int32_t ct = indexOfName(cond->inputNames, pair[1]);
        const int32_t ot = indexOfName(body->outputNames, pair[1]);
        if (cs >= 0) {
          if (bt >= 0) w.conditionToBody.emplace_back(bt, cs);
          if (ct >= 0) w.conditionToCondition.emplace_back(ct, cs);
        }
        if (bs >= 0) {
          if (bt >= 0) w.bodyOutputToBody.emplace_back(bt, bs);
          if (ct >= 0) w.bodyOutputToCondition.emplace_back(ct, bs);
          // If the target is also a body output, an op output of that name must take the source's
          // value instead. With the target at body output 0 and the source at 1, redirect sends 0
          // to 1. The first pair for a target wins.
          if (ot >= 0) redirect.emplace(ot, bs);
        }
      }
    const uint32_t outputNames = params->x10() != nullptr ? params->x10()->size() : 0;
    w.outputCount = int32_t(outputNames);
    for (uint32_t r = 0; r < outputNames; ++r) {
      const std::string name = params->x10()->Get(r) != nullptr ? params->x10()->Get(r)->str() : std::string();
      int32_t n = indexOfName(body->outputNames, name);
      auto moved = redirect.find(n);
      if (moved != redirect.end()) n = moved->second;
      if (n >= 0) w.bodyOutputToOutput.emplace_back(int32_t(r), n);
      // A name can be both a body output and a body input, and then both pairs exist. evaluate
      // applies the body input pair last, so that one decides.
      const int32_t b = indexOfName(body->inputNames, name);
      if (b >= 0) w.bodyInputToOutput.emplace_back(int32_t(r), b);
      // An output the body neither gives nor takes would never get a value.
      if (n < 0 && b < 0) {
        __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "While op %s: output %s is no value of its body\n",
                            op->name() != nullptr ? op->name()->c_str() : "", name.c_str());
        return nullptr;
      }
      // An output named in no input alias list starts without a value (-1),
      // so the later outputs keep their own initial values.
      int32_t from = -1;
      // The first alias list holding the output's name tells which op input starts it. That value
      // is returned if the condition fails before the first iteration.
      for (size_t i = 0; i < aliases.size() && from < 0; ++i)
        if (indexOfName(aliases[i], name) >= 0) from = int32_t(i);
      w.initialOutputs.push_back(from);
    }
  } else {
    w.bodyInputCount = op->inputIndexes() != nullptr ? int32_t(op->inputIndexes()->size()) : 0;
    w.outputCount = op->outputIndexes() != nullptr ? int32_t(op->outputIndexes()->size()) : 0;
    for (int32_t i = 0; i < w.bodyInputCount; ++i) w.inputToBody.emplace_back(i, i);
    // Body output i + 1 feeds body input i + 2: with 4 inputs the pairs are (2, 1) and (3, 2).
    // Body input 1 gets no update and keeps the first condition, which is positive whenever the
    // body runs.
    for (int32_t i = 0; i + 3 <= w.bodyInputCount; ++i) w.bodyOutputToBody.emplace_back(i + 2, i + 1);
  }
  return m.release();
}

VarList WhileModule::evaluate(const VarList& inputs) {
  if (wiring == nullptr || bodyModule == nullptr) return {};
  const WhileWiring& w = *wiring;
  VarList condInputs(size_t(std::max(w.conditionInputCount, 0)));
  VarList bodyInputs(size_t(std::max(w.bodyInputCount, 0)));
  movePairs(w.inputToCondition, condInputs, inputs);
  movePairs(w.inputToBody, bodyInputs, inputs);
  VarList outputs(size_t(std::max(w.outputCount, 0)));
  for (size_t r = 0; r < w.initialOutputs.size() && r < outputs.size(); ++r) {
    const int32_t from = w.initialOutputs[r];
    if (from >= 0 && size_t(from) < inputs.size()) outputs[r] = inputs[size_t(from)];
  }
  if (condModule != nullptr) {
    for (;;) {
      VarList c = condModule->evaluate(condInputs);
      int32_t go = 0;
      // The result is copied before it is passed on, since the next condition run can rewrite it.
      // Any failure here drops the values reached so far and returns an empty list.
      if (c.empty() || !keepAll(c) || !readInt(c[0], go)) return {};
      if (go < 1) break;
      VarList b = bodyModule->evaluate(bodyInputs);
      // These outputs become inputs of the next body run, which could otherwise overwrite its own
      // inputs while it still needs them.
      if (b.empty() || !keepAll(b)) return {};
      movePairs(w.bodyOutputToCondition, condInputs, b);
      movePairs(w.bodyOutputToBody, bodyInputs, b);
      for (const auto& p : w.conditionToCondition)
        if (p.first >= 0 && size_t(p.first) < condInputs.size()) condInputs[size_t(p.first)] = c[0];
      for (const auto& p : w.conditionToBody)
        if (p.first >= 0 && size_t(p.first) < bodyInputs.size()) bodyInputs[size_t(p.first)] = c[0];
      movePairs(w.bodyOutputToOutput, outputs, b);
      // Must follow the updates above: the output then holds what the next iteration would start
      // from. If body output 1 feeds body input 0, an op output tied to that input gets b[1].
      movePairs(w.bodyInputToOutput, outputs, bodyInputs);
    }
    return outputs;
  }
  // Counted form: inputs (trip count, first condition, carried...), body
  // inputs (iteration, condition, carried...), body outputs (condition,
  // carried..., per-iteration values...).
  if (inputs.size() < 2 || w.bodyInputCount < 2) return {};
  const int32_t carried = w.bodyInputCount - 2;
  // With 4 op inputs and 3 op outputs, 2 values are carried and 1 output is stacked. Fewer outputs
  // than carried values is refused.
  const int32_t scans = w.outputCount - carried;
  if (scans < 0) return {};
  int32_t trip = 0, first = 0;
  if (!readInt(inputs[0], trip) || !readInt(inputs[1], first)) return {};
  bodyInputs[0] = exprPlaceholder({}, LAYOUT_NCHW, kInt32);
  std::vector<VarList> scanValues(static_cast<size_t>(scans));
  VarList last;
  if (first > 0 && trip > 0) {
    for (int32_t i = 0;; ++i) {
      auto* slot = static_cast<int32_t*>(bodyInputs[0]->writeData(true));
      if (slot == nullptr) return {};
      *slot = i;
      VarList b = bodyModule->evaluate(bodyInputs);
      // The body must return the condition, the carried values and the per-iteration values. With
      // 4 inputs and 1 stacked output that is 4 - 1 + 1 = 4 values, the stacked one at index 3.
      if (b.size() < size_t(w.bodyInputCount - 1 + scans) || !keepAll(b)) return {};
      movePairs(w.bodyOutputToBody, bodyInputs, b);
      for (int32_t k = 0; k < scans; ++k) scanValues[size_t(k)].push_back(b[size_t(w.bodyInputCount - 1 + k)]);
      last = b;
      int32_t go = 0;
      // The condition is read after this iteration's values were stored, so the iteration that
      // turns it off still counts. With a trip count of 3 the body runs at most for i = 0, 1 and
      // 2.
      if (!readInt(b[0], go)) return {};
      if (!(go > 0 && i + 1 < trip)) break;
    }
  }
  // Without an iteration the carried values leave the loop as they entered
  // it, and no per-iteration value exists: those outputs are empty.
  for (int32_t i = 0; i < carried && i < w.outputCount; ++i)
    outputs[size_t(i)] = last.empty() ? (size_t(i) + 2 < inputs.size() ? inputs[size_t(i) + 2] : nullptr)
                                      : last[size_t(i) + 1];
  for (int32_t k = 0; k < scans; ++k)
    outputs[size_t(carried + k)] = scanValues[size_t(k)].empty() ? nullptr : exprStack(scanValues[size_t(k)], 0);
  return outputs;
}

Module* WhileModule::cloneModule(CloneContext* context) const {
  auto* clone = new WhileModule();
  clone->wiring = wiring;
  if (condModule != nullptr) clone->condModule.reset(condModule->cloneModule(context));
  if (bodyModule != nullptr) clone->bodyModule.reset(bodyModule->cloneModule(context));
  if ((condModule != nullptr && clone->condModule == nullptr) || (bodyModule != nullptr && clone->bodyModule == nullptr)) {
    delete clone;
    return nullptr;
  }
  return copyStateTo(context, clone);
}

}  // namespace hnq::express
