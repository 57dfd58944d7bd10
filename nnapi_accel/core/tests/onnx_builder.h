// Builds small ONNX models in tests.
#pragma once

#include <string>
#include <vector>

#include "onnx.pb.h"

namespace qivtest {

// Assembles ONNX graphs piece by piece for the tests. The helpers append to a graph the caller
// owns, so nodes keep the order of the calls, and they are linked only by equal tensor names.
// Returned pointers belong to the graph and serve to add attributes afterwards. serialise comes
// last and turns the finished graph into the bytes an importer reads.
inline onnx::NodeProto* add_node(onnx::GraphProto* g, const std::string& op,
                                 const std::vector<std::string>& in,
                                 const std::vector<std::string>& out, const std::string& name = "") {
    onnx::NodeProto* n = g->add_node();
    n->set_op_type(op);
    n->set_name(name);
    for (const auto& s : in) n->add_input(s);
    for (const auto& s : out) n->add_output(s);
    return n;
}

// The attribute's type field stays unset, here and in add_int, so a reader must go by the filled
// value field.
inline void add_ints(onnx::NodeProto* n, const std::string& name, const std::vector<int64_t>& v) {
    onnx::AttributeProto* a = n->add_attribute();
    a->set_name(name);
    for (int64_t x : v) a->add_ints(x);
}

inline void add_int(onnx::NodeProto* n, const std::string& name, int64_t v) {
    onnx::AttributeProto* a = n->add_attribute();
    a->set_name(name);
    a->set_i(v);
}

// Nothing compares the number of values with the product of dims; the caller has to make them
// agree.
inline onnx::TensorProto* add_float_initializer(onnx::GraphProto* g, const std::string& name,
                                                const std::vector<int64_t>& dims,
                                                const std::vector<float>& values) {
    onnx::TensorProto* t = g->add_initializer();
    t->set_name(name);
    t->set_data_type(onnx::TensorProto_DataType_FLOAT);
    for (int64_t d : dims) t->add_dims(d);
    for (float v : values) t->add_float_data(v);
    return t;
}

// Only names are declared, without type or shape, so the input shapes must come from the shape map
// given to the model.
inline void add_io(onnx::GraphProto* g, const std::vector<std::string>& in,
                   const std::vector<std::string>& out) {
    for (const auto& s : in) g->add_input()->set_name(s);
    for (const auto& s : out) g->add_output()->set_name(s);
}

inline std::string serialise(const onnx::GraphProto& g) {
    onnx::ModelProto m;
    *m.mutable_graph() = g;
    return m.SerializeAsString();
}

// A Conv node over `in` with `out_c` output channels, a 1x1 or k x k kernel
// and a bias, its weights counting up.
inline void add_conv(onnx::GraphProto* g, const std::string& in, const std::string& out,
                     int in_c, int out_c, int k, int pad) {
    std::vector<float> w(static_cast<size_t>(out_c * in_c * k * k));
    // Runs from -0.08 to 0.08 in steps of 0.01 and starts again at index 17, so both signs occur
    // in larger kernels.
    for (size_t i = 0; i < w.size(); ++i) w[i] = 0.01f * float(int(i % 17) - 8);
    std::vector<float> b(static_cast<size_t>(out_c));
    for (size_t i = 0; i < b.size(); ++i) b[i] = 0.1f * float(i);
    add_float_initializer(g, out + ".w", {out_c, in_c, k, k}, w);
    add_float_initializer(g, out + ".b", {out_c}, b);
    onnx::NodeProto* n = add_node(g, "Conv", {in, out + ".w", out + ".b"}, {out}, out + "_node");
    // Strides, dilations and group are left out, which in ONNX means 1 for each.
    add_ints(n, "pads", {pad, pad, pad, pad});
}

}  // namespace qivtest
