/*
 * Turns an imported graph into a registry of tensors and a list of operators, and owns the memory
 * blocks through which inputs and outputs are exchanged. The constructor registers the inputs,
 * lets the operator table build the nodes in graph order, then marks the outputs. Operators,
 * inputs and outputs refer to tensors by the index that add_tensor hands out. The first problem
 * met while building operators or resolving outputs is kept in build_error, and the blocks are
 * allocated only when that string is empty. Later, resize recomputes shapes and replaces the
 * blocks, while an initializer update swaps constant data in place in the registry.
 */
#include "model.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "log.h"

using QIV::NNAPIShape;
using QIV::NNAPITensor;
using QIV::TensorRole;

namespace {

// A zero point from a float: truncated toward zero; values no 32-bit integer
// holds (and not-a-number) give 0.
int32_t truncate_zero_point(float value) {
    // Working in double matters here: 2147483647 has no exact float, so the range test below would
    // round its limit. 127.9 becomes 127 and -3.7 becomes -3.
    const double t = std::trunc(double(value));
    if (std::isnan(t) || t > 2147483647.0 || t < -2147483648.0) return 0;
    return int32_t(t);
}

// The bytes a tensor's shape asks for, counted exactly: -1 when an extent is
// negative or the element or byte count leaves the 32-bit range in which the
// road counts them (the shape's own count wraps there, and a wrapped count
// would size a block that does not hold the tensor).
int64_t exact_byte_size(const NNAPITensor& tensor) {
    // The 64-bit product cannot overflow, because count is held to 2147483647 before each further
    // extent is multiplied in. Extents 70000 and 70000 give 4900000000 and return -1, even if a
    // later extent is 0.
    const NNAPIShape& shape = tensor.get_shape();
    int64_t count = 1;
    for (int32_t d : shape.to_dims(false)) {
        if (d < 0) return -1;
        count *= d;
        if (count > INT32_MAX) return -1;
    }
    const int64_t bytes = count * int64_t(QIV::dtype_size(tensor.get_dtype()));
    return bytes > INT32_MAX ? -1 : bytes;
}

}  // namespace

QIVModel::QIVModel(const QIV::TmpGraph& graph, const QIVShapeMap& shapes,
                   const QIVDeviceCapability& cap, const char* quant_json)
    : capability(cap) {
    // The values must be read before the first set_io_quant call below, which looks them up. The
    // floating-point types have no use for them.
    if (quant_json && capability.dtype != FP32 && capability.dtype != FP16) {
        read_quant_json(quant_json);
    }
    // Kept whole, so that resize can tell whether a later set of shapes differs.
    input_shapes = shapes;
    for (const std::string& name : graph.inputs) {
        const auto shape = input_shapes.find(name);
        // Older ONNX files list their initializers among the inputs; one the
        // caller also gives a shape for would be fed and constant at once.
        if (shape != input_shapes.end() && graph.initializers.count(name)) {
            // The loop goes on after an error so that each bad input gets its own log line.
            build_error = "input " + name + " is also an initializer";
            QIV_LOGE("Input %s is also an initializer", name.c_str());
            continue;
        }
        if (shape == input_shapes.end()) {
            // An initializer without a caller's shape is a plain constant, so it is not registered
            // as an input.
            if (graph.initializers.count(name)) continue;
            build_error = "no shape for input " + name;
            QIV_LOGE("No shape given for input:%s", name.c_str());
            continue;
        }
        // Inputs are registered before the operators are built, so that operators can find them by
        // name. They carry no data of their own; the values arrive through the shared blocks.
        auto tensor = std::make_shared<NNAPITensor>(TensorRole::Input, name, shape->second,
                                                    QIV_DTYPE(capability.dtype), nullptr, 0);
        if (tensor->is_quantized()) set_io_quant(*tensor, name);
        input_indices.push_back(add_tensor(tensor));
    }
    build_operators(graph);
    for (const std::string& name : graph.outputs) {
        const std::shared_ptr<NNAPITensor> tensor = find_tensor(name);
        if (!tensor) {
            if (build_error.empty()) build_error = "output " + name + " is not produced";
            QIV_LOGE("No tensor for output:%s", name.c_str());
            continue;
        }
        // Output tensors exist only once the operators have registered them, so the role is set
        // after the build. allocate_io_memory picks its tensors by this role.
        tensor->set_role(TensorRole::Output);
        if (tensor->is_quantized()) set_io_quant(*tensor, name);
        output_indices.push_back(get_tensor_index(tensor));
    }
    // A refused model is never compiled: no shared memory for it (an output
    // that could not be shaped would only ask for an empty block).
    if (build_error.empty()) allocate_io_memory();
}

