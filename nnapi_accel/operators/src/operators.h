// The operator classes. Each turns one imported node into NNAPI operands
// registered in the model and at most one NNAPI operation. A constructor that
// cannot express its node exactly logs why and marks itself incomplete, so the
// model is refused rather than run with a different network.
#pragma once

#include <array>
#include <memory>

#include "conv_support.h"
#include "model.h"
#include "nnapi_operator.h"

namespace QIV {

class OperandNamer;

// What the three convolutions (ordinary, depthwise, grouped) share: the
// weight's name, the input and geometry, the bias, the window and layout
// operands and the output. A step that fails logs why and marks the operator
// incomplete.
class NNAPIConvOperator : public NNAPIOperator {
protected:
    explicit NNAPIConvOperator(OperandNamer& names) : names_(names) {}

    // The weight's name, the input and the geometry; false when one is missing.
    bool read_node(const TmpNode& node, QIVModel& model, std::string* weight_name,
                   ConvGeometry* geometry);
    // An ONNX node's weight initializer against the node and its input: four
    // dimensions, kernel_shape (when given) equal to its kernel, and a group
    // count that divides the channels with the weight's input channels per
    // group. False, with the mismatch logged.
    bool check_onnx_weight(const TmpNode& node, const QIVModel& model, const std::string& weight_name,
                           int32_t group) const;
    // The first two dimensions (outputs, inputs per group) of an ONNX node's
    // weight initializer; false when it has no such initializer.
    static bool onnx_weight_dims(const TmpNode& node, int32_t* outputs, int32_t* inputs);
    // The weight's element type: the model's compute type, or for a quantised
    // model 8-bit per channel where the device takes it and `per_channel` allows.
    static QIV_DTYPE weight_dtype(const QIVModel& model, bool per_channel);
    // The weight's data from the node; null, logged, when it has none.
    static const void* weight_data(const TmpNode& node, const std::string& name);
    // Registers the reordered weight in `shape` (per-channel quantised along
    // the outputs when `weight_type` is); false when it cannot be made.
    bool add_weight(QIVModel& model, const std::string& name, const std::vector<int32_t>& shape,
                    QIV_DTYPE source, QIV_DTYPE weight_type, const std::vector<uint8_t>& reordered);
    // The node's bias or zeros, `out` values (32-bit for a quantised model).
    bool add_bias(const TmpNode& node, QIVModel& model, int32_t out, QIV_DTYPE compute,
                  const char* missing_data_message = nullptr);
    // Which layout and dilation operands follow the others: the NCHW flag and
    // dilations from platform level 29 on (below it only dilation 1 can be
    // said), or the NCHW flag always (GROUPED_CONV_2D has no dilations).
    enum class Tail { kLevel29, kLayoutOnly };
    // Pads, strides, the operation's own operand (`extra`, named
    // `extra_member`, when not null), the fused activation and the tail; then
    // the operation's inputs in NNAPI's order.
    void add_window(const TmpNode& node, QIVModel& model, const ConvGeometry& geometry, std::shared_ptr<NNAPITensor>* extra,
                    const char* extra_member, int32_t extra_value, const char* fused_output_name,
                    Tail tail);
    // The output (fused into `fused_output_name` when not null) with its shape
    // and, when quantised, its scale from the model's values.
    void add_output(const TmpNode& node, QIVModel& model, const char* fused_output_name,
                    float default_scale = 1e-5f);
    // The output shape from the window operands: the weight's outputs, or
    // for a depthwise convolution (its multiplier operand given) the input's
    // channels times the multiplier.
    void set_output_shape(const std::shared_ptr<NNAPITensor>* depth_multiplier);

    OperandNamer& names_;
    std::shared_ptr<NNAPITensor> input_, output_, weight_, bias_;
    std::shared_ptr<NNAPITensor> pad_left_, pad_right_, pad_top_, pad_bottom_;
    std::shared_ptr<NNAPITensor> stride_w_, stride_h_, fuse_, use_nchw_;
    std::shared_ptr<NNAPITensor> dilation_h_, dilation_w_;
};

class NNAPIOperator_ReLU : public NNAPIOperator {
public:
    NNAPIOperator_ReLU(const TmpNode& node, QIVModel& model);
    int32_t get_op_code() override { return ANEURALNETWORKS_RELU; }
    void update_output_shape(QIVModel& model) override;

private:
    std::shared_ptr<NNAPITensor> input_, output_;
};

class NNAPIOperator_Add : public NNAPIOperator {
public:
    NNAPIOperator_Add(const TmpNode& node, QIVModel& model, const char* fused_output_name);
    int32_t get_op_code() override { return ANEURALNETWORKS_ADD; }
    void update_output_shape(QIVModel& model) override;

private:
    std::shared_ptr<NNAPITensor> a_, b_, fuse_, output_;
};

class NNAPIOperator_Clip : public NNAPIOperator {
public:
    NNAPIOperator_Clip(const TmpNode& node, QIVModel& model);
    static bool is_supported(const TmpNode& node, const QIVModel& model);
    int32_t get_op_code() override { return op_code_; }
    void update_output_shape(QIVModel& model) override;

private:
    std::shared_ptr<NNAPITensor> input_, output_;
    int32_t op_code_ = ANEURALNETWORKS_RELU6;
};

class NNAPIOperator_Conv2d : public NNAPIConvOperator {
public:
    NNAPIOperator_Conv2d(const TmpNode& node, QIVModel& model, const char* fused_output_name);
    static bool is_supported(const TmpNode& node);
    int32_t get_op_code() override { return ANEURALNETWORKS_CONV_2D; }
    void update_output_shape(QIVModel& model) override;

private:
    bool make_weight(const TmpNode& node, QIVModel& model, const std::string& name,
                     QIV_DTYPE weight_type);
    bool space_to_depth_weight(int32_t factor, const std::vector<int32_t>& unfolded);
};

class NNAPIOperator_Conv2dDepthwise : public NNAPIConvOperator {
public:
    NNAPIOperator_Conv2dDepthwise(const TmpNode& node, QIVModel& model,
                                  const char* fused_output_name);
    static bool is_supported(const TmpNode& node);
    int32_t get_op_code() override { return ANEURALNETWORKS_DEPTHWISE_CONV_2D; }
    void update_output_shape(QIVModel& model) override;

private:
    bool make_weight(const TmpNode& node, QIVModel& model, const std::string& name,
                     QIV_DTYPE weight_type);
    bool space_to_depth_weight(int32_t factor, int32_t out);

