// The operator classes built so far. Each turns one imported node into NNAPI
// operands registered in the model and one NNAPI operation.
#pragma once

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

class NNAPIOperator_Conv2d : public NNAPIOperator {
public:
    NNAPIOperator_Conv2d(const TmpNode& node, QIVModel& model, const char* fused_output_name);
    static bool is_supported(const TmpNode& node);
    int32_t get_op_code() override { return ANEURALNETWORKS_CONV_2D; }
    void update_output_shape(QIVModel& model) override;

private:
    bool make_weight(const TmpNode& node, QIVModel& model, const std::string& name,
                     QIV_DTYPE weight_type);
    bool make_bias(const TmpNode& node, QIVModel& model, QIV_DTYPE bias_type);
    void fold_channels(int32_t factor);

    std::shared_ptr<NNAPITensor> input_, output_, weight_, bias_;
    std::shared_ptr<NNAPITensor> pad_left_, pad_right_, pad_top_, pad_bottom_;
    std::shared_ptr<NNAPITensor> stride_w_, stride_h_, fuse_, use_nchw_;
    std::shared_ptr<NNAPITensor> dilation_h_, dilation_w_;
};

}  // namespace QIV
