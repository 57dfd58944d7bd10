// The toolkit substitute's model form, shared by the IR library (saving a
// model), the builder (checking and compiling it) and the model manager
// (loading and running it): a flat node table with wired ports, attributes,
// the operator definitions every graph is checked against, and the shapes of
// every operator output.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace hiai_om {

struct TensorData {
  std::vector<int64_t> shape;
  int32_t format = 0;
  int32_t dataType = 0;
  std::vector<uint8_t> bytes;
};

enum AttrKind : int32_t {
  A_NONE = 0, A_STRING = 1, A_FLOAT = 2, A_BOOL = 3, A_INT = 4, A_TENSOR = 5,
  A_LIST_FLOAT = 6, A_LIST_INT = 7, A_LIST_TENSOR = 8,
};

struct Attr {
  int32_t kind = A_NONE;
  bool b = false;
  float f = 0.0f;
  int64_t i = 0;
  std::string s;
  TensorData t;
  std::vector<float> fl;
  std::vector<int64_t> il;
  std::vector<TensorData> tl;
};

// One wired input: the port ("x", a dynamic "x2", or "#k" for a positional
// input k) and the source node's output (by index, or by name when srcName
// is not empty).
struct Input {
  std::string port;
  int32_t src = -1;
  int32_t srcOut = 0;
  std::string srcName;
};

struct Node {
  std::string name;
  std::string type;
  int32_t version = 0;
  std::vector<Input> inputs;
  std::map<std::string, Attr> attrs;
  std::map<std::string, TensorData> inputDescs;   // shape, format, data type only
  std::map<std::string, TensorData> outputDescs;
  std::map<std::string, uint32_t> dynamicInputs;  // declared counts
  std::map<std::string, uint32_t> dynamicOutputs;
};

struct Graph {
  std::string modelName;
  std::string modelVersion;
  std::string graphName;
  std::vector<Node> nodes;
  std::vector<int32_t> inputs;   // Data nodes, in model input order
  std::vector<int32_t> outputs;  // nodes whose output 0 is a model output
};

constexpr uint32_t kSavedMagic = 0x52494547;     // "GEIR": a saved IR model
constexpr uint32_t kCompiledMagic = 0x314D4F48;  // "HOM1": a built offline model

std::vector<uint8_t> serialise(const Graph& graph, uint32_t magic);
// False (with a reason) on a truncated or malformed byte string.
bool deserialise(const uint8_t* data, size_t size, uint32_t magic, Graph& graph, std::string* error);

size_t elementSize(int32_t dataType);
int64_t elementCount(const std::vector<int64_t>& shape);

// A checked graph: every input resolved to (source node, output index) in the
// declared port order, and the shape of every output of every node.
struct ResolvedInput {
  int32_t src = -1;  // -1: optional input left unconnected
  int32_t srcOut = 0;
};
struct CheckedGraph {
  std::vector<std::vector<ResolvedInput>> inputs;          // per node, per declared port
  std::vector<std::vector<std::vector<int64_t>>> shapes;   // per node, per output
  std::vector<int32_t> order;                              // nodes in dependency order
};

// Checks the graph as the toolkit's builder does (operator types, ports,
// attribute names and kinds, required inputs and attributes, constant sizes,
// shapes of every operator) and infers every output shape. False with the
// first fault found.
bool checkGraph(const Graph& graph, CheckedGraph& checked, std::string* error);

// The index range one dimension of a strided slice walks: from lo towards hi
// (exclusive) by the stride, after negative indexes count from the end and
// the masks take the full range; a shrunk dimension keeps the one index
// begin. False when a shrunk index lies outside the dimension.
bool stridedRange(int64_t extent, int64_t begin, int64_t end, int64_t stride, bool beginMask, bool endMask,
                  bool shrink, int64_t& lo, int64_t& hi);

// The integers of a constant of 4-byte elements: int32, or float32 carrying
// int32 bits (the form in which offsets, sizes and counts may be handed
// over); false for any other constant or none.
bool constIntBits(const TensorData* t, std::vector<int64_t>& v);

// A shape as the toolkit reads it: zero extents after a non-zero first one
// are extents the tensor does not have ({4, 0, 0, 0} is four values).
std::vector<int64_t> effectiveShape(const std::vector<int64_t>& shape);

// A strided slice of an input of shape x by the begin, end and strides lists
// and the node's five masks (TensorFlow's meaning: an ellipsis stands for
// the full range of as many dimensions as the lists do not name, a new axis
// adds a dimension of one, a shrunk dimension keeps one index and is
// dropped; without an ellipsis the dimensions past the lists are taken
// whole). For every input dimension the first index, the step and the count
// taken; and the output shape. False with a reason when the slice is not
// well formed.
struct StridedSlicePlan {
  std::vector<int64_t> lo, step, n;
  std::vector<int64_t> shape;
};
bool planStridedSlice(const Node& node, const std::vector<int64_t>& x, const std::vector<int64_t>& begin,
                      const std::vector<int64_t>& end, const std::vector<int64_t>& strides, StridedSlicePlan& plan,
                      std::string* why);

// Attribute readers with the operator definitions' defaults.
int64_t attrInt(const Node& node, const std::string& name, int64_t fallback);
float attrFloat(const Node& node, const std::string& name, float fallback);
bool attrBool(const Node& node, const std::string& name, bool fallback);
std::string attrString(const Node& node, const std::string& name, const std::string& fallback);
std::vector<int64_t> attrInts(const Node& node, const std::string& name, const std::vector<int64_t>& fallback);

}  // namespace hiai_om
