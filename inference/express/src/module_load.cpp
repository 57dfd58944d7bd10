// Loading a model as a module tree: the net module with its bound inputs,
// the subgraphs the control-flow modules take their branches from, and the
// partition of a graph into a pipeline of static, control-flow and NMS
// modules cut at the ops whose results decide what runs next.
#include <android/log.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "hnq_core/utils.h"
#include "hnq_express/module.h"
#include "hnq_express/object_form.h"
#include "hnq_model/verify.h"
#include "file_bytes.h"

namespace hnq::express {
namespace {

// Turns model bytes into a module that can be evaluated. loadModule checks the bytes, derives
// missing input or output names and wraps the result together with its input descriptions.
// loadPipelineModule loads the subgraphs into a table before the main graph, because If and While
// modules look their graphs up there. loadPipeline serves both kinds of graph: it picks the ops
// the outputs need, cuts them into groups, wires the groups by tensor index and gives each tensor
// a slot through which values pass between steps.
template <typename T>
uint32_t lengthOf(const flatbuffers::Vector<T>* v) {
  return v != nullptr ? v->size() : 0;
}

// A negative or too large index, a null name and a missing name table all give an empty string, so
// callers pass indexes straight from the model.
std::string tensorNameOf(const ModelGraph* graph, int32_t index) {
  const auto* names = graph->tensorName();
  if (names == nullptr || index < 0 || uint32_t(index) >= names->size() || names->Get(uint32_t(index)) == nullptr)
    return std::string();
  return names->Get(uint32_t(index))->str();
}

// The loops over oplist in this code run without a null check of their own, so this has to pass
// first.
bool graphUsable(const ModelGraph* graph) {
  if (graph == nullptr || graph->oplist() == nullptr || graph->tensorName() == nullptr) {
    __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "Invalid net, for null oplist or tensorName\n");
    return false;
  }
  return true;
}

}  // namespace

// ---- net module ----

NetModule::NetModule(ModulePtr inner, std::shared_ptr<NetInfo> info) : inner_(std::move(inner)), info_(std::move(info)) {
  type_ = "Net";
}

VarList NetModule::evaluate(const VarList& inputs) { return inner_ != nullptr ? inner_->evaluate(inputs) : VarList(); }

Module* NetModule::cloneModule(CloneContext* context) const {
  return copyStateTo(context, new NetModule(inner_, info_));
}

// Infos are collected by tensor name and then looked up per requested name. The result follows the
// order of inputs, not of the Input ops, and a name given twice gets its info twice.
void fillNetInfo(NetInfo& info, const std::vector<std::string>& inputs, const ModelGraph* graph) {
  const int8_t layoutByte = graph->reservedB();
  info.defaultLayout = (layoutByte == 1 || layoutByte == 2) ? LAYOUT_NHWC : LAYOUT_NCHW;
  info.inputInfos.assign(inputs.size(), VariableInfo());
  // A slot whose name no Input op writes stays all zero.
  for (VariableInfo& v : info.inputInfos) {
    v.layout = 0;
    v.type = ElementType(0, 0, 0);
    v.size = 0;
  }
  std::map<std::string, VariableInfo> byName;
  for (const ModelOp* op : *graph->oplist()) {
    if (op->type() != OpType_Input) continue;
    const InputParams* p = op->paramsAsInputParams();
    // An Input op without output writes no tensor: nothing to describe.
    if (p == nullptr || lengthOf(op->outputIndexes()) == 0) continue;
    const std::string name = tensorNameOf(graph, op->outputIndexes()->Get(0));
    // The first Input op of a name wins, as the first tensor of a name does in loadPipeline.
    if (byName.count(name) != 0) continue;
    VariableInfo v;
    v.layout = p->format() == DataFormat_NC4HW4 ? LAYOUT_NC4HW4
               : p->format() == DataFormat_NHWC ? LAYOUT_NHWC
                                                 : LAYOUT_NCHW;
    if (p->dims() != nullptr) v.dims.assign(p->dims()->begin(), p->dims()->end());
    v.type = dataTypeToElementType(p->dataType());
    v.syncSize();
    byName.emplace(name, v);
  }
  for (size_t i = 0; i < inputs.size(); ++i) {
    auto found = byName.find(inputs[i]);
    if (found != byName.end()) info.inputInfos[i] = found->second;
  }
}

