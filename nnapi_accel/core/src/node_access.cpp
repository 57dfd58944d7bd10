// Node parameter access: constant data, weight shapes and element types of a
// node, ONNX attributes, and the shared output-extent formula.
#include <cstring>

#include "hnq_tables.h"
#include "tmp_graph.h"

namespace QIV {
namespace {

// Null when the node has no initializer of that name, for instance because the value is computed
// at run time.
const onnx::TensorProto* onnx_initializer(const TmpNode& node, const std::string& name) {
    const auto it = node.initializers.find(name);
    return it == node.initializers.end() ? nullptr : it->second;
}

}  // namespace

// An ONNX node looks the data up by name. An engine op holds a single weight, so the name is
// ignored: the float list wins, and the quantised buffer is used only when there is none. Pointers
// taken from an engine op point into the model buffer, which must outlive their use.
const void* TmpNode::get_weight_data(const std::string& name) const {
    if (onnx_node) {
        const onnx::TensorProto* t = onnx_initializer(*this, name);
        return t ? tensor_proto_data(*t) : nullptr;
    }
    if (engine_op) {
        if (const auto* w = hnq_vt::conv_weight(engine_op)) return w->data();
        if (const hnq_vt::Table* q = hnq_vt::quant_weights(engine_op)) {
            const auto* buffer = q->GetPointer<const hnq_vt::Vector<uint8_t>*>(hnq_vt::kQuantBuffer);
            return buffer ? buffer->data() : nullptr;
        }
    }
    return nullptr;
}

// Checks the sources in the same order as get_weight_data, so that length and pointer describe the
// same data. Change both together.
size_t TmpNode::get_weight_bytes(const std::string& name) const {
    if (onnx_node) {
        const onnx::TensorProto* t = onnx_initializer(*this, name);
        size_t length = 0;
        if (t) tensor_proto_data(*t, &length);
        return length;
    }
    if (engine_op) {
        if (const auto* w = hnq_vt::conv_weight(engine_op)) return w->size() * sizeof(float);
        if (const hnq_vt::Table* q = hnq_vt::quant_weights(engine_op)) {
            const auto* buffer = q->GetPointer<const hnq_vt::Vector<uint8_t>*>(hnq_vt::kQuantBuffer);
            return buffer ? buffer->size() : 0;
        }
    }
    return 0;
}

// In ONNX a bias is one more named initializer, so the weight lookup serves for it too. An engine
// op keeps it as a float list and ignores the name.
const void* TmpNode::get_bias_data(const std::string& name) const {
    if (onnx_node) return get_weight_data(name);
    if (engine_op) {
        const auto* bias = hnq_vt::conv_bias(engine_op);
        return bias ? bias->data() : nullptr;
    }
    return nullptr;
}

size_t TmpNode::get_bias_bytes(const std::string& name) const {
    if (onnx_node) return get_weight_bytes(name);
    if (engine_op) {
        const auto* bias = hnq_vt::conv_bias(engine_op);
        return bias ? bias->size() * sizeof(float) : 0;
    }
    return 0;
}

// Gives the extents as output channels, height, width, input channels. An empty result means that
// the shape is not known.
std::vector<int32_t> TmpNode::get_weight_shape() const {
    if (onnx_node) {
        if (onnx_node->input_size() < 2) return {};
        const onnx::TensorProto* t = onnx_initializer(*this, onnx_node->input(1));
        if (!t || t->dims_size() < 4) return {};
        // Keeps the low 32 bits of a 64-bit extent.
        auto low = [&](int i) { return int32_t(uint32_t(uint64_t(t->dims(i)))); };
        // ONNX stores the channels ahead of the kernel extents, so 64, 3, 7, 7 comes back as 64,
        // 7, 7, 3.
        return {low(0), low(2), low(3), low(1)};
    }
    if (engine_op) {
        const hnq_vt::Table* common = hnq_vt::conv_common(engine_op);
        // The same values that the field defaults below would give.
        if (!common) return {0, 1, 1, 0};
        return {common->GetField<int32_t>(hnq_vt::kCommonOutputCount, 0),
                common->GetField<int32_t>(hnq_vt::kCommonKernelY, 1),
                common->GetField<int32_t>(hnq_vt::kCommonKernelX, 1),
                common->GetField<int32_t>(hnq_vt::kCommonInputCount, 0)};
    }
    return {};
}

// QIV_DTYPE_NONE means that no constant was found or that its storage is not one handled here.
QIV_DTYPE TmpNode::get_initializer_dtype(const std::string& name) const {
    if (onnx_node) {
        const onnx::TensorProto* t = onnx_initializer(*this, name);
        return t ? onnx_to_dtype(t->data_type()) : QIV_DTYPE_NONE;
    }
    if (engine_op) {
        if (kind != NodeKind_Conv) return FP32;
        // An engine bias has no name of its own in the file; for a node conv1 it goes by
        // conv1.bias. It is a float list even when the weight is stored as half precision, so this
        // test comes before those on the weight.
        if (name == this->name + ".bias") return FP32;
        if (hnq_vt::conv_weight(engine_op)) return FP32;
        const hnq_vt::Table* q = hnq_vt::quant_weights(engine_op);
        // Of the quantised storage kinds only half precision is accepted, and an absent type field
        // counts as unknown.
        if (q && q->CheckField(hnq_vt::kQuantType) &&
            q->GetField<int32_t>(hnq_vt::kQuantType, 0) == hnq_vt::kQuantTypeHalf) {
            return FP16;
        }
        return QIV_DTYPE_NONE;
    }
    return QIV_DTYPE_NONE;
}

// For ONNX the number of inputs decides, with the bias as the third; for an engine op an empty
// list counts as no bias.
bool TmpNode::has_bias() const {
    if (onnx_node) return onnx_node->input_size() > 2;
    if (engine_op) {
        const auto* bias = hnq_vt::conv_bias(engine_op);
        return bias && bias->size() > 0;
    }
    return false;
}

// Returns the first attribute of that name. A reader without a node finds nothing, so its getters
// return their fallbacks.
const onnx::AttributeProto* AttributeReader::find(const std::string& name) const {
    if (!node_) return nullptr;
    for (const onnx::AttributeProto& a : node_->attribute()) {
        if (a.name() == name) return &a;
    }
    return nullptr;
}

// The fallback stands in only for an absent attribute; the attribute's declared type is not
// checked.
float AttributeReader::get_float(const std::string& name, float fallback) const {
    const onnx::AttributeProto* a = find(name);
    return a ? a->f() : fallback;
}

int32_t AttributeReader::get_int(const std::string& name, int32_t fallback) const {
    const onnx::AttributeProto* a = find(name);
    // Keeps the low 32 bits, so 4294967297 would come back as 1.
    return a ? int32_t(uint32_t(uint64_t(a->i()))) : fallback;
}

std::string AttributeReader::get_string(const std::string& name,
                                        const std::string& fallback) const {
    const onnx::AttributeProto* a = find(name);
    return a ? a->s() : fallback;
}

std::vector<int32_t> AttributeReader::get_ints(const std::string& name,
                                               const std::vector<int32_t>& fallback) const {
    const onnx::AttributeProto* a = find(name);
    // An empty list is treated like an absent attribute, so callers that index the result rely on
    // their fallback being long enough.
    if (!a || a->ints_size() == 0) return fallback;
    std::vector<int32_t> values;
    for (int64_t v : a->ints()) values.push_back(int32_t(uint32_t(uint64_t(v))));
    return values;
}

std::vector<float> AttributeReader::get_floats(const std::string& name,
                                               const std::vector<float>& fallback) const {
    const onnx::AttributeProto* a = find(name);
    if (!a || a->floats_size() == 0) return fallback;
    return std::vector<float>(a->floats().begin(), a->floats().end());
}

// Also true for an attribute with an empty list, for which get_ints and get_floats still return
// the fallback.
bool AttributeReader::has(const std::string& name) const { return find(name) != nullptr; }

// Applies the usual formula to height and width separately, with the same padding on both sides.
// Input 224, padding 3, dilation 1, kernel 7 and stride 2 give a span of 224 + 6 - 6 - 1 = 223, a
// quotient of 111 and an extent of 112.
NNAPIShape conv_output_shape(const NNAPIShape& input, int32_t out_channels, int32_t pad_h,
                             int32_t pad_w, int32_t stride_h, int32_t stride_w,
                             int32_t dilation_h, int32_t dilation_w, int32_t kernel_h,
                             int32_t kernel_w) {
    // 32-bit arithmetic that wraps rather than overflowing; the division
    // truncates toward zero and a stride of 0 gives a quotient of 0.
    auto extent = [](int32_t in, int32_t pad, int32_t dilation, int32_t kernel, int32_t stride) {
        // Computed in 64 bits, where no combination of 32-bit arguments can overflow; the next
        // line then wraps it to 32.
        const int64_t span = int64_t(in) + 2 * int64_t(pad) -
                             int64_t(dilation) * (int64_t(kernel) - 1) - 1;
        const int32_t s32 = int32_t(uint32_t(uint64_t(span)));
        // Dividing the smallest 32-bit integer by -1 would overflow, so that stride is handled as
        // an unsigned negation. With a stride of 0 the extent comes out as 1.
        const int32_t q = stride == 0 ? 0 : (stride == -1 ? int32_t(0u - uint32_t(s32)) : s32 / stride);
        return int32_t(uint32_t(q) + 1u);
    };
    // Starting from a copy carries over the fields not set below.
    NNAPIShape out = input;
    out.c = out_channels;
    out.h = extent(input.h, pad_h, dilation_h, kernel_h, stride_h);
    out.w = extent(input.w, pad_w, dilation_w, kernel_w, stride_w);
    return out;
}

}  // namespace QIV
