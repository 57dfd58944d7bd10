// Building models from small graphs for the operator tests: ONNX graphs with
// the core tests' builder, engine-format graphs with the engine's object form.
#pragma once

#include <hnq_model/object_form.h>
#include <orvia_platform/properties.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "model.h"
#include "onnx_builder.h"

namespace optest {

using namespace qivtest;

// Sets just the compute type and leaves the other fields at their defaults; tests change folding
// or per-channel support on the returned copy.
inline QIVDeviceCapability capability(int32_t dtype) {
    QIVDeviceCapability c;
    c.dtype = dtype;
    return c;
}

// Keeps together what a model was built from. Members are destroyed in reverse order, so the model
// goes before the graph, and the graph before the bytes it was given a pointer into; keep this
// order when adding members.
struct Built {
    std::string bytes;
    std::unique_ptr<QIV::TmpGraph> graph;
    std::unique_ptr<QIVModel> model;
    QIVModel& operator*() const { return *model; }
    QIVModel* operator->() const { return model.get(); }
};

// The shape is bound to the name "x", so a test graph must call its input that. A null json means
// no quantisation entries are passed.
inline Built build_onnx(const onnx::GraphProto& g, const QIVDeviceCapability& cap,
                        QIV::NNAPIShape shape = QIV::NNAPIShape::nchw(1, 4, 6, 6),
                        const char* json = nullptr) {
    Built b;
    b.bytes = serialise(g);
    b.graph = std::make_unique<QIV::TmpGraph>(reinterpret_cast<const uint8_t*>(b.bytes.data()),
                                              int32_t(b.bytes.size()), "onnx");
    b.model = std::make_unique<QIVModel>(*b.graph, QIVShapeMap{{"x", shape}}, cap, json);
    return b;
}

// An engine graph: tensor 0 "x" from an Input op, then `ops` in order.
inline Built build_engine(std::vector<std::unique_ptr<hnq::ModelOpObject>> ops,
                          std::vector<std::string> tensors, const std::string& output,
                          const QIVDeviceCapability& cap,
                          QIV::NNAPIShape shape = QIV::NNAPIShape::nchw(1, 4, 6, 6)) {
    // Tensor indexes in the ops are positions in this name list, and the Input op claims index 0,
    // so the caller's list must begin with "x".
    hnq::ModelGraphObject g;
    g.tensorName = std::move(tensors);
    g.outputNames = {output};
    auto input = std::make_unique<hnq::ModelOpObject>();
    input->name = "x";
    input->type = hnq::OpType_Input;
    input->outputIndexes = {0};
    g.oplist.push_back(std::move(input));
    for (auto& op : ops) g.oplist.push_back(std::move(op));
    flatbuffers::FlatBufferBuilder fbb;
    // Fields equal to their schema default are left out of the buffer, so the reader sees them as
    // absent.
    fbb.ForceDefaults(false);
    fbb.Finish(hnq::packModelGraph(fbb, g));
    Built b;
    // Copied with an explicit size, because the data is binary and may contain zero bytes, and
    // because the builder frees its buffer when this function returns.
    b.bytes.assign(reinterpret_cast<const char*>(fbb.GetBufferPointer()), fbb.GetSize());
    b.graph = std::make_unique<QIV::TmpGraph>(reinterpret_cast<const uint8_t*>(b.bytes.data()),
                                              int32_t(b.bytes.size()), "hnq");
    b.model = std::make_unique<QIVModel>(*b.graph, QIVShapeMap{{"x", shape}}, cap, nullptr);
    return b;
}

// Both index lists refer to positions in the tensor names given to build_engine, where 0 is the
// graph input.
inline std::unique_ptr<hnq::ModelOpObject> engine_op(const std::string& name, hnq::OpType type,
                                                     std::vector<int32_t> in,
                                                     std::vector<int32_t> out) {
    auto o = std::make_unique<hnq::ModelOpObject>();
    o->name = name;
    o->type = type;
    o->inputIndexes = std::move(in);
    o->outputIndexes = std::move(out);
    return o;
}

// Operation input k of operator `op` as an Int32 scalar, or its tensor.
inline const std::shared_ptr<QIV::NNAPITensor>& operand(const QIVModel& m, size_t op, size_t k) {
    // An operator stores indexes into the model's tensor list, not tensors, hence the double
    // lookup. Neither index is checked, and the reference points into the model, so it must not
    // outlive it.
    return m.tensors[m.operators[op]->get_inputs()[k]];
}

inline int32_t scalar(const QIVModel& m, size_t op, size_t k) {
    // Stays -12345 when the operand has no data or fewer than four bytes, so an absent scalar is
    // not mistaken for a real 0.
    int32_t v = -12345;
    const auto& t = operand(m, op, k);
    if (t->get_data() && t->data_length() >= 4) std::memcpy(&v, t->get_data(), 4);
    return v;
}

template <typename T>
std::vector<T> values(const QIV::NNAPITensor& t) {
    // T has to match the stored element size: four bytes read as uint16_t give two values, not
    // one. Bytes left over after the last whole element are dropped.
    std::vector<T> v(t.data_length() / sizeof(T));
    if (!v.empty()) std::memcpy(v.data(), t.get_data(), v.size() * sizeof(T));
    return v;
}

// The platform level the constructors read.
struct SdkLevel {
    explicit SdkLevel(const char* level) { orvia::platform::set_property("ro.build.version.sdk", level); }
    // Resets the properties instead of restoring the earlier level, so an inner SdkLevel would
    // also end the setting of an outer one.
    ~SdkLevel() { orvia::platform::reset_properties(); }
};

}  // namespace optest
