// Loading and saving expression graphs in the engine model format.
#include <algorithm>
#include <android/log.h>

#include <cstdio>
#include <cstring>

#include "hnq_core/utils.h"
#include "hnq_express/variable_io.h"
#include "hnq_model/names.h"
#include "hnq_model/object_form.h"
#include "hnq_model/verify.h"
#include "file_bytes.h"

namespace hnq::express {

// Rebuilds the graph in one pass over the ops. byIndex maps a tensor index to the variable that
// produces it, so an op finds its inputs among the ops before it, and the result lists variables
// in the order they are defined. A buffer that fails verification or holds no ops gives an empty
// list.
VarList loadVariables(const uint8_t* buffer, size_t length) {
  VarList result;
  if (buffer == nullptr || !verifyModelGraph(buffer, length)) {
    __android_log_print(ANDROID_LOG_INFO, kEngineLogTag, "Invalidate buffer to create variable\n");
    return result;
  }
  std::unique_ptr<ModelGraphObject> graph(GetModelGraph(buffer)->UnPack());
  if (graph == nullptr || graph->oplist.empty()) {
    __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "Invalid net\n");
    return result;
  }
  // The model's tensor count is only a hint, and a crafted one can ask for
  // gigabytes: the reservation is held to the outputs the ops name.
  size_t named = 0;
  for (const auto& op : graph->oplist)
    if (op != nullptr) named += op->outputIndexes.size();
  // With 10 tensor names but ops that name 3 outputs, room for 3 is reserved. Without names the
  // stored count is used, with a negative value taken as 0.
  result.reserve(std::min(named, !graph->tensorName.empty() ? graph->tensorName.size() : size_t(std::max(graph->x20, 0))));
  std::map<int32_t, VarPtr> byIndex;
  for (const auto& op : graph->oplist) {
    if (op == nullptr) continue;
    VarList inputs;
    for (int32_t index : op->inputIndexes) {
      auto found = byIndex.find(index);
      if (found == byIndex.end()) {
        __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "Can't find variable for %s, the graph is error\n",
                            op->name.c_str());
        break;
      }
      inputs.push_back(found->second);
    }
    NodePtr node = ExprNode::createFromOp(*op, inputs, int(op->outputIndexes.size()));
    // An op the layer cannot represent (an input or constant without its
    // parameters) ends the load: what follows would read its outputs.
    if (node == nullptr) {
      __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "Invalid net\n");
      return VarList();
    }
    node->setName(op->name);
    // An input or a constant has one output, whatever the op lists: a
    // variable of a further output would name a tensor the node does not hold.
    const size_t outputs = std::min(op->outputIndexes.size(), size_t(std::max(node->outputCount(), 0)));
    for (size_t j = 0; j < outputs; ++j) {
      const int32_t index = op->outputIndexes[j];
      // The first op to list an index keeps it; a later op naming the same index adds no variable.
      if (byIndex.count(index) != 0) continue;
      VarPtr v = Variable::create(node, int(j));
      // An index outside the name table is still a usable variable, it just gets no name from the
      // table.
      if (index >= 0 && size_t(index) < graph->tensorName.size()) v->setName(graph->tensorName[size_t(index)]);
      byIndex[index] = v;
      result.push_back(v);
    }
  }
  return result;
}

// The bytes may go away on return, because the overload called at the end unpacks the model into
// objects of its own.
VarList loadVariables(const char* path) {
  std::vector<uint8_t> bytes;
  const FileRead r = readWholeFile(path, bytes);
  if (r == FileRead::CannotOpen) {
    __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "Error for open %s\n", path != nullptr ? path : "");
    return VarList();
  }
  if (r != FileRead::Ok || bytes.empty()) return VarList();
  // The verifier checks alignment: give it a 64-byte aligned copy.
  AlignedStorage<uint8_t> aligned;
  aligned.reset(int32_t(bytes.size()));
  if (aligned.empty()) return VarList();
  std::memcpy(aligned.get(), bytes.data(), bytes.size());
  return loadVariables(aligned.get(), bytes.size());
}