QIVModel::~QIVModel() = default;

// Expects one flat JSON object of numbers. Text that does not parse leaves the map empty, and
// set_io_quant then uses its defaults. A value that is not a number is stored as 0, and a repeated
// key keeps its first value.
void QIVModel::read_quant_json(const char* json) {
    cJSON* root = cJSON_Parse(json);
    if (!root) return;
    for (const cJSON* item = root->child; item; item = item->next) {
        // Elements of a JSON array have no key and are passed over.
        if (!item->string) continue;
        const float value = cJSON_IsNumber(item) ? float(item->valuedouble) : 0.0f;
        quant_values.emplace(item->string, value);
    }
    cJSON_Delete(root);
}

// For a tensor named data this looks up data_scale and data_zp. get_quant_value leaves its target
// untouched on a miss, so the two starting values here serve as defaults: scale 1e-5 and zero
// point 0.
void QIVModel::set_io_quant(NNAPITensor& tensor, const std::string& name) const {
    float scale = 1e-5f;
    float zero_point = 0.0f;
    get_quant_value(name + "_scale", &scale);
    get_quant_value(name + "_zp", &zero_point);
    tensor.set_zero_point(truncate_zero_point(zero_point));
    tensor.set_scales({scale});
}

// Walks the nodes in graph order and gives each to the first table entry that has its kind and
// supports it. An activation absorbed by its producer is skipped, and the producer is handed the
// output name recorded in the plan.
void QIVModel::build_operators(const QIV::TmpGraph& graph) {
    const QIV::FusionPlan plan = QIV::plan_fusion(graph);
    const auto& table = QIV::operator_table();
    for (const std::string& name : graph.order) {
        const std::shared_ptr<QIV::TmpNode> node = graph.get_node(name);
        if (!node) continue;
        if (std::find(plan.skip.begin(), plan.skip.end(), node->name) != plan.skip.end()) continue;
        const auto fused = plan.fused_output.find(node->name);
        // The pointer refers to a string inside plan, so it is valid only until this method
        // returns.
        const char* fused_name = fused == plan.fused_output.end() ? nullptr : fused->second.c_str();
        std::shared_ptr<QIV::NNAPIOperator> op;
        for (const QIV::OperatorEntry& entry : table) {
            if (entry.kind != node->kind) continue;
            if (entry.is_supported && !entry.is_supported(*node, *this)) continue;
            op = entry.create(*node, *this, entry.takes_fused_output ? fused_name : nullptr);
            break;
        }
        if (!op) {
            // A node left out would make a different network: refuse the model.
            QIV_LOGE("Unsupported node:%s (%s)", node->name.c_str(), node->op_type.c_str());
            if (build_error.empty()) build_error = "unsupported node " + node->name;
            continue;
        }
        if (!op->is_complete()) {
            QIV_LOGE("Incomplete node:%s (%s)", node->name.c_str(), node->op_type.c_str());
            if (build_error.empty()) build_error = "incomplete node " + node->name;
        }
        // An incomplete operator is still listed, but build_error is already set, so complete()
        // answers false.
        operators.push_back(op);
    }
}

// Any capability type other than the two floating-point ones computes in per-tensor unsigned
// 8-bit.
QIV_DTYPE QIVModel::compute_dtype() const {
    if (capability.dtype == FP16) return FP16;
    if (capability.dtype == FP32) return FP32;
    return QUInt8PerTensor;
}

// Returns 0 when the key is found and -1 when not; on a miss *out keeps what the caller put there.
int QIVModel::get_quant_value(const std::string& key, float* out) const {
    const auto it = quant_values.find(key);
    if (it == quant_values.end()) return -1;
    *out = it->second;
    return 0;
}

uint32_t QIVModel::add_tensor(const std::shared_ptr<NNAPITensor>& tensor) {
    // A tensor registered twice keeps its first index: appending it again
    // would shift every later operand index off by one.
    const auto known = tensor_index.find(tensor.get());
    if (known != tensor_index.end()) return known->second;
    // Both containers grow together here, so the index is also the tensor's position in tensors:
    // the third distinct tensor gets 2. The map is keyed by address, which stays valid because
    // tensors shares ownership.
    const uint32_t index = uint32_t(tensor_index.size());
    tensors.push_back(tensor);
    tensor_index.emplace(tensor.get(), index);
    // When two tensors share a name, lookup by name keeps finding the first.
    tensor_by_name.emplace(tensor->get_name(), tensor);
    return index;
}