Module* loadModule(const std::vector<std::string>& givenInputs, const std::vector<std::string>& givenOutputs,
                   const uint8_t* bytes, size_t length, std::shared_ptr<RuntimeBundle> bundle,
                   const ModuleLoadConfig* config) {
  // A null bundle is accepted and passed on; only a bundle that holds no runtime is refused.
  if (bundle != nullptr && bundle->runtimeSet().runtimes.empty()) {
    __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "Invalid runtime\n");
    return nullptr;
  }
  // The bytes come from the caller (often a file): checked before any table
  // is read.
  const ModelGraph* graph = bytes != nullptr ? checkedModelGraph(bytes, length) : nullptr;
  if (graph == nullptr) {
    __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "Invalid model buffer for load module\n");
    return nullptr;
  }
  if (!graphUsable(graph)) return nullptr;
  std::vector<std::string> inputs = givenInputs, outputs = givenOutputs;
  if (inputs.empty() || outputs.empty()) {
    // Only the empty list is derived. Inputs are the tensors Input ops write; outputs are tensors
    // some op writes and none reads. If ops write 0, 3 and 4 and read 0 and 3, the output is 4.
    // The sets are sorted, so derived names come in tensor index order, not in op order.
    std::set<int32_t> read, written, placed;
    for (const ModelOp* op : *graph->oplist()) {
      if (op->inputIndexes() != nullptr) read.insert(op->inputIndexes()->begin(), op->inputIndexes()->end());
      if (op->outputIndexes() != nullptr) {
        written.insert(op->outputIndexes()->begin(), op->outputIndexes()->end());
        if (op->type() == OpType_Input) placed.insert(op->outputIndexes()->begin(), op->outputIndexes()->end());
      }
    }
    if (inputs.empty())
      for (int32_t t : placed) inputs.push_back(tensorNameOf(graph, t));
    if (outputs.empty())
      for (int32_t t : written)
        if (read.count(t) == 0) outputs.push_back(tensorNameOf(graph, t));
  }
  ModulePtr inner(loadPipelineModule(inputs, outputs, bytes, length, bundle, config));
  if (inner == nullptr) return nullptr;
  auto info = std::make_shared<NetInfo>();
  fillNetInfo(*info, inputs, graph);
  info->runtimeBundle = bundle;
  return new NetModule(inner, info);
}

Module* loadModule(const std::vector<std::string>& inputs, const std::vector<std::string>& outputs,
                   const uint8_t* bytes, size_t length, const ModuleLoadConfig* config) {
  return loadModule(inputs, outputs, bytes, length, nullptr, config);
}

Module* loadModuleFromFile(const std::vector<std::string>& inputs, const std::vector<std::string>& outputs,
                           const char* path, std::shared_ptr<RuntimeBundle> bundle, const ModuleLoadConfig* config) {
  std::vector<uint8_t> bytes;
  const FileRead read = readWholeFile(path, bytes);
  if (read == FileRead::CannotOpen) {
    __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "Error for open %s\n", path != nullptr ? path : "");
    return nullptr;
  }
  // A read that fails after opening, or an empty file, returns null without a log line here.
  if (read != FileRead::Ok || bytes.empty()) return nullptr;
  return loadModule(inputs, outputs, bytes.data(), bytes.size(), std::move(bundle), config);
}

Module* loadModuleFromFile(const std::vector<std::string>& inputs, const std::vector<std::string>& outputs,
                           const char* path, const ModuleLoadConfig* config) {
  return loadModuleFromFile(inputs, outputs, path, nullptr, config);
}

Module* loadPipelineModule(const std::vector<std::string>& inputs, const std::vector<std::string>& outputs,
                           const uint8_t* bytes, size_t length, std::shared_ptr<RuntimeBundle> bundle,
                           const ModuleLoadConfig* config) {
  // The root is taken without a check, so the caller must have verified the bytes, as loadModule
  // does with checkedModelGraph.
  const ModelGraph* graph = flatbuffers::GetRoot<ModelGraph>(bytes);
  if (!graphUsable(graph)) return nullptr;
  const ModuleLoadConfig defaults;
  const ModuleLoadConfig& used = config != nullptr ? *config : defaults;
  SubGraphTable table;
  // A subgraph that fails to load does not stop the load here; an If or While op that names it
  // fails later, in findGraph.
  loadSubGraphs(graph, bundle, used, table);
  return loadPipeline(inputs, outputs, bytes, length, bundle, &used, table);
}

