// The operator classes. Each turns one imported node into NNAPI operands
// registered in the model and at most one NNAPI operation. A constructor that
// cannot express its node exactly logs why and marks itself incomplete, so the
// model is refused rather than run with a different network.
#pragma once

#include <array>
#include <memory>

#include "model.h"
#include "nnapi_operator.h"

namespace QIV {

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

class NNAPIOperator_Conv2d : public NNAPIOperator {
public:
    NNAPIOperator_Conv2d(const TmpNode& node, QIVModel& model, const char* fused_output_name);
    static bool is_supported(const TmpNode& node);
    int32_t get_op_code() override { return ANEURALNETWORKS_CONV_2D; }
    void update_output_shape(QIVModel& model) override;

private:
    bool make_weight(const TmpNode& node, QIVModel& model, const std::string& name,
                     QIV_DTYPE weight_type);
    bool space_to_depth_weight(int32_t factor, const std::vector<int32_t>& unfolded);

    std::shared_ptr<NNAPITensor> input_, output_, weight_, bias_;
    std::shared_ptr<NNAPITensor> pad_left_, pad_right_, pad_top_, pad_bottom_;
    std::shared_ptr<NNAPITensor> stride_w_, stride_h_, fuse_, use_nchw_;
    std::shared_ptr<NNAPITensor> dilation_h_, dilation_w_;
};

class NNAPIOperator_Conv2dDepthwise : public NNAPIOperator {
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

    std::shared_ptr<NNAPITensor> input_, output_, weight_, bias_;
    std::shared_ptr<NNAPITensor> pad_left_, pad_right_, pad_top_, pad_bottom_;
    std::shared_ptr<NNAPITensor> stride_w_, stride_h_, depth_multiplier_, fuse_, use_nchw_;
    std::shared_ptr<NNAPITensor> dilation_h_, dilation_w_;
};

class NNAPIOperator_Conv2dGrouped : public NNAPIOperator {
public:
    NNAPIOperator_Conv2dGrouped(const TmpNode& node, QIVModel& model,
                                const char* fused_output_name);
    static bool is_supported(const TmpNode& node);
    int32_t get_op_code() override { return ANEURALNETWORKS_GROUPED_CONV_2D; }
    void update_output_shape(QIVModel& model) override;

private:
    bool make_weight(const TmpNode& node, QIVModel& model, const std::string& name,
                     QIV_DTYPE weight_type, int32_t group);

    std::shared_ptr<NNAPITensor> input_, output_, weight_, bias_;
    std::shared_ptr<NNAPITensor> pad_left_, pad_right_, pad_top_, pad_bottom_;
    std::shared_ptr<NNAPITensor> stride_w_, stride_h_, n_groups_, fuse_, use_nchw_;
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
