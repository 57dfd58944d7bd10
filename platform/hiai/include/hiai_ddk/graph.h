// The NPU toolkit's IR graph classes (libhiai_ir): operators with named ports
// and attributes, constant tensors, graphs and models. Operator objects are
// handles: copies share one node, so a constant held by value in one place and
// wired into another operator is the same node of the graph.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace ge {

using graphStatus = uint32_t;
constexpr graphStatus GRAPH_SUCCESS = 0;
// All 32 bits set. The status type is unsigned, so a failure is not negative: compare with
// GRAPH_SUCCESS instead of testing for less than zero.
constexpr graphStatus GRAPH_FAILED = 0xFFFFFFFF;

enum Format : int32_t {
  FORMAT_NCHW = 0,
  FORMAT_NHWC = 1,
  FORMAT_ND = 2,
  FORMAT_RESERVED = 3,
};

// The values have gaps (5, 7, 8, 10 and 13 to 16 name no type), so a table indexed by DataType
// needs 18 slots to reach DT_UNDEFINED, not one per enumerator.
enum DataType : int32_t {
  DT_FLOAT = 0,
  DT_FLOAT16 = 1,
  DT_INT8 = 2,
  DT_INT32 = 3,
  DT_UINT8 = 4,
  DT_INT16 = 6,
  DT_INT64 = 9,
  DT_DOUBLE = 11,
  DT_BOOL = 12,
  DT_UNDEFINED = 17,
};

// Bytes of one element of a data type; 0 for types without a size.
size_t dataTypeSize(DataType type);

// An ordered list of extents. A default-constructed Shape has no extents and so counts as a
// scalar, not as an empty tensor.
class Shape {
 public:
  Shape() = default;
  explicit Shape(const std::vector<int64_t>& dims) : dims_(dims) {}
  size_t GetDimNum() const { return dims_.size(); }
  // An index past the end gives 0 instead of failing. With extents {2, 3}, GetDim(1) is 3 and
  // GetDim(2) is 0, which looks the same as a real extent of 0; check GetDimNum() where the
  // difference matters.
  int64_t GetDim(size_t i) const { return i < dims_.size() ? dims_[i] : 0; }
  // Returns a copy, so editing the result leaves the shape as it was.
  std::vector<int64_t> GetDims() const { return dims_; }
  // Product of the extents; 1 for a scalar (no extents).
  int64_t GetShapeSize() const;

 private:
  std::vector<int64_t> dims_;
};

class TensorDesc {
 public:
  TensorDesc() = default;
  // Not explicit, so a bare Shape converts to an NCHW float description wherever a TensorDesc is
  // expected.
  TensorDesc(Shape shape, Format format = FORMAT_NCHW, DataType dt = DT_FLOAT)
      : shape_(std::move(shape)), format_(format), dataType_(dt) {}
  // Lets a caller give the element type without the layout. The enum type of the second argument
  // picks the constructor: (shape, DT_INT8) lands here and keeps NCHW, while (shape, FORMAT_NHWC)
  // takes the one above and keeps DT_FLOAT.
  TensorDesc(Shape shape, DataType dt) : shape_(std::move(shape)), dataType_(dt) {}
  Shape GetShape() const { return shape_; }
  Format GetFormat() const { return format_; }
  DataType GetDataType() const { return dataType_; }
  void SetShape(const Shape& shape) { shape_ = shape; }
  void SetFormat(Format format) { format_ = format; }
  void SetDataType(DataType dt) { dataType_ = dt; }

 private:
  Shape shape_;
  Format format_ = FORMAT_NCHW;
  DataType dataType_ = DT_FLOAT;
};