VarMap loadVariableMap(const uint8_t* buffer, size_t length) {
  VarMap map;
  // Variables that share a name collapse into one entry and the last one loaded wins, so the map
  // can be smaller than the list.
  for (const VarPtr& v : loadVariables(buffer, length)) map[v->name()] = v;
  return map;
}

VarMap loadVariableMap(const char* path) {
  VarMap map;
  for (const VarPtr& v : loadVariables(path)) map[v->name()] = v;
  return map;
}

// The order is that of the map, not the order in which the variables were loaded.
VarList variableMapToList(const VarMap& map) {
  VarList list;
  for (const auto& entry : map) list.push_back(entry.second);
  return list;
}

// Inputs are placeholders without an op; outputs are variables whose node has no consumers. The
// two can overlap: a placeholder nobody reads is in both maps, and an unread constant counts as an
// output. Keys are the variables' current names, not the keys of the given map.
std::pair<VarMap, VarMap> splitInputsOutputs(const VarMap& map) {
  std::pair<VarMap, VarMap> result;
  for (const auto& entry : map) {
    const NodePtr& node = entry.second->node();
    if (node == nullptr) continue;
    if (node->op() == nullptr && node->kind() == INPUT_PLACEHOLDER) result.first[entry.second->name()] = entry.second;
    if (node->consumers().empty()) result.second[entry.second->name()] = entry.second;
  }
  return result;
}

// Lists each node reachable from vars once. saveVariables writes ops in this order, and
// loadVariables can only resolve inputs that come from earlier ops.
std::vector<NodePtr> executionOrder(const VarList& vars) {
  std::vector<NodePtr> order;
  for (const VarPtr& v : vars) {
    if (v == nullptr || v->node() == nullptr) continue;
    ExprNode::visitGraph(
        v->node(), [](const NodePtr& n) { return !n->visited; },
        [&](const NodePtr& n) {
          // Checked again here because a node can be reached along several paths before it is
          // marked.
          if (!n->visited) {
            order.push_back(n);
            n->visited = true;
          }
          return true;
        });
  }
  // The marks live on the nodes themselves and must be false again, or the next walk would skip
  // these nodes.
  for (const NodePtr& n : order) n->visited = false;
  return order;
}