std::shared_ptr<NNAPITensor> QIVModel::find_tensor(const std::string& name) const {
    const auto it = tensor_by_name.find(name);
    return it == tensor_by_name.end() ? nullptr : it->second;
}

uint32_t QIVModel::get_tensor_index(const NNAPITensor* tensor) const {
    const auto it = tensor_index.find(tensor);
    // An unregistered tensor gives 0xFFFFFFFF, which is not a usable operand index.
    return it == tensor_index.end() ? 0xFFFFFFFFu : it->second;
}

bool QIVModel::use_nhwc() const {
    if (capability.use_nhwc) return true;
    QIV_LOGE("NCHW is only experimental.");
    return false;
}

// Replaces the data, scales and zero point of the initializers with this name. The byte count must
// equal the tensor's present size, so the shape cannot change this way. A name that matches
// nothing changes nothing and logs nothing.
void QIVModel::unsafe_update_initialzer(const char* name, const void* data, int byte_count,
                                        const std::vector<float>& scales, float zero_point) {
    const int32_t z = truncate_zero_point(zero_point);
    for (const auto& tensor : tensors) {
        if (tensor->get_role() != TensorRole::Initializer || tensor->get_name() != name) continue;
        if (byte_count < 0 || size_t(byte_count) != tensor->byte_size() || !data) {
            QIV_LOGE("Fail to reset data for initializer:%s", name);
            return;
        }
        // A new buffer, not a write into the old one: compilations made
        // before keep the values they were compiled with.
        tensor->set_data(data, size_t(byte_count));
        tensor->set_scales(scales);
        tensor->set_zero_point(z);
        // A 32-bit bias is stored in steps that depend on the weight's scale, so its integers must
        // be derived again from the real values once the new scales are set.
        for (QIV::QuantisedBias& bias : quantised_biases) {
            if (bias.weight != tensor.get()) continue;
            if (!QIV::requantise_bias(bias)) {
                QIV_LOGE("Fail to requantise bias:%s for initializer:%s", bias.bias->get_name().c_str(),
                         name);
            }
        }
    }
}

// Returns early, keeping the present blocks, when each given shape equals the stored one.
// Otherwise the blocks are replaced, so addresses fetched from the old ones must be fetched again.
void QIVModel::resize(const QIVShapeMap& shapes) {
    bool same = true;
    for (const auto& [name, shape] : shapes) {
        const auto it = input_shapes.find(name);
        if (it == input_shapes.end() || !it->second.same_as(shape)) {
            same = false;
            break;
        }
    }
    if (same) return;
    input_shapes = shapes;
    for (const auto& tensor : tensors) {
        if (tensor->get_role() != TensorRole::Input) continue;
        const auto it = input_shapes.find(tensor->get_name());
        if (it != input_shapes.end()) tensor->set_shape(it->second);
    }
    // Operators are updated in the order they were built, after the input shapes are set, because
    // each computes its output from the current shapes of its inputs.
    for (const auto& op : operators) op->update_output_shape(*this);
    allocate_io_memory();
}

// All or nothing: if one tensor is too large or one block cannot be made, both maps end up empty.
void QIVModel::allocate_io_memory() {
    input_memories.clear();
    output_memories.clear();
    for (const auto& tensor : tensors) {
        const bool input = tensor->get_role() == TensorRole::Input;
        const bool output = tensor->get_role() == TensorRole::Output;
        if (!input && !output) continue;
        std::string key = tensor->get_name();
        if (key.empty()) {
            QIV_LOGE(input ? "Fail to fetch input tensor name." : "Fail to fetch output tensor name.");
            // A nameless tensor still needs a key in the map, so it gets a fixed one.
            key = input ? "in_0" : "out_0";
        }
        if (exact_byte_size(*tensor) < 0) {
            QIV_LOGE("Tensor %s: its shape holds more elements than a 32-bit count", key.c_str());
            if (build_error.empty()) build_error = "tensor " + key + " is too large";
            input_memories.clear();
            output_memories.clear();
            return;
        }
        // Input blocks are registered as readable and output blocks as writable, seen from NNAPI's
        // side.
        const std::shared_ptr<QIV::NNAPIData> block =
            QIV::create_nnapi_data(size_t(exact_byte_size(*tensor)), input, output);
        if (!block) {
            input_memories.clear();
            output_memories.clear();
            return;
        }
        (input ? input_memories : output_memories).emplace(key, block);
    }
}