    std::shared_ptr<NNAPITensor> depth_multiplier_;
};

class NNAPIOperator_Conv2dGrouped : public NNAPIConvOperator {
public:
    NNAPIOperator_Conv2dGrouped(const TmpNode& node, QIVModel& model,
                                const char* fused_output_name);
    static bool is_supported(const TmpNode& node);
    int32_t get_op_code() override { return ANEURALNETWORKS_GROUPED_CONV_2D; }
    void update_output_shape(QIVModel& model) override;

private:
    bool make_weight(const TmpNode& node, QIVModel& model, const std::string& name,
                     QIV_DTYPE weight_type, int32_t group);

    std::shared_ptr<NNAPITensor> n_groups_;
};

class NNAPIOperator_GEMM : public NNAPIOperator {
public:
    NNAPIOperator_GEMM(const TmpNode& node, QIVModel& model);
    int32_t get_op_code() override { return ANEURALNETWORKS_FULLY_CONNECTED; }
    void update_output_shape(QIVModel& model) override;

private:
    std::shared_ptr<NNAPITensor> input_, weight_, bias_, fuse_, output_;
};

class NNAPIOperator_Constant : public NNAPIOperator {
public:
    NNAPIOperator_Constant(const TmpNode& node, QIVModel& model);
    int32_t get_op_code() override { return -1; }

private:
    std::shared_ptr<NNAPITensor> value_;
};

class NNAPIOperator_Reshape : public NNAPIOperator {
public:
    NNAPIOperator_Reshape(const TmpNode& node, QIVModel& model);
    int32_t get_op_code() override { return ANEURALNETWORKS_RESHAPE; }
    void update_output_shape(QIVModel& model) override;

private:
    std::vector<int32_t> target_dims() const;

    std::shared_ptr<NNAPITensor> input_, shape_, output_;
};

class NNAPIOperator_GlobalAveragePool : public NNAPIOperator {
public:
    NNAPIOperator_GlobalAveragePool(const TmpNode& node, QIVModel& model);
    int32_t get_op_code() override { return ANEURALNETWORKS_AVERAGE_POOL_2D; }
    void update_output_shape(QIVModel& model) override;

private:
    std::shared_ptr<NNAPITensor> input_, output_;
    std::shared_ptr<NNAPITensor> pad_left_, pad_right_, pad_top_, pad_bottom_;
    std::shared_ptr<NNAPITensor> stride_w_, stride_h_, kernel_w_, kernel_h_, fuse_, use_nchw_;
};

// Max pooling (ONNX MaxPool / GlobalMaxPool, engine max pooling) and the
// engine's average pooling, which NNAPI expresses with the same operands.
class NNAPIOperator_MaxPool : public NNAPIOperator {
public:
    NNAPIOperator_MaxPool(const TmpNode& node, QIVModel& model);
    static bool is_global(const TmpNode& node);
    int32_t get_op_code() override { return op_code_; }
    void update_output_shape(QIVModel& model) override;

private:
    bool global_ = false;
    int32_t op_code_ = ANEURALNETWORKS_MAX_POOL_2D;
    std::shared_ptr<NNAPITensor> input_, output_;
    std::shared_ptr<NNAPITensor> pad_left_, pad_right_, pad_top_, pad_bottom_;
    std::shared_ptr<NNAPITensor> stride_w_, stride_h_, kernel_w_, kernel_h_, fuse_, use_nchw_;
};

class NNAPIOperator_PReLU : public NNAPIOperator {
public:
    NNAPIOperator_PReLU(const TmpNode& node, QIVModel& model);
    int32_t get_op_code() override { return ANEURALNETWORKS_PRELU; }
    void update_output_shape(QIVModel& model) override;

private:
    std::shared_ptr<NNAPITensor> input_, output_, alpha_;
};

}  // namespace QIV
