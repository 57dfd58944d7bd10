/*
 * Turns model bytes into a graph of named nodes and gives helpers that edit name lists and choose
 * node kinds. The constructor picks a reader by format key, and `ok_` becomes true only when that
 * reader succeeds. For ONNX the parsed message stays in `model`, while nodes and initializer maps
 * hold raw pointers into it, so the message must stay unchanged as long as they are in use. Nodes
 * are looked up by the name of their first output, and `order` keeps those names in file order.
 */
#include "tmp_graph.h"

#include <algorithm>
#include <cstring>

#include "sdk_level.h"

namespace QIV {

TmpGraph::TmpGraph(const uint8_t* bytes, int32_t length, const char* format_key) {
    if (!format_key || !bytes || length < 0) return;
    // The key must match exactly, case included. Any other key leaves `ok_` false and `error_`
    // empty.
    if (std::strcmp(format_key, "onnx") == 0) {
        // Bytes that do not parse are refused, not imported as whatever the
        // parser kept.
        if (!model.ParseFromArray(bytes, length)) {
            model.Clear();
            return;
        }
        ok_ = load_onnx_graph(*model.mutable_graph());
    } else if (std::strcmp(format_key, "hnq") == 0) {
        ok_ = load_hnq_net(bytes, size_t(length));
    }
}

TmpGraph::~TmpGraph() {
    order.clear();
    outputs.clear();
    inputs.clear();
    initializers.clear();
    nodes.clear();
}

bool TmpGraph::load_onnx_graph(const onnx::GraphProto& graph) {
    // Two constants of one name: which one a node reads would depend on
    // lookup order.
    for (const onnx::TensorProto& t : graph.initializer()) {
        // emplace keeps the first entry and reports false for a repeat, so one call both stores
        // and checks.
        if (!initializers.emplace(t.name(), &t).second) {
            error_ = "initializer " + t.name() + " is defined twice";
            return false;
        }
    }
    for (const onnx::NodeProto& n : graph.node()) {
        auto node = std::make_shared<TmpNode>();
        // A node is known by its first output; one without outputs has no name.
        node->name = n.output_size() > 0 ? n.output(0) : std::string();
        node->op_type = n.op_type();
        node->onnx_node = &n;
        node->kind = onnx_node_kind(n);
        for (const std::string& in : n.input()) {
            node->inputs.push_back(in);
            const auto it = initializers.find(in);
            // The node gets its own map of the constants it reads, so its accessors need no way
            // back to the graph.
            if (it != initializers.end()) node->initializers.emplace(in, it->second);
        }
        for (const std::string& out : n.output()) node->outputs.push_back(out);
        order.push_back(node->name);
        nodes.emplace(node->name, node);
    }
    for (const onnx::ValueInfoProto& v : graph.input()) inputs.push_back(v.name());
    for (const onnx::ValueInfoProto& v : graph.output()) outputs.push_back(v.name());
    return true;
}

std::shared_ptr<TmpNode> TmpGraph::get_node(const std::string& name) const {
    const auto it = nodes.find(name);
    // Null means no node has that name as its first output; callers have to check.
    return it == nodes.end() ? nullptr : it->second;
}

int TmpGraph::link_nodes(TmpNode& producer, TmpNode& consumer, const std::string& input_name,
                         const std::string& output_name) {
    append_unique(producer.outputs, output_name);
    append_unique(consumer.inputs, input_name);
    return 0;
}

int append_unique(std::vector<std::string>& list, const std::string& value) {
    if (std::find(list.begin(), list.end(), value) != list.end()) return -1;
    list.push_back(value);
    return 0;
}

// Replaces in place so that the position in the list, and with it the operand order, survives: {a,
// b, c} with b renamed to x gives {a, x, c}. Only the first match changes.
void replace_or_append(std::vector<std::string>& list, const std::string& new_name,
                       const std::string& old_name) {
    const auto it = std::find(list.begin(), list.end(), old_name);
    if (it != list.end()) {
        *it = new_name;
    } else {
        list.push_back(new_name);
    }
}

// Matching is exact. LeakyRelu shares a kind with PRelu, and GlobalMaxPool with MaxPool, so code
// that must tell them apart has to look at `op_type`.
NodeKind onnx_node_kind(const onnx::NodeProto& node) {
    static const std::pair<const char*, NodeKind> kTable[] = {
        {"Conv", NodeKind_Conv},
        {"Relu", NodeKind_Relu},
        {"PRelu", NodeKind_PRelu},
        {"LeakyRelu", NodeKind_PRelu},
        {"Relu6", NodeKind_Relu6},
        {"GlobalAveragePool", NodeKind_GlobalAveragePool},
        {"Constant", NodeKind_Constant},
        {"Reshape", NodeKind_Reshape},
        {"Add", NodeKind_Add},
        {"Gemm", NodeKind_Gemm},
        {"Clip", NodeKind_Clip},
        {"GlobalMaxPool", NodeKind_MaxPool},
        {"MaxPool", NodeKind_MaxPool},
    };
    for (const auto& [name, kind] : kTable) {
        if (node.op_type() == name) return kind;
    }
    return NodeKind_Unknown;
}

NodeKind hnq_node_kind(int32_t op_type) {
    switch (op_type) {
        case 7: return NodeKind_Add;
        case 12: return NodeKind_Conv;
        case 13: return NodeKind_Conv;
        case 47: return NodeKind_MaxPool;
        case 112: return NodeKind_MaxPool;
        case 49: return NodeKind_PRelu;
        case 69: return NodeKind_Relu;
        default: return NodeKind_Unknown;
    }
}

// Only PRelu depends on the API level: 28 refuses it, 29 accepts it. NodeKind_Unknown passes too,
// so this is no test for recognised operators.
bool is_kind_supported(NodeKind kind) {
    if (kind != NodeKind_PRelu) return true;
    return sdk_level() >= 29;
}

}  // namespace QIV
