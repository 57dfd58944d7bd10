// FULLY_CONNECTED for an ONNX Gemm node: Y = alpha * A * B' + beta * C with
// B kept as [N, K].
#include <cmath>
#include <cstring>

#include "cast_bias.h"
#include "conv_support.h"
#include "log.h"
#include "operator_common.h"
#include "operators.h"
#include "sdk_level.h"

namespace QIV {
namespace {

OperandNamer g_gemmNames("NNAPIOperator_GEMM");

std::vector<int32_t> get_initializer_dims(const TmpNode& node, const std::string& name) {
    // An empty result covers a node without ONNX data, an unknown name and a scalar initializer
    // alike, so callers cannot tell these apart.
    std::vector<int32_t> dims;
    if (!node.onnx_node) return dims;
    const auto it = node.initializers.find(name);
    if (it == node.initializers.end()) return dims;
    for (int64_t d : it->second->dims()) dims.push_back(int32_t(uint32_t(uint64_t(d))));
    return dims;
}

// The product of dims from the model; -1 for a negative dimension or a
// product that leaves int64.
int64_t element_count(const std::vector<int32_t>& dims) {
    // An empty list gives 1, as for a scalar, and a zero dimension gives 0, so callers that need
    // data must test for both.
    int64_t n = 1;
    for (int32_t d : dims)
        if (d < 0 || __builtin_mul_overflow(n, int64_t(d), &n)) return -1;
    return n;
}

// The named initializer as single-precision values (empty when it has none,
// or fewer bytes than its dims need).
std::vector<float> initializer_floats(const TmpNode& node, const std::string& name) {
    const std::vector<int32_t> dims = get_initializer_dims(node, name);
    const QIV_DTYPE source = node.get_initializer_dtype(name);
    const void* data = node.get_bias_data(name);
    const int64_t n = element_count(dims);
    // The byte count is compared before any element is read, because the dims and the data length
    // come from the model separately.
    if (!data || source == QIV_DTYPE_NONE || dims.empty() || n <= 0 ||
        size_t(n) * dtype_size(source) > node.get_bias_bytes(name)) {
        return {};
    }
    std::vector<float> v(static_cast<size_t>(n));
    for (size_t i = 0; i < v.size(); ++i) {
        v[i] = float(element_as_number(source, static_cast<const uint8_t*>(data) + i * dtype_size(source)));
    }
    return v;
}

// FULLY_CONNECTED's output is always [batch, n], batch being the input's
// element count over the k features.
NNAPIShape fc_output_shape(const NNAPIShape& input, int32_t k, int32_t n) {
    // A of shape [4, 512] has 2048 elements, so k 512 gives batch 4. A k of zero gives batch 0
    // instead of a division by zero.
    const int32_t count = input.element_count();
    return NNAPIShape::vector({k > 0 ? count / k : 0, n});
}

}  // namespace

// Takes A, B and C in that order, since B's shape fixes the output count n that C must match, and
// a quantised C needs the scales of both. Each is reused if the model already has a tensor of that
// name, otherwise built from the initializer and registered. A failed step marks the operator
// incomplete and returns before inputs and outputs are filled in.
NNAPIOperator_GEMM::NNAPIOperator_GEMM(const TmpNode& node, QIVModel& model) {
    if (!node.onnx_node || node.inputs.size() < 2 || node.outputs.empty()) {
        QIV_LOGE("Gemm %s: needs A and B", node.name.c_str());
        mark_incomplete();
        return;
    }
    const AttributeReader attrs(node.onnx_node);
    const bool trans_a = attrs.get_int("transA", 0) != 0;
    const bool trans_b = attrs.get_int("transB", 0) != 0;
    const float alpha = attrs.get_float("alpha", 1.0f);
    const float beta = attrs.get_float("beta", 1.0f);
    if (trans_a) {
        QIV_LOGE("Gemm %s: transA is not supported", node.name.c_str());
        mark_incomplete();
        return;
    }
    const QIV_DTYPE d = model.compute_dtype();
    const bool quantised = is_quantized(d);
    const std::string& a_name = node.inputs[0];
    const std::string& b_name = node.inputs[1];

    if (!(input_ = model.find_tensor(a_name))) {
        const std::vector<int32_t> dims = get_initializer_dims(node, a_name);
        const void* data = node.get_bias_data(a_name);
        if (dims.empty() || !data) {
            QIV_LOGE("Gemm %s: A is neither produced nor constant", node.name.c_str());
            mark_incomplete();
            return;
        }
        const QuantParams q;
        input_ = std::make_shared<NNAPITensor>(TensorRole::Initializer, a_name,
                                               NNAPIShape::vector(dims),
                                               node.get_initializer_dtype(a_name), d, data, &q,
                                               node.get_bias_bytes(a_name));
        // A tensor without data means the constant could not be used, so it is caught before the
        // model gets it.
        if (!input_->get_data()) {
            mark_incomplete();
            return;
        }
        model.add_tensor(input_);
    }

    if ((weight_ = model.find_tensor(b_name))) {
        // A shared B was laid out and scaled by the Gemm that made it; one
        // that must be transformed differently cannot be shared.
        if (!trans_b || alpha != 1.0f) {
            QIV_LOGE("Gemm %s: B must be a constant of its own for transB 0 or alpha %g",
                     node.name.c_str(), double(alpha));
            mark_incomplete();
            return;
        }
    } else {
        const std::vector<int32_t> dims = get_initializer_dims(node, b_name);
        if (dims.size() != 2 || !node.get_bias_data(b_name)) {
            QIV_LOGE("Gemm %s: B must be a 2-D constant", node.name.c_str());
            mark_incomplete();
            return;
        }
        const QuantParams q;
        // B is already in [N, K] order and needs no scaling, so its bytes go in with their own
        // element type and are converted straight to the compute type. The other path has to
        // compute in float first, and therefore declares its source as FP32.
        if (trans_b && alpha == 1.0f) {
            weight_ = std::make_shared<NNAPITensor>(
                TensorRole::Initializer, b_name, NNAPIShape::vector(dims),
                node.get_initializer_dtype(b_name), d, node.get_bias_data(b_name), &q,
                node.get_bias_bytes(b_name));
        } else {
            // B as [N, K] with alpha folded in.
            const std::vector<float> b = initializer_floats(node, b_name);
            if (b.empty()) {
                QIV_LOGE("Gemm %s: B has no usable data", node.name.c_str());
                mark_incomplete();
                return;
            }
            // For transB 0 the dims are [K, N]. With dims {3, 2}, n is 2 and k is 3, and the value
            // for output 1, feature 0 is read from b[0 * 2 + 1] = b[1] and written to nk[1 * 3 +
            // 0] = nk[3].
            const int32_t n = trans_b ? dims[0] : dims[1], k = trans_b ? dims[1] : dims[0];
            std::vector<float> nk(b.size());
            for (int32_t i = 0; i < n; ++i)
                for (int32_t j = 0; j < k; ++j)
                    nk[size_t(i) * size_t(k) + size_t(j)] =
                        alpha * (trans_b ? b[size_t(i) * size_t(k) + size_t(j)]
                                         : b[size_t(j) * size_t(n) + size_t(i)]);
            weight_ = std::make_shared<NNAPITensor>(TensorRole::Initializer, b_name,
                                                    NNAPIShape::vector({n, k}), FP32, d,
                                                    nk.data(), &q, nk.size() * 4);
        }
        if (!weight_->get_data()) {
            mark_incomplete();
            return;
        }
        model.add_tensor(weight_);
    }
    const std::vector<int32_t> wd = weight_->get_shape().to_dims(!model.use_nhwc());
    // A is 2-D in ONNX; a 4-D activation qualifies only with a 1x1 plane,
    // where its NHWC elements are in the same order.
    const NNAPIShape& a = input_->get_shape();
    // With a larger plane the channel count alone could match k while the flattened element count
    // gave a different batch. The product is taken in 64 bits to avoid overflow.
    const bool plane_ok = a.use_vector || a.rank != 4 || int64_t(a.h) * a.w == 1;
    if (wd.size() != 2 || channel_count(a) != wd[1] || !plane_ok) {
        QIV_LOGE("Gemm %s: A's feature size does not match B", node.name.c_str());
        mark_incomplete();
        return;
    }
    const int32_t n = wd[0];
    // Unquantised tensors may carry no scales. The 0 used then has no effect, because the scales
    // matter only to a quantised bias and output.
    const float s_in = input_->get_scales().empty() ? 0.0f : input_->get_scale(0);
    const float s_w = weight_->get_scales().empty() ? 0.0f : weight_->get_scale(0);

    // ONNX marks an omitted optional input with an empty name, so the input count alone does not
    // show that C is present.
    const bool has_c = node.inputs.size() > 2 && !node.inputs[2].empty();
    // The lookup is skipped when C is absent, which leaves bias_ null and leads to the branch that
    // builds zeros.
    if (has_c && (bias_ = model.find_tensor(node.inputs[2]))) {
        if (beta != 1.0f) {
            QIV_LOGE("Gemm %s: C must be a constant of its own for beta %g", node.name.c_str(),
                     double(beta));
            mark_incomplete();
            return;
        }
    } else {
        BiasRequest r;
        r.from_node = has_c;
        r.name = has_c ? node.inputs[2] : g_gemmNames.next("bias_");
        r.out = n;
        r.type = quantised ? QInt32 : d;
        r.input_scale = s_in;
        r.weight = weight_.get();
        // C must have exactly n values, as broadcasting is not expanded: shapes {8} and {1, 8}
        // both pass for n 8, while {1} does not.
        if (has_c && element_count(get_initializer_dims(node, r.name)) != n) {
            QIV_LOGE("Gemm %s: C must hold one value per output", node.name.c_str());
            mark_incomplete();
            return;
        }
        if (has_c && beta != 1.0f) {
            std::vector<float> c = initializer_floats(node, r.name);
            if (c.size() != size_t(n)) {
                QIV_LOGE("cannot fetch bias");
                mark_incomplete();
                return;
            }
            // Beta is applied to the float values before quantisation, so the integer bias and the
            // entry kept for later scale updates both hold beta * C.
            for (float& v : c) v *= beta;
            // Through a node of the scaled values: the bias is made as usual.
            onnx::TensorProto scaled;
            scaled.set_name(r.name);
            scaled.set_data_type(onnx::TensorProto::FLOAT);
            scaled.add_dims(n);
            scaled.set_raw_data(c.data(), c.size() * 4);
            // The node is copied so that the caller's initializer map stays unchanged. The copy
            // points at the local tensor, so it must not be used beyond this block.
            TmpNode view = node;
            view.initializers[r.name] = &scaled;
            bias_ = make_bias(view, r, model);
        } else {
            bias_ = make_bias(node, r, model);
        }
        if (!bias_) {
            mark_incomplete();
            return;
        }
        model.add_tensor(bias_);
    }
    // FULLY_CONNECTED requires an activation operand even when nothing is fused.
    fuse_ = int32_scalar(g_gemmNames.next("fuse_"), ANEURALNETWORKS_FUSED_NONE);
    model.add_tensor(fuse_);

    output_ = std::make_shared<NNAPITensor>(TensorRole::Immediate, node.outputs[0],
                                            fc_output_shape(a, wd[1], n), d, nullptr, 0);
    if (quantised) {
        quantise_from_map(model, *output_, node.outputs[0]);
        const int level = sdk_level();
        const float product = s_in * s_w;
        // Up to API level 28 NNAPI requires the output scale to be greater than the product of
        // input and filter scales. With scales 0.5 and 0.02 the product is 0.01, so an output
        // scale of 0.008 is raised to about 0.01001.
        if (level <= 28 && output_->get_scale(0) <= product) {
            output_->set_scales({float(double(product) + 1e-5)});
            QIV_LOGI("Warning: Scale of output tensor of quantized GEMM should be greater than "
                     "`input_scale * filter_scale`.");
        }
    }
    // NNAPI matches operands by position: input, weights, bias, activation. All four are
    // registered by now, so their indices can be looked up.
    for (const auto& t : {input_, weight_, bias_, fuse_}) inputs.push_back(model.get_tensor_index(t));
    outputs.push_back(model.add_tensor(output_));
}

void NNAPIOperator_GEMM::update_output_shape(QIVModel& model) {
    // The members stay null if the constructor gave up early, in which case there is nothing to
    // resize.
    if (!input_ || !weight_ || !output_) return;
    const std::vector<int32_t> wd = weight_->get_shape().to_dims(!model.use_nhwc());
    if (wd.size() != 2) return;
    // Only the batch follows the input. When A goes from [4, 512] to [8, 512] the output goes from
    // [4, n] to [8, n], with n and k still read from the weight.
    output_->set_shape(fc_output_shape(input_->get_shape(), wd[1], wd[0]));
}

}  // namespace QIV
