// The imported graph: nodes with their kinds, tensor names and constant
// inputs, read from ONNX bytes or from the engine's own model format. It lives
// only while a model is created.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "onnx.pb.h"
#include "tensor.h"

namespace flatbuffers {
class Table;
}

namespace QIV {

enum NodeKind : int32_t {
    NodeKind_Unknown = 0,
    NodeKind_Conv = 1,
    NodeKind_GlobalAveragePool = 2,
    NodeKind_Constant = 3,
    NodeKind_Reshape = 4,
    NodeKind_Add = 5,
    NodeKind_Gemm = 6,
    NodeKind_MaxPool = 7,
    NodeKind_Relu = 50,
    NodeKind_Relu6 = 51,
    NodeKind_PRelu = 52,
    NodeKind_Clip = 1000,
};

class TmpNode {
public:
    TmpNode() = default;
    ~TmpNode() = default;

    std::string name;
    std::string op_type;
    const onnx::NodeProto* onnx_node = nullptr;
    const flatbuffers::Table* engine_op = nullptr;
    NodeKind kind = NodeKind_Unknown;
    std::map<std::string, const onnx::TensorProto*> initializers;
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;

    // Constant data of the node (node parameter access).
    const void* get_weight_data(const std::string& name) const;
    const void* get_bias_data(const std::string& name) const;
    // How many bytes get_weight_data / get_bias_data may be read at; 0 when
    // there is no data. Readers must not go past it.
    size_t get_weight_bytes(const std::string& name) const;
    size_t get_bias_bytes(const std::string& name) const;
    std::vector<int32_t> get_weight_shape() const;
    QIV_DTYPE get_initializer_dtype(const std::string& name) const;
    bool has_bias() const;
};

class TmpGraph {
public:
    TmpGraph(const uint8_t* bytes, int32_t length, const char* format_key);
    ~TmpGraph();
    TmpGraph(const TmpGraph&) = delete;
    TmpGraph& operator=(const TmpGraph&) = delete;

    bool load_onnx_graph(const onnx::GraphProto& graph);
    // Reads a verified engine model; false (graph left empty) when the bytes
    // are not a well-formed model of the format.
    bool load_hnq_net(const uint8_t* bytes, size_t length);

    std::shared_ptr<TmpNode> get_node(const std::string& name) const;
    int link_nodes(TmpNode& producer, TmpNode& consumer, const std::string& input_name,
                   const std::string& output_name);

    // False when the bytes could not be read as a model of the format (the
    // graph is then empty).
    bool ok() const { return ok_; }
    // Why the import was refused, when the graph itself is inconsistent
    // (empty for bytes that do not parse).
    const std::string& error() const { return error_; }

    onnx::ModelProto model;
    std::map<std::string, std::shared_ptr<TmpNode>> nodes;
    std::map<std::string, const onnx::TensorProto*> initializers;
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
    std::vector<std::string> order;

private:
    bool ok_ = false;
    std::string error_;
};

int append_unique(std::vector<std::string>& list, const std::string& value);
void replace_or_append(std::vector<std::string>& list, const std::string& new_name,
                       const std::string& old_name);
NodeKind onnx_node_kind(const onnx::NodeProto& node);
NodeKind hnq_node_kind(int32_t op_type);
bool is_kind_supported(NodeKind kind);

// Reads ONNX attributes of one node; the node must outlive the reader.
class AttributeReader {
public:
    explicit AttributeReader(const onnx::NodeProto* node) : node_(node) {}
    float get_float(const std::string& name, float fallback) const;
    int32_t get_int(const std::string& name, int32_t fallback) const;
    std::string get_string(const std::string& name, const std::string& fallback) const;
    std::vector<int32_t> get_ints(const std::string& name,
                                  const std::vector<int32_t>& fallback) const;
    std::vector<float> get_floats(const std::string& name,
                                  const std::vector<float>& fallback) const;
    bool has(const std::string& name) const;

private:
    const onnx::AttributeProto* find(const std::string& name) const;
    const onnx::NodeProto* node_;
};

NNAPIShape conv_output_shape(const NNAPIShape& input, int32_t out_channels, int32_t pad_h,
                             int32_t pad_w, int32_t stride_h, int32_t stride_w,
                             int32_t dilation_h, int32_t dilation_w, int32_t kernel_h,
                             int32_t kernel_w);

}  // namespace QIV
