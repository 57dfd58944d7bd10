/*
 * Builds operator graphs through light handles and turns them into the flat, numbered form that
 * gets serialised. An Operator refers to a shared OperatorNode, and connecting an input stores a
 * pointer to the source's node, so a graph is a web of nodes linked from consumer to source.
 * Model::Save walks that web backwards from the graph's inputs and outputs with a Flattener, which
 * converts each node it reaches once. Port names, positions and attributes are passed on as given;
 * matching them to operator definitions is left to checkGraph.
 */
#include <cstring>
#include <map>

#include "hiai_ddk/graph.h"
#include "hiai_om/om.h"

namespace ge {

// The state behind an Operator. Inputs hold shared pointers, so a source node lives on while a
// consumer refers to it, even when its own handle is gone.
struct OperatorNode {
  std::string name;
  std::string type;
  int version = 0;
  // port is a port name, or "#" and a position. A non-empty srcName takes precedence over srcOut
  // when checkGraph resolves the edge.
  struct In {
    std::string port;
    std::shared_ptr<OperatorNode> src;
    int32_t srcOut = 0;
    std::string srcName;
  };
  std::vector<In> inputs;
  std::map<std::string, AttrValue> attrs;
  std::map<std::string, TensorDesc> inputDescs, outputDescs;
  std::map<std::string, uint32_t> dynamicInputs, dynamicOutputs;
};

size_t dataTypeSize(DataType type) { return hiai_om::elementSize(type); }

// A shape without dimensions counts as one element, and any zero dimension makes the size 0.
int64_t Shape::GetShapeSize() const {
  int64_t n = 1;
  for (int64_t d : dims_) n *= d;
  return n;
}

graphStatus Tensor::SetData(const uint8_t* data, size_t size) {
  // Null is accepted only with size 0, which leaves the tensor empty.
  if (data == nullptr && size != 0) return GRAPH_FAILED;
  data_.assign(data, data + size);
  return GRAPH_SUCCESS;
}

// Each overload sets the type tag and its one matching field. The other fields keep their
// defaults, and toAttr copies them along unread.
AttrValue AttrValue::CreateFrom(bool v) {
  AttrValue a;
  a.type_ = VT_BOOL;
  a.b_ = v;
  return a;
}
AttrValue AttrValue::CreateFrom(float v) {
  AttrValue a;
  a.type_ = VT_FLOAT;
  a.f_ = v;
  return a;
}
AttrValue AttrValue::CreateFrom(int64_t v) {
  AttrValue a;
  a.type_ = VT_INT;
  a.i_ = v;
  return a;
}
AttrValue AttrValue::CreateFrom(const std::string& v) {
  AttrValue a;
  a.type_ = VT_STRING;
  a.s_ = v;
  return a;
}
// Stores the handle only; the tensor's contents are read when toAttr converts the attribute.
AttrValue AttrValue::CreateFrom(const TensorPtr& v) {
  AttrValue a;
  a.type_ = VT_TENSOR;
  a.t_ = v;
  return a;
}
AttrValue AttrValue::CreateFrom(const std::vector<float>& v) {
  AttrValue a;
  a.type_ = VT_LIST_FLOAT;
  a.fl_ = v;
  return a;
}
AttrValue AttrValue::CreateFrom(const std::vector<int64_t>& v) {
  AttrValue a;
  a.type_ = VT_LIST_INT;
  a.il_ = v;
  return a;
}
AttrValue AttrValue::CreateFrom(const std::vector<TensorPtr>& v) {
  AttrValue a;
  a.type_ = VT_LIST_TENSOR;
  a.tl_ = v;
  return a;
}

Operator::Operator(const std::string& type) : Operator("", type) {}
Operator::Operator(const std::string& name, const std::string& type) : Operator(name, type, 0) {}
Operator::Operator(const std::string& name, const std::string& type, int version)
    : node_(std::make_shared<OperatorNode>()) {
  node_->name = name;
  node_->type = type;
  node_->version = version;
}

std::string Operator::GetName() const { return node_ ? node_->name : ""; }
std::string Operator::GetOpType() const { return node_ ? node_->type : ""; }

namespace {
// Connecting a port again replaces its entry in place, so inputs keep the order of their first
// connection. Ports are compared as text: "x" and "#0" stay separate entries here even if both
// mean the same slot.
void wire(OperatorNode* node, const std::string& port, const Operator& src, int32_t srcOut, const std::string& srcName) {
  if (!node) return;
  for (auto& in : node->inputs)
    if (in.port == port) {
      in = {port, src.node(), srcOut, srcName};
      return;
    }
  node->inputs.push_back({port, src.node(), srcOut, srcName});
}
}  // namespace

Operator& Operator::SetInput(const std::string& name, const Operator& src) {
  wire(node_.get(), name, src, 0, "");
  return *this;
}
Operator& Operator::SetInput(const std::string& name, uint32_t index, const Operator& src) {
  // Name "x" with index 2 gives "x2", the spelling that checkGraph expects for members of a
  // dynamic group, numbered from 1.
  wire(node_.get(), name + std::to_string(index), src, 0, "");
  return *this;
}
Operator& Operator::SetInput(uint32_t index, const Operator& src, uint32_t srcIndex) {
  wire(node_.get(), "#" + std::to_string(index), src, int32_t(srcIndex), "");
  return *this;
}
Operator& Operator::SetInput(const std::string& name, const Operator& src, const std::string& srcName) {
  // The 0 is only a filler, as the name decides which output is read.
  wire(node_.get(), name, src, 0, srcName);
  return *this;
}

// On an empty operator the attribute is dropped silently, whereas the description setters below
// report failure.
Operator& Operator::SetAttr(const std::string& name, const AttrValue& value) {
  if (node_) node_->attrs[name] = value;
  return *this;
}
// Leaves value untouched when it returns false.
bool Operator::GetAttr(const std::string& name, AttrValue& value) const {
  if (!node_) return false;
  auto f = node_->attrs.find(name);
  if (f == node_->attrs.end()) return false;
  value = f->second;
  return true;
}
graphStatus Operator::UpdateInputDesc(const std::string& name, const TensorDesc& desc) {
  if (!node_) return GRAPH_FAILED;
  node_->inputDescs[name] = desc;
  return GRAPH_SUCCESS;
}
graphStatus Operator::UpdateOutputDesc(const std::string& name, const TensorDesc& desc) {
  if (!node_) return GRAPH_FAILED;
  node_->outputDescs[name] = desc;
  return GRAPH_SUCCESS;
}
// Fixed ports come from the operator definitions; registering them again
// changes nothing.
void Operator::InputRegister(const std::string&) {}
void Operator::OptionalInputRegister(const std::string&) {}
void Operator::OutputRegister(const std::string&) {}
// The count decides how many slots checkGraph expands the group into; a second call replaces it.
void Operator::DynamicInputRegister(const std::string& name, uint32_t count) {
  if (node_) node_->dynamicInputs[name] = count;
}
void Operator::DynamicOutputRegister(const std::string& name, uint32_t count) {
  if (node_) node_->dynamicOutputs[name] = count;
}

namespace {

// Without bytes the result carries only shape, format and type, which is what descriptions need.
hiai_om::TensorData toData(const Tensor& t, bool withBytes) {
  const TensorDesc d = t.GetTensorDesc();
  hiai_om::TensorData out;
  out.shape = d.GetShape().GetDims();
  out.format = d.GetFormat();
  out.dataType = d.GetDataType();
  if (withBytes) out.bytes = t.GetData();
  return out;
}

hiai_om::TensorData descData(const TensorDesc& d) { return toData(Tensor(d), false); }

// Copies every field whatever the kind, and leaves it to kind to say which one counts. Null
// entries of a tensor list are skipped, so the result can be shorter than the source list.
hiai_om::Attr toAttr(const AttrValue& v) {
  hiai_om::Attr a;
  a.kind = v.GetValueType();
  a.b = v.GetBool();
  a.f = v.GetFloat();
  a.i = v.GetInt();
  a.s = v.GetString();
  if (v.GetTensor()) a.t = toData(*v.GetTensor(), true);
  a.fl = v.GetFloatList();
  a.il = v.GetIntList();
  for (const auto& t : v.GetTensorList())
    if (t) a.tl.push_back(toData(*t, true));
  return a;
}

// Numbers nodes by address, so a node shared by several consumers is emitted once, while two nodes
// of the same name stay apart. The ids are positions in graph.nodes.
class Flattener {
 public:
  hiai_om::Graph graph;
  int32_t add(const std::shared_ptr<OperatorNode>& node) {
    auto found = ids_.find(node.get());
    if (found != ids_.end()) return found->second;
    // Sources first, so that ids do not depend on the graph's depth order;
    // the node is numbered once its inputs are.
    std::vector<int32_t> srcIds;
    for (const auto& in : node->inputs) srcIds.push_back(in.src ? add(in.src) : -1);
    hiai_om::Node n;
    n.name = node->name;
    n.type = node->type;
    n.version = node->version;
    for (size_t k = 0; k < node->inputs.size(); ++k) {
      // An input connected to an empty operator is left out, so the check sees its port as
      // unconnected.
      if (srcIds[k] < 0) continue;
      const auto& in = node->inputs[k];
      n.inputs.push_back({in.port, srcIds[k], in.srcOut, in.srcName});
    }
    for (const auto& [k, v] : node->attrs) n.attrs[k] = toAttr(v);
    for (const auto& [k, v] : node->inputDescs) n.inputDescs[k] = descData(v);
    for (const auto& [k, v] : node->outputDescs) n.outputDescs[k] = descData(v);
    n.dynamicInputs = node->dynamicInputs;
    n.dynamicOutputs = node->dynamicOutputs;
    // Must be taken after the recursive calls, which append the sources and so change the next
    // free position.
    const int32_t id = int32_t(graph.nodes.size());
    graph.nodes.push_back(std::move(n));
    ids_[node.get()] = id;
    return id;
  }

 private:
  std::map<const OperatorNode*, int32_t> ids_;
};

}  // namespace

// Graph inputs are numbered before the outputs are followed, and a node reached from neither is
// not saved. An operator that is both gets the same id in both lists. The buffer is assigned only
// on success.
graphStatus Model::Save(Buffer& buffer) const {
  Flattener f;
  f.graph.modelName = name_;
  f.graph.modelVersion = version_;
  f.graph.graphName = graph_.GetName();
  for (const Operator& op : graph_.inputs()) {
    if (op.IsEmpty()) return GRAPH_FAILED;
    f.graph.inputs.push_back(f.add(op.node()));
  }
  for (const Operator& op : graph_.outputs()) {
    if (op.IsEmpty()) return GRAPH_FAILED;
    f.graph.outputs.push_back(f.add(op.node()));
  }
  buffer = Buffer(hiai_om::serialise(f.graph, hiai_om::kSavedMagic));
  return GRAPH_SUCCESS;
}

}  // namespace ge
