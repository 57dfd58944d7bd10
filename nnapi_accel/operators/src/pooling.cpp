// AVERAGE_POOL_2D / MAX_POOL_2D with explicit pads: ONNX GlobalAveragePool,
// MaxPool and GlobalMaxPool, and the engine's pooling ops.
#include <hnq_model/schema.h>

#include "conv_support.h"
#include "log.h"
#include "operator_common.h"
#include "operators.h"
#include "sdk_level.h"

namespace QIV {
namespace {

// Each class counts its own operand names. The counters live as long as the process and never
// restart, so a second model continues the numbering.
OperandNamer g_average_names("NNAPIOperator_GlobalAveragePool");
OperandNamer g_max_names("NNAPIOperator_MaxPool");

// The engine's pooling type: 1 is average, anything else max.
constexpr int8_t kEnginePoolAverage = 1;

// Needs a node with engine_op set, as the pointer is dereferenced unchecked. The result can be
// null, and both callers test it before reading a field.
const hnq::PoolParams* pool_params(const TmpNode& node) {
    return reinterpret_cast<const hnq::ModelOp*>(node.engine_op)->paramsAsPoolParams();
}

// The defaults describe a 1x1 window with stride 1 and no pads. Global pooling relies on them: it
// replaces only the kernel and keeps the strides and pads.
struct PoolGeometry {
    std::array<int32_t, 2> strides{1, 1};     // h, w
    std::array<int32_t, 4> pads{0, 0, 0, 0};  // top, left, bottom, right
    std::array<int32_t, 2> kernel{1, 1};      // h, w
};

// The scalars every pooling operation takes, in registration order, and the
// operands list in NNAPI's order.
struct PoolOperands {
    // Points at the operator's own members, so one helper can fill the slots of both pooling
    // classes and the operator keeps the tensors for later shape updates.
    std::shared_ptr<NNAPITensor>*pad_top, *pad_left, *pad_bottom, *pad_right, *stride_h, *stride_w,
        *kernel_h, *kernel_w, *fuse, *use_nchw;
};

// Creates and registers the scalars, filling the slots behind `o`. It must run before pool_inputs,
// which asks the model for the index of each of these tensors.
void make_pool_scalars(OperandNamer& names, QIVModel& model, const PoolGeometry& g,
                       const PoolOperands& o) {
    auto scalar = [&](std::shared_ptr<NNAPITensor>* slot, const char* member, int32_t value) {
        *slot = int32_scalar(names.next(member), value);
        model.add_tensor(*slot);
    };
    scalar(o.pad_top, "pad_top_", g.pads[0]);
    scalar(o.pad_left, "pad_left_", g.pads[1]);
    scalar(o.pad_bottom, "pad_bottom_", g.pads[2]);
    scalar(o.pad_right, "pad_right_", g.pads[3]);
    scalar(o.stride_h, "stride_h_", g.strides[0]);
    scalar(o.stride_w, "stride_w_", g.strides[1]);
    scalar(o.kernel_h, "kernel_h_", g.kernel[0]);
    scalar(o.kernel_w, "kernel_w_", g.kernel[1]);
    scalar(o.fuse, "fuse_", ANEURALNETWORKS_FUSED_NONE);
    // NNAPI pooling takes the layout flag from API level 29 on. Below that the slot stays null,
    // which pool_inputs reads as "no such operand".
    if (sdk_level() > 28) {
        *o.use_nchw = bool_scalar(names.next("use_nchw_"), !model.use_nhwc());
        model.add_tensor(*o.use_nchw);
    }
}

// Lists the operands as NNAPI expects them: input, pads left, right, top, bottom, then width
// before height for strides and kernel, then the fuse code. This differs from the registration
// order, so swapping entries here would silently change the window.
std::vector<uint32_t> pool_inputs(const QIVModel& model, const std::shared_ptr<NNAPITensor>& input,
                                  const PoolOperands& o) {
    std::vector<uint32_t> list{model.get_tensor_index(input)};
    for (const std::shared_ptr<NNAPITensor>* t : {o.pad_left, o.pad_right, o.pad_top, o.pad_bottom,
                                                  o.stride_w, o.stride_h, o.kernel_w, o.kernel_h,
                                                  o.fuse}) {
        list.push_back(model.get_tensor_index(*t));
    }
    if (*o.use_nchw) list.push_back(model.get_tensor_index(*o.use_nchw));
    return list;
}

// Reads the window back from the scalar operands, not from a PoolGeometry, so it also works after
// construction. An absent pad counts as 0, an absent stride or kernel size as 1. The channel count
// is carried over from the input.
NNAPIShape pool_output_shape(const NNAPIShape& input, const std::shared_ptr<NNAPITensor>* s) {
    // s: pad_top, pad_left, pad_bottom, pad_right, stride_h, stride_w, kernel_h, kernel_w
    return explicit_pad_output_shape(
        input, input.c,
        {scalar_value(s[0], 0), scalar_value(s[1], 0), scalar_value(s[2], 0), scalar_value(s[3], 0)},
        {scalar_value(s[4], 1), scalar_value(s[5], 1)}, {1, 1}, scalar_value(s[6], 1),
        scalar_value(s[7], 1));
}

// Rewrites the value of an existing operand, so the operation's input list stays valid. A slot
// that was never filled is skipped.
void set_scalar(const std::shared_ptr<NNAPITensor>& t, int32_t value) {
    if (t) t->set_data(&value, 4);
}

}  // namespace

NNAPIOperator_GlobalAveragePool::NNAPIOperator_GlobalAveragePool(const TmpNode& node,
                                                                 QIVModel& model) {
    input_ = node.inputs.empty() ? nullptr : model.find_tensor(node.inputs[0]);
    if (!input_ || node.outputs.empty()) {
        QIV_LOGE("GlobalAveragePool %s: input not produced", node.name.c_str());
        mark_incomplete();
        return;
    }
    PoolGeometry g;
    // The window covers the whole input: a 7x7 input gives a 7x7 kernel, which with stride 1 and
    // no pads fits in exactly one position.
    g.kernel = {input_->get_shape().h, input_->get_shape().w};
    const PoolOperands o{&pad_top_, &pad_left_, &pad_bottom_, &pad_right_, &stride_h_,
                         &stride_w_, &kernel_h_, &kernel_w_, &fuse_, &use_nchw_};
    make_pool_scalars(g_average_names, model, g, o);
    inputs = pool_inputs(model, input_, o);
    output_ = std::make_shared<NNAPITensor>(TensorRole::Immediate, node.outputs[0], NNAPIShape{},
                                            model.compute_dtype(), nullptr, 0);
    // The output was created with an empty shape; this fills it in before the tensor is
    // registered.
    update_output_shape(model);
    // An average stays within the range of its inputs, and NNAPI requires this operation's
    // quantised output to share the input's scale and zero point.
    if (output_->is_quantized()) {
        output_->set_zero_point(input_->get_zero_point());
        output_->set_scales(input_->get_scales());
    }
    outputs.push_back(model.add_tensor(output_));
}

// Rewrites the kernel operands together with the output shape. If the input grew from 7x7 to 9x9
// and the kernel stayed at 7x7, the operation would no longer yield the 1x1 output set here.
void NNAPIOperator_GlobalAveragePool::update_output_shape(QIVModel&) {
    if (!input_ || !output_) return;
    const NNAPIShape& in = input_->get_shape();
    set_scalar(kernel_h_, in.h);
    set_scalar(kernel_w_, in.w);
    output_->set_shape(NNAPIShape::nchw(in.n, in.c, 1, 1));
}

// ONNX nodes are told apart by operator type alone. For the engine, Pooling3D always counts as
// global, while Pooling carries a flag in its parameters. Missing parameters give false here, and
// the constructor then refuses the node when it finds them missing too.
bool NNAPIOperator_MaxPool::is_global(const TmpNode& node) {
    if (node.onnx_node) return node.op_type == "GlobalMaxPool";
    if (!node.engine_op) return false;
    if (node.op_type == "Pooling3D") return true;
    if (node.op_type != "Pooling") return false;
    const hnq::PoolParams* p = pool_params(node);
    if (!p) {
        QIV_LOGE("Layer information not found");
        return false;
    }
    return p->isGlobal();
}

NNAPIOperator_MaxPool::NNAPIOperator_MaxPool(const TmpNode& node, QIVModel& model) {
    input_ = node.inputs.empty() ? nullptr : model.find_tensor(node.inputs[0]);
    if (!input_ || node.outputs.empty()) {
        QIV_LOGE("Pooling %s: input not produced", node.name.c_str());
        mark_incomplete();
        return;
    }
    PoolGeometry g;
    // Settled first, because the branches below skip the node's own window for a global pool and
    // update_output_shape later resizes the kernel by it.
    global_ = is_global(node);
    if (node.onnx_node && !global_) {
        const AttributeReader attrs(node.onnx_node);
        const std::vector<int32_t> s = attrs.get_ints("strides", {1, 1});
        const std::vector<int32_t> p = attrs.get_ints("pads", {0, 0, 0, 0});
        const std::vector<int32_t> k = attrs.get_ints("kernel_shape", {1, 1});
        const std::vector<int32_t> d = attrs.get_ints("dilations", {1, 1});
        // The sizes are checked before the elements are indexed below. Comparing whole vectors
        // also rejects a dilation list whose length is not two.
        if (s.size() != 2 || p.size() != 4 || k.size() != 2 || d != std::vector<int32_t>{1, 1} ||
            attrs.get_int("ceil_mode", 0) != 0 || attrs.get_string("auto_pad", "NOTSET") != "NOTSET") {
            QIV_LOGE("MaxPool %s: only 2-D windows with explicit pads, no dilation and floor "
                     "rounding are supported", node.name.c_str());
            mark_incomplete();
            return;
        }
        g.strides = {s[0], s[1]};
        // ONNX lists the pads as top, left, bottom, right, the same order as PoolGeometry, so they
        // are copied straight across.
        g.pads = {p[0], p[1], p[2], p[3]};
        g.kernel = {k[0], k[1]};
    } else if (node.engine_op && node.op_type == "Pooling") {
        const hnq::PoolParams* p = pool_params(node);
        if (!p) {
            QIV_LOGE("Layer information not found");
            mark_incomplete();
            return;
        }
        if (p->type() == kEnginePoolAverage) {
            // NNAPI leaves padding out of the average; the engine's rule for
            // padded windows is not that, so only unpadded ones are taken.
            if (!global_ && (p->padX() != 0 || p->padY() != 0 || p->padType() != 0)) {
                QIV_LOGE("Pooling %s: padded average pooling is not supported", node.name.c_str());
                mark_incomplete();
                return;
            }
            // Any other type keeps the member's default, max pooling.
            op_code_ = ANEURALNETWORKS_AVERAGE_POOL_2D;
        }
        if (!global_) {
            if (p->padType() != 0) {
                QIV_LOGE("Pooling %s: pad type %d is not supported", node.name.c_str(),
                         int(p->padType()));
                mark_incomplete();
                return;
            }
            // x is the width, y the height.
            g.strides = {p->strideY(), p->strideX()};
            // The engine has one pad per axis, used on both sides: padY 1 and padX 2 become {1, 2,
            // 1, 2}.
            g.pads = {p->padY(), p->padX(), p->padY(), p->padX()};
            g.kernel = {p->kernelY(), p->kernelX()};
        }
    } else if (node.engine_op && node.op_type == "Pooling3D") {
        // Only the pooling type is read, since is_global has already answered true for this op and
        // the kernel is taken from the input below.
        const auto* op = reinterpret_cast<const hnq::ModelOp*>(node.engine_op);
        const hnq::Pool3DParams* p = op->paramsAsPool3DParams();
        if (p && p->type() == kEnginePoolAverage) op_code_ = ANEURALNETWORKS_AVERAGE_POOL_2D;
    }
    // Covers ONNX GlobalMaxPool as well, which enters none of the branches above. An input whose
    // height or width is still 0 gives a kernel of 0 and is refused by the next check.
    if (global_) g.kernel = {input_->get_shape().h, input_->get_shape().w};
    for (int32_t v : {g.strides[0], g.strides[1], g.kernel[0], g.kernel[1]}) {
        if (v < 1) {
            QIV_LOGE("Pooling %s: window or stride below 1", node.name.c_str());
            mark_incomplete();
            return;
        }
    }
    // Both range checks come before make_pool_scalars, so a refused window leaves no operands
    // behind in the model.
    for (int32_t v : g.pads) {
        if (v < 0) {
            QIV_LOGE("Pooling %s: pad %d", node.name.c_str(), v);
            mark_incomplete();
            return;
        }
    }
    const PoolOperands o{&pad_top_, &pad_left_, &pad_bottom_, &pad_right_, &stride_h_,
                         &stride_w_, &kernel_h_, &kernel_w_, &fuse_, &use_nchw_};
    make_pool_scalars(g_max_names, model, g, o);
    inputs = pool_inputs(model, input_, o);
    output_ = std::make_shared<NNAPITensor>(TensorRole::Immediate, node.outputs[0],
                                            input_->get_shape(), model.compute_dtype(), nullptr, 0);
    update_output_shape(model);
    const NNAPIShape& in = input_->get_shape();
    // Tested only when the input size is known, as a 0 x 0 input says nothing about the window. A
    // 5 x 5 window on an unpadded 3 x 3 input ends here. There is no return: the output is still
    // registered, and the incomplete mark is what refuses the model.
    if (in.h > 0 && in.w > 0 && (output_->get_shape().h < 1 || output_->get_shape().w < 1)) {
        QIV_LOGE("Pooling %s: the %d x %d window is larger than the padded %d x %d input", node.name.c_str(),
                 g.kernel[0], g.kernel[1], in.h, in.w);
        mark_incomplete();
    }
    // Neither a maximum nor an unpadded average leaves the input's range, so the input's
    // quantisation fits the output.
    if (output_->is_quantized()) {
        output_->set_zero_point(input_->get_zero_point());
        output_->set_scales(input_->get_scales());
    }
    outputs.push_back(model.add_tensor(output_));
}

// Follows a changed input shape. A global window is resized to the input first, because the output
// shape is computed from the kernel operands; other windows keep their size.
void NNAPIOperator_MaxPool::update_output_shape(QIVModel&) {
    if (!input_ || !output_) return;
    if (global_) {
        set_scalar(kernel_h_, input_->get_shape().h);
        set_scalar(kernel_w_, input_->get_shape().w);
    }
    // The order must match the indices pool_output_shape uses: four pads, two strides, two kernel
    // sizes, height before width.
    const std::shared_ptr<NNAPITensor> s[] = {pad_top_,  pad_left_, pad_bottom_, pad_right_,
                                              stride_h_, stride_w_, kernel_h_,   kernel_w_};
    output_->set_shape(pool_output_shape(input_->get_shape(), s));
}

}  // namespace QIV