// The description and the bytes are held separately. Neither the constructors nor SetTensorDesc
// compare the byte count with the shape and type, so whoever fills the tensor keeps them in step:
// a {2, 3} tensor of 4-byte floats needs 24 bytes.
class Tensor {
 public:
  Tensor() = default;
  explicit Tensor(const TensorDesc& desc) : desc_(desc) {}
  Tensor(const TensorDesc& desc, const std::vector<uint8_t>& data) : desc_(desc), data_(data) {}
  void SetTensorDesc(const TensorDesc& desc) { desc_ = desc; }
  TensorDesc GetTensorDesc() const { return desc_; }
  // Copies the bytes.
  graphStatus SetData(const uint8_t* data, size_t size);
  graphStatus SetData(const std::vector<uint8_t>& data) { return SetData(data.data(), data.size()); }
  // A reference into the tensor, not a copy: it must not outlive the tensor.
  const std::vector<uint8_t>& GetData() const { return data_; }

 private:
  TensorDesc desc_;
  std::vector<uint8_t> data_;
};

using TensorPtr = std::shared_ptr<Tensor>;
using ConstTensorPtr = std::shared_ptr<const Tensor>;

// A tagged value with a separate field for each kind, so a getter reads its own field without
// consulting the tag. On a default-constructed value GetInt() gives 0 and GetTensor() gives null;
// check GetValueType() first to tell these from stored values.
class AttrValue {
 public:
  enum ValueType : int32_t {
    VT_NONE = 0,
    VT_STRING = 1,
    VT_FLOAT = 2,
    VT_BOOL = 3,
    VT_INT = 4,
    VT_TENSOR = 5,
    VT_LIST_FLOAT = 6,
    VT_LIST_INT = 7,
    VT_LIST_TENSOR = 8,
  };
  using INT = int64_t;
  using FLOAT = float;
  using BOOL = bool;
  using STR = std::string;
  using TENSOR = TensorPtr;
  using LIST_INT = std::vector<int64_t>;
  using LIST_FLOAT = std::vector<float>;
  using LIST_TENSOR = std::vector<TensorPtr>;

  AttrValue() = default;
  static AttrValue CreateFrom(bool v);
  static AttrValue CreateFrom(float v);
  // An integer argument must already be int64_t. A plain int converts equally well to bool, float
  // and int64_t, so CreateFrom(1) is ambiguous and does not compile; write int64_t{1}.
  static AttrValue CreateFrom(int64_t v);
  static AttrValue CreateFrom(const std::string& v);
  // Keeps string literals out of the bool overload: pointer to bool is a built-in conversion and
  // would win over building a std::string. The pointer must not be null.
  static AttrValue CreateFrom(const char* v) { return CreateFrom(std::string(v)); }
  static AttrValue CreateFrom(const TensorPtr& v);
  static AttrValue CreateFrom(const std::vector<float>& v);
  static AttrValue CreateFrom(const std::vector<int64_t>& v);
  static AttrValue CreateFrom(const std::vector<TensorPtr>& v);

  ValueType GetValueType() const { return type_; }
  bool GetBool() const { return b_; }
  float GetFloat() const { return f_; }
  int64_t GetInt() const { return i_; }
  const std::string& GetString() const { return s_; }
  const TensorPtr& GetTensor() const { return t_; }
  const std::vector<float>& GetFloatList() const { return fl_; }
  const std::vector<int64_t>& GetIntList() const { return il_; }
  const std::vector<TensorPtr>& GetTensorList() const { return tl_; }

 private:
  ValueType type_ = VT_NONE;
  bool b_ = false;
  float f_ = 0.0f;
  int64_t i_ = 0;
  std::string s_;
  // Shared, so copies of an AttrValue refer to the same Tensor, and a later SetData on it shows
  // through each copy.
  TensorPtr t_;
  std::vector<float> fl_;
  std::vector<int64_t> il_;
  std::vector<TensorPtr> tl_;
};

// Left incomplete here; a shared_ptr member needs no more, and code using this header reaches the
// node through Operator's methods.
struct OperatorNode;

class Operator {
 public:
  // Makes a handle with no node, for which IsEmpty() is true.
  Operator() = default;
  explicit Operator(const std::string& type);
  Operator(const std::string& name, const std::string& type);
  Operator(const std::string& name, const std::string& type, int version);
  virtual ~Operator() = default;

  std::string GetName() const;
  std::string GetOpType() const;
  bool IsEmpty() const { return node_ == nullptr; }

