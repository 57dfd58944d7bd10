// Helpers the operator classes share.
#pragma once

#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "model.h"

namespace QIV {

// An Initializer scalar of rank 0 holding `value`.
inline std::shared_ptr<NNAPITensor> int32_scalar(const std::string& name, int32_t value) {
    return std::make_shared<NNAPITensor>(TensorRole::Initializer, name, NNAPIShape{}, Int32,
                                         &value, sizeof value);
}

inline std::shared_ptr<NNAPITensor> bool_scalar(const std::string& name, bool value) {
    const uint8_t byte = value ? 1 : 0;
    return std::make_shared<NNAPITensor>(TensorRole::Initializer, name, NNAPIShape{}, BOOL, &byte,
                                         1);
}

// The scale and zero point of a quantised activation from the model's
// quantisation values (defaults 1e-5 and 0).
inline void quantise_from_map(const QIVModel& model, NNAPITensor& tensor,
                              const std::string& name) {
    float scale = 1e-5f, zero_point = 0.0f;
    model.get_quant_value(name + "_scale", &scale);
    model.get_quant_value(name + "_zp", &zero_point);
    tensor.set_zero_point(std::isfinite(zero_point) && std::fabs(zero_point) < 2147483647.0f
                              ? int32_t(zero_point)
                              : 0);
    tensor.set_scales({scale});
}

}  // namespace QIV