// Subgraphs load in the order the model lists them, each against the table filled so far. A graph
// whose If or While names another subgraph therefore finds it only if that one is listed earlier:
// with the order inner, outer, the outer graph can use the inner one, but not the other way round.
void loadSubGraphs(const ModelGraph* graph, std::shared_ptr<RuntimeBundle> bundle, const ModuleLoadConfig& config,
                   SubGraphTable& table) {
  const auto* subgraphs = graph->subgraphs();
  for (uint32_t s = 0; s < lengthOf(subgraphs); ++s) {
    const SubGraph* sub = subgraphs->Get(s);
    SubGraphEntry entry;
    auto nameAt = [&](int32_t i) -> std::string {
      const auto* names = sub->tensorNames();
      if (names == nullptr || i < 0 || uint32_t(i) >= names->size() || names->Get(uint32_t(i)) == nullptr)
        return std::string();
      return names->Get(uint32_t(i))->str();
    };
    if (sub->inputs() != nullptr)
      for (int32_t i : *sub->inputs()) entry.inputNames.push_back(nameAt(i));
    if (sub->outputs() != nullptr)
      for (int32_t i : *sub->outputs()) entry.outputNames.push_back(nameAt(i));
    // loadPipeline takes a serialized model graph, so the subgraph is unpacked, its ops, names and
    // tensor descriptions are moved into a graph object, and that is packed again.
    SubGraphObject unpacked;
    unpackSubGraph(sub, &unpacked);
    ModelGraphObject object;
    object.oplist = std::move(unpacked.nodes);
    object.tensorName = std::move(unpacked.tensorNames);
    object.tensorDescs = std::move(unpacked.tensorDescs);
    flatbuffers::FlatBufferBuilder builder(1024);
    builder.Finish(packModelGraph(builder, object, nullptr));
    entry.module.reset(loadPipeline(entry.inputNames, entry.outputNames, builder.GetBufferPointer(),
                                    builder.GetSize(), bundle, &config, table));
    if (entry.module != nullptr && sub->name() != nullptr) entry.module->setName(sub->name()->str());
    const std::string key = sub->name() != nullptr ? sub->name()->str() : std::string();
    // Stored even with a null module, so that an unused broken subgraph does no harm to the rest
    // of the model. Of two subgraphs with the same name the first stays, since emplace does not
    // replace.
    table.emplace(key, std::move(entry));
  }
}

// ---- partition ----

bool opSplitsPipeline(const ModelOp* op) {
  // An op without a type field reads as type 0 and does not split.
  const int t = int(op->type());
  // Each of these ops gets a step of its own. In loadPipeline, If, While and NonMaxSuppressionV2
  // have dedicated modules, while Where, Segment and Unique become a static module that holds the
  // one op.
  return t == OpType_If || t == OpType_While || t == OpType_Where || t == OpType_Segment || t == OpType_Unique ||
         t == OpType_NonMaxSuppressionV2;
}

namespace {

struct OpGroup {
  std::vector<int32_t> ops;
  std::vector<int32_t> inputTensors;
  std::vector<int32_t> outputTensors;
  // One entry per tensor of the graph: bit 1 means an op of the group reads it, bit 2 that one
  // writes it. It stays empty for a single-op group.
  std::vector<int8_t> tensorUse;
  bool single = false;
};

// If one op reads 4 and writes 5 and the next reads 5 and writes 6, the marks are 1 for tensor 4,
// 3 for tensor 5 and 2 for tensor 6.
void markGroupTensorUse(OpGroup& group, const ModelGraph* graph) {
  group.tensorUse.assign(lengthOf(graph->tensorName()), 0);
  auto mark = [&](int32_t t, int8_t bit) {
    if (t >= 0 && size_t(t) < group.tensorUse.size()) group.tensorUse[size_t(t)] |= bit;
  };
  for (int32_t k : group.ops) {
    const ModelOp* op = graph->oplist()->Get(uint32_t(k));
    if (op->inputIndexes() != nullptr)
      for (int32_t t : *op->inputIndexes()) mark(t, 1);
    if (op->outputIndexes() != nullptr)
      for (int32_t t : *op->outputIndexes()) mark(t, 2);
  }
}

bool contains(const std::vector<int32_t>& v, int32_t x) { return std::find(v.begin(), v.end(), x) != v.end(); }

}  // namespace