// Numbers tensors by a running sum of output counts: nodes with 1, 2 and 1 outputs start at 0, 1
// and 3, four tensors in total. The numbering starts at 0 and ops are appended, so destination has
// to be a graph without ops.
void saveVariables(const VarList& vars, ModelGraphObject* destination) {
  const std::vector<NodePtr> nodes = executionOrder(vars);
  std::map<const ExprNode*, int32_t> base;
  int32_t total = 0;
  for (const NodePtr& n : nodes) {
    base[n.get()] = total;
    total += n->outputCount();
  }
  destination->tensorName.resize(size_t(total));
  for (size_t i = 0; i < nodes.size(); ++i) {
    const NodePtr& node = nodes[i];
    auto op = std::make_unique<ModelOpObject>();
    op->defaultFormat = DataFormat_NHWC;
    if (node->op() != nullptr) {
      node->op()->UnPackTo(op.get());
    } else {
      ExprNodeState* s = node->state();
      // A node without an op is an input, a constant or a trainable parameter, and has a single
      // output tensor.
      Tensor* t = s->outputTensors[0];
      const void* data = t->host;
      // The host pointer is used directly only if the tensor has no device memory; otherwise the
      // content is read through a variable.
      if (data == nullptr || t->device != 0) data = Variable::create(node, 0)->readData(false);
      // An input whose content was never given holds uninitialised memory:
      // it is saved without data, as a constant of unknown content loads.
      if (s->contentDirty) data = nullptr;
      const VariableInfo& info = s->outputInfos[0];
      if (node->kind() == INPUT_CONSTANT || node->kind() == INPUT_TRAINABLE) {
        op->type = node->kind() == INPUT_CONSTANT ? OpType_Const : OpType_TrainableParam;
        TensorDataObject blob;
        blob.format = layoutToFormat(info.layout);
        blob.dims = info.dims;
        // An unknown or negative size counts as no elements, so nothing is copied.
        const size_t count = info.size > 0 ? size_t(info.size) : 0;
        const ElementType type = info.type;
        // Content is written only when it is there and its element width is
        // the one the data type's vector holds; anything else (a 16-bit
        // float, a 16-bit integer) is saved without data.
        if (type == kUInt8) {
          blob.dataType = 4;
          if (data != nullptr) blob.uint8s.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + count);
        } else if (type.code == 2 && type.bits == 32) {
          blob.dataType = 1;
          if (data != nullptr) blob.floats.assign(static_cast<const float*>(data), static_cast<const float*>(data) + count);
        } else if (type == kInt8) {
          blob.dataType = 6;
          if (data != nullptr) blob.int8s.assign(static_cast<const int8_t*>(data), static_cast<const int8_t*>(data) + count);
        } else if (type == kInt32) {
          blob.dataType = 3;
          if (data != nullptr) blob.int32s.assign(static_cast<const int32_t*>(data), static_cast<const int32_t*>(data) + count);
        } else {
          blob.dataType = 1;
        }
        op->params.set(std::move(blob));
      } else {
        // An input is saved as shape, type and layout; content written to it is not part of the
        // model.
        op->type = OpType_Input;
        InputParamsObject in;
        in.dims = info.dims;
        in.dataType = elementTypeToDataType(info.type);
        in.format = layoutToFormat(info.layout);
        op->params.set(std::move(in));
      }
    }
    op->name = node->name();
    // Indexes unpacked from the node's op belong to the numbering of the graph it came from and
    // are replaced by the new ones.
    op->inputIndexes.clear();
    for (const VarPtr& in : node->inputs())
      if (in != nullptr && in->node() != nullptr) op->inputIndexes.push_back(base[in->node().get()] + in->index());
    // An unnamed op gets its type's name and its position from 1, so the third node's name ends in
    // 3.
    if (op->name.empty()) {
      const int type = int(op->type);
      op->name = std::string(type >= 0 && type < kOpTypeCount ? opTypeName(type) : "") + std::to_string(i + 1);
    }
    op->outputIndexes.clear();
    const int32_t b = base[node.get()];
    for (int j = 0; j < node->outputCount(); ++j) {
      op->outputIndexes.push_back(b + j);
      destination->tensorName[size_t(b + j)] = node->outputNames()[size_t(j)];
    }
    destination->oplist.push_back(std::move(op));
  }
  // Runs once the op names are final. Output 0 of an op named conv becomes conv and output 1
  // becomes conv1; names the node already gave its outputs stay.
  for (const auto& op : destination->oplist) {
    for (size_t k = 0; k < op->outputIndexes.size(); ++k) {
      std::string& name = destination->tensorName[size_t(op->outputIndexes[k])];
      if (name.empty()) name = k == 0 ? op->name : op->name + std::to_string(k);
    }
  }
}

std::vector<uint8_t> saveVariablesToBuffer(const VarList& vars) {
  ModelGraphObject graph;
  saveVariables(vars, &graph);
  flatbuffers::FlatBufferBuilder builder(1024);
  builder.Finish(packModelGraph(builder, graph));
  // Copied out because the builder's memory ends with this function.
  return std::vector<uint8_t>(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
}

void saveVariables(const VarList& vars, const char* path) {
  // The model is built before the file is opened, since opening with "wb" empties an existing
  // file.
  const std::vector<uint8_t> bytes = saveVariablesToBuffer(vars);
  std::FILE* f = std::fopen(path, "wb");
  if (f == nullptr) {
    __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "Open %s error\n", path);
    return;
  }
  // Writes in pieces of 4096 bytes, the last one shorter: 10000 bytes go out as 4096, 4096 and
  // 1808.
  for (size_t at = 0; at < bytes.size(); at += 4096) {
    const size_t n = std::min<size_t>(4096, bytes.size() - at);
    if (std::fwrite(bytes.data() + at, 1, n, f) != n)
      __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "Write %s error\n", path);
  }
  std::fclose(f);
}

}  // namespace hnq::express