  // Output 0 of src feeds the named input.
  Operator& SetInput(const std::string& name, const Operator& src);
  // Dynamic input `index` (counted from 1) of the named group, e.g. x1, x2.
  Operator& SetInput(const std::string& name, uint32_t index, const Operator& src);
  // Output srcIndex of src feeds input position `index` (declaration order).
  Operator& SetInput(uint32_t index, const Operator& src, uint32_t srcIndex);
  // Output srcName of src feeds the named input.
  Operator& SetInput(const std::string& name, const Operator& src, const std::string& srcName);

  Operator& SetAttr(const std::string& name, const AttrValue& value);
  bool GetAttr(const std::string& name, AttrValue& value) const;

  graphStatus UpdateInputDesc(const std::string& name, const TensorDesc& desc);
  graphStatus UpdateOutputDesc(const std::string& name, const TensorDesc& desc);

  // Declarations an operator class makes for its ports.
  void InputRegister(const std::string& name);
  void OptionalInputRegister(const std::string& name);
  void DynamicInputRegister(const std::string& name, uint32_t count);
  void OutputRegister(const std::string& name);
  void DynamicOutputRegister(const std::string& name, uint32_t count);

  // Identifies the node behind a handle: two handles stand for the same operator when these
  // pointers are equal. The pointee is not const, so even a const Operator gives access to a
  // mutable node.
  const std::shared_ptr<OperatorNode>& node() const { return node_; }

 private:
  std::shared_ptr<OperatorNode> node_;
};

class AttrHolder {
 public:
  // The status is a constant; the result of op.SetAttr is dropped, so GRAPH_SUCCESS says nothing
  // about the attribute itself.
  static graphStatus SetAttr(Operator& op, const std::string& name, const AttrValue& value) {
    op.SetAttr(name, value);
    return GRAPH_SUCCESS;
  }
};

class Buffer {
 public:
  Buffer() = default;
  // Taken by value and moved in, so passing a temporary or a moved vector avoids copying the
  // bytes.
  explicit Buffer(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  const uint8_t* GetData() const { return bytes_.data(); }
  uint8_t* data() { return bytes_.data(); }
  size_t GetSize() const { return bytes_.size(); }
  // Gives writers the vector itself so that they can resize it. Growing it may reallocate, after
  // which pointers taken earlier from GetData() or data() are invalid.
  std::vector<uint8_t>& bytes() { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

class Graph {
 public:
  Graph() = default;
  explicit Graph(const std::string& name) : name_(name) {}
  // Replaces the previous list instead of adding to it, and returns the graph so that SetOutputs
  // can be chained. Objects of classes derived from Operator are cut down to the base when stored
  // in the vector, but the base holds the node pointer, so the node is kept.
  Graph& SetInputs(const std::vector<Operator>& inputs) {
    inputs_ = inputs;
    return *this;
  }
  Graph& SetOutputs(const std::vector<Operator>& outputs) {
    outputs_ = outputs;
    return *this;
  }
  const std::string& GetName() const { return name_; }
  const std::vector<Operator>& inputs() const { return inputs_; }
  const std::vector<Operator>& outputs() const { return outputs_; }

 private:
  std::string name_;
  std::vector<Operator> inputs_;
  // The handles share ownership, so these nodes outlive the caller's own Operator objects.
  // Model::Save starts from this list, so an operator that no output leads to is left out.
  std::vector<Operator> outputs_;
};

class Model {
 public:
  Model() = default;
  Model(const std::string& name, const std::string& version) : name_(name), version_(version) {}
  // Copies the graph's name and handle lists. A later SetInputs or SetOutputs on the caller's
  // Graph is not seen here, while a change to a node is, because the handles share it.
  void SetGraph(const Graph& graph) { graph_ = graph; }
  const Graph& GetGraph() const { return graph_; }
  const std::string& GetName() const { return name_; }
  const std::string& GetVersion() const { return version_; }
  // Serialises the graph reachable from the outputs (0 = success).
  graphStatus Save(Buffer& buffer) const;

 private:
  std::string name_;
  std::string version_;
  Graph graph_;
};

}  // namespace ge