Module* loadPipeline(const std::vector<std::string>& inputs, const std::vector<std::string>& outputs,
                     const uint8_t* bytes, size_t length, std::shared_ptr<RuntimeBundle> bundle,
                     const ModuleLoadConfig* config, SubGraphTable& table) {
  const ModelGraph* graph = flatbuffers::GetRoot<ModelGraph>(bytes);
  if (!graphUsable(graph)) return nullptr;
  const auto* ops = graph->oplist();
  const uint32_t tensorCount = lengthOf(graph->tensorName());

  // Name binding; the first tensor of a name wins. A name no tensor has
  // would bind some unrelated tensor: refused.
  std::map<std::string, int32_t> indexOf;
  for (uint32_t i = 0; i < tensorCount; ++i) indexOf.emplace(tensorNameOf(graph, int32_t(i)), int32_t(i));
  std::vector<int32_t> netInputs, netOutputs;
  for (const auto& list : {std::make_pair(&inputs, &netInputs), std::make_pair(&outputs, &netOutputs)}) {
    for (const std::string& name : *list.first) {
      auto found = indexOf.find(name);
      if (found == indexOf.end()) {
        __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "Can't find tensor [ %s ] named as %s of the net\n",
                            name.c_str(), list.first == &inputs ? "input" : "output");
        return nullptr;
      }
      list.second->push_back(found->second);
    }
  }

  bool splits = false;
  for (const ModelOp* op : *ops) splits = splits || opSplitsPipeline(op);
  // Without a splitting op the whole graph runs as one static module, which gets the original
  // bytes and no shared constants. The scan covers the ops the outputs do not need too.
  if (!config->alwaysSplit && !splits) {
    std::shared_ptr<RuntimeBundle> own = bundle;
    return new StaticModule(bytes, length, inputs, outputs, own, *config, nullptr);
  }

  // Constants, created once and shared by every static module of the pipeline.
  auto constants = std::make_shared<SchedulePlan>();
  RuntimeSet runtimes = GraphExecutor::currentRuntimeSet();
  int errorCode = 0;
  if (runtimes.defaultRuntime != nullptr)
    constants->constBackend.reset(runtimes.defaultRuntime->onCreateBackend(engineTuning()));
  // Sized before the call because the list is indexed by tensor number. An entry still null
  // afterwards is not a constant, which is what isConstant tests.
  constants->tensors.resize(tensorCount);
  if (constants->constBackend == nullptr ||
      !initConstantTensors(constants->tensors, graph, constants->constBackend.get(), errorCode) || errorCode != 0) {
    __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "Alloc memory for const tensor error\n");
    return nullptr;
  }
  auto isConstant = [&](int32_t t) {
    return t >= 0 && uint32_t(t) < tensorCount && constants->tensors[size_t(t)] != nullptr;
  };
  const std::set<int32_t> inputSet(netInputs.begin(), netInputs.end());
  const std::set<int32_t> outputSet(netOutputs.begin(), netOutputs.end());

  // The ops the requested outputs need, not walking past the inputs.
  std::vector<int8_t> tensorMark(tensorCount, 0);
  for (int32_t t : outputSet) tensorMark[size_t(t)] = 1;
  // Set after the outputs, so a tensor that is both input and output ends as 2 and the ops
  // producing it are not pulled in.
  for (int32_t t : inputSet) tensorMark[size_t(t)] = 2;
  std::vector<bool> needed(ops->size(), false);
  // Repeats until nothing changes, so the ops may be listed in any order. With A turning 1 into 2,
  // B turning 2 into 3 and output 3, the first pass finds B and marks 2, the second finds A, the
  // third changes nothing. Marks are never taken back, so the loop ends.
  for (bool changed = true; changed;) {
    changed = false;
    for (uint32_t k = 0; k < ops->size(); ++k) {
      const ModelOp* op = ops->Get(k);
      if (!needed[k] && op->outputIndexes() != nullptr)
        for (int32_t t : *op->outputIndexes())
          if (t >= 0 && uint32_t(t) < tensorCount && tensorMark[size_t(t)] == 1) {
            needed[k] = true;
            changed = true;
            break;
          }
      if (needed[k] && op->inputIndexes() != nullptr)
        for (int32_t t : *op->inputIndexes())
          if (t >= 0 && uint32_t(t) < tensorCount && tensorMark[size_t(t)] == 0) {
            tensorMark[size_t(t)] = 1;
            changed = true;
          }
    }
  }

  // Runs of ordinary ops, cut at every splitting op.
  std::vector<OpGroup> groups;
  std::map<int32_t, VarPtr> constantValues;
  OpGroup current;
  auto close = [&]() {
    if (current.ops.empty()) return;
    markGroupTensorUse(current, graph);
    groups.push_back(std::move(current));
    // A moved-from group has no guaranteed content, so a fresh one is started.
    current = OpGroup();
  };
  for (uint32_t k = 0; k < ops->size(); ++k) {
    const ModelOp* op = ops->Get(k);
    if (!needed[k] || !opNeedsExecution(op)) continue;
    if (!opSplitsPipeline(op)) {
      current.ops.push_back(int32_t(k));
      continue;
    }
    // The run collected so far must be stored first, because groups execute in list order.
    close();
    OpGroup single;
    single.single = true;
    single.ops.push_back(int32_t(k));
    if (op->inputIndexes() != nullptr) single.inputTensors.assign(op->inputIndexes()->begin(), op->inputIndexes()->end());
    if (op->outputIndexes() != nullptr)
      single.outputTensors.assign(op->outputIndexes()->begin(), op->outputIndexes()->end());
    // A single-op group lists its constant inputs like any other input, so their values must lie
    // in pipeline slots. Ordinary groups leave constants out of their inputs and get them through
    // the shared plan.
    for (int32_t t : single.inputTensors)
      if (isConstant(t) && constantValues.count(t) == 0)
        constantValues[t] = Variable::create(ExprNode::createFromTensor(constants->tensors[size_t(t)].get(), false), 0);
    groups.push_back(std::move(single));
  }
  close();

  for (OpGroup& g : groups) {
    if (g.single) continue;
    for (uint32_t t = 0; t < g.tensorUse.size(); ++t) {
      const int8_t use = g.tensorUse[t];
      // A tensor written but not read in the group (2) must leave it; one also read there (3)
      // leaves only if the caller asked for it. For now the second kind stays inside, and the loop
      // below brings it out if a later group needs it.
      if (use == 2 || (use == 3 && outputSet.count(int32_t(t)) != 0)) g.outputTensors.push_back(int32_t(t));
      if (use == 1 && !isConstant(int32_t(t))) g.inputTensors.push_back(int32_t(t));
    }
  }
  for (size_t j = 0; j < groups.size(); ++j) {
    for (int32_t t : groups[j].inputTensors) {
      if (inputSet.count(t) != 0 || isConstant(t)) continue;
      bool wired = false;
      for (size_t e = 0; e < j && !wired; ++e) wired = contains(groups[e].outputTensors, t);
      // Looks for an earlier group that writes the tensor but kept it to itself. If group 0 writes
      // and reads tensor 7 and group 2 reads it too, 7 is added to group 0's outputs and its mark
      // goes from 3 to 2. Single-op groups have no marks and are skipped.
      for (size_t e = 0; e < j && !wired; ++e) {
        std::vector<int8_t>& use = groups[e].tensorUse;
        if (t < 0 || size_t(t) >= use.size()) continue;
        if (use[size_t(t)] == 3) {
          groups[e].outputTensors.push_back(t);
          use[size_t(t)] = 2;
          wired = true;
        } else if (use[size_t(t)] == 2) {
          wired = true;
        }
      }
      // No earlier group writes it and it is no input of the net: the step
      // would read a value nobody gives. Refused rather than run on nothing.
      if (!wired) {
        __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "%d tensor [ %s ] is input but not found\n", t,
                            tensorNameOf(graph, t).c_str());
        return nullptr;
      }
    }
  }
  for (OpGroup& g : groups) g.tensorUse.clear();

  std::vector<ModulePtr> modules;
  for (const OpGroup& g : groups) {
    const ModelOp* first = ops->Get(uint32_t(g.ops[0]));
    ModulePtr module;
    if (g.ops.size() == 1 && first->type() == OpType_NonMaxSuppressionV2) {
      module.reset(NMSModule::create(first));
    } else if (g.ops.size() == 1 && first->type() == OpType_While) {
      module.reset(WhileModule::create(first, table));
    } else if (g.ops.size() == 1 && first->type() == OpType_If) {
      module.reset(IfModule::create(first, table));
    } else {
      ModelGraphObject sub;
      // The names of all tensors are kept, even those the group does not use, so the tensor
      // indexes in its ops stay valid without renumbering.
      for (uint32_t i = 0; i < tensorCount; ++i) sub.tensorName.push_back(tensorNameOf(graph, int32_t(i)));
      if (graph->tensorDescs() != nullptr)
        for (const TensorDesc* d : *graph->tensorDescs()) {
          auto desc = std::make_unique<TensorDescObject>();
          unpackTensorDesc(d, desc.get());
          sub.tensorDescs.push_back(std::move(desc));
        }
      // Every value that enters the group gets an Input op, placed before the ops that read it.
      // The parameters are the same for each, whatever the tensor's own shape or type.
      for (int32_t t : g.inputTensors) {
        auto in = std::make_unique<ModelOpObject>();
        in->type = OpType_Input;
        in->outputIndexes = {t};
        in->defaultFormat = DataFormat(1);
        InputParamsObject params;
        params.dims = {0, 0, -1, -1};
        params.dataType = 1;
        params.format = DataFormat_NC4HW4;
        in->params.set(std::move(params));
        sub.oplist.push_back(std::move(in));
      }
      for (int32_t k : g.ops) {
        auto op = std::make_unique<ModelOpObject>();
        unpackModelOp(ops->Get(uint32_t(k)), op.get());
        sub.oplist.push_back(std::move(op));
      }
      std::vector<std::string> subInputs, subOutputs;
      // These names follow the same lists as the step's slots further down, so the k-th slot value
      // goes to the k-th input. Reordering one side alone would swap values.
      for (int32_t t : g.inputTensors) subInputs.push_back(tensorNameOf(graph, t));
      for (int32_t t : g.outputTensors) subOutputs.push_back(tensorNameOf(graph, t));
      flatbuffers::FlatBufferBuilder builder(1024);
      builder.Finish(packModelGraph(builder, sub, nullptr));
      std::shared_ptr<RuntimeBundle> own = bundle;
      module = std::make_shared<StaticModule>(builder.GetBufferPointer(), builder.GetSize(), subInputs, subOutputs,
                                              own, *config, constants);
    }
    if (module == nullptr) return nullptr;
    modules.push_back(module);
  }

  // A requested output that is a constant is handed out as one.
  for (int32_t t : netOutputs)
    if (isConstant(t) && inputSet.count(t) == 0 && constantValues.count(t) == 0)
      constantValues[t] = Variable::create(ExprNode::createFromTensor(constants->tensors[size_t(t)].get(), false), 0);

  std::map<int32_t, int32_t> slotOf;
  auto place = [&](int32_t t) {
    // The number is the map's size before the insertion, so slots run 0, 1, 2 without gaps, and
    // placing a tensor again changes nothing.
    if (slotOf.count(t) == 0) slotOf.emplace(t, int32_t(slotOf.size()));
  };
  auto* pipeline = new PipelineModule();
  // The constant variables were made from raw tensor pointers, so the pipeline holds the plan that
  // owns those tensors.
  pipeline->constants = constants;
  // Constants are placed first so that initialValues[k] belongs to slot k. With constants 3 and 8
  // and net input 5, the slots are 0, 1 and 2. Placing anything earlier would break this match.
  for (const auto& c : constantValues) {
    place(c.first);
    pipeline->initialValues.push_back(c.second);
  }
  for (int32_t t : netInputs) place(t);
  for (const OpGroup& g : groups) {
    for (int32_t t : g.inputTensors) place(t);
    for (int32_t t : g.outputTensors) place(t);
  }
  // All tensors of all groups are placed by now. The slotOf[t] lookups below rely on that, since
  // the operator would add a missing tensor with slot 0.
  pipeline->stackSize = int32_t(slotOf.size());
  for (size_t j = 0; j < groups.size(); ++j) {
    PipelineStep step;
    step.module = modules[j];
    for (int32_t t : groups[j].inputTensors) step.inputSlots.push_back(slotOf[t]);
    for (int32_t t : groups[j].outputTensors) step.outputSlots.push_back(slotOf[t]);
    pipeline->steps.push_back(std::move(step));
  }
  for (int32_t t : netInputs) pipeline->inputSlots.push_back(slotOf[t]);
  // A requested output that is no constant, no input and no group's tensor has no slot and is
  // recorded as -1, in its place in the list.
  for (int32_t t : netOutputs) {
    auto found = slotOf.find(t);
    pipeline->outputSlots.push_back(found != slotOf.end() ? found->second : -1);
  }
  return pipeline;
}

}  // namespace hnq::express
