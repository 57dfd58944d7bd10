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

// The value of an Int32 scalar made by int32_scalar, or `fallback` when the
// tensor is absent.
inline int32_t scalar_value(const std::shared_ptr<NNAPITensor>& t, int32_t fallback) {
    if (!t || !t->get_data() || t->data_length() < 4) return fallback;
    int32_t v;
    std::memcpy(&v, t->get_data(), 4);
    return v;
}

// Operand names of one operator class: "<Class>::<member><n>", n a running
// number of the class that only grows.
class OperandNamer {
public:
    explicit OperandNamer(const char* class_name) : class_name_(class_name) {}
    std::string next(const char* member) {
        return std::string(class_name_) + "::" + member + std::to_string(number_++);
    }

private:
    const char* class_name_;
    int64_t number_ = 0;
};

// The scale and zero point of a quantised activation from the model's
// quantisation values (defaults `default_scale` and 0).
inline void quantise_from_map(const QIVModel& model, NNAPITensor& tensor, const std::string& name,
                              float default_scale = 1e-5f) {
    float scale = default_scale, zero_point = 0.0f;
    model.get_quant_value(name + "_scale", &scale);
    model.get_quant_value(name + "_zp", &zero_point);
    tensor.set_zero_point(std::isfinite(zero_point) && std::fabs(zero_point) < 2147483647.0f
                              ? int32_t(zero_point)
                              : 0);
    tensor.set_scales({scale});
}

// The channel count of an activation shape: the last dim of the vector form,
// c of a fixed rank-4 shape, w of ranks 1 to 3, 0 for a scalar.
inline int32_t channel_count(const NNAPIShape& s) {
    if (s.use_vector) return s.dims.empty() ? 0 : s.dims.back();
    if (s.rank == 4) return s.c;
    if (s.rank >= 1 && s.rank <= 3) return s.w;
    return 0;
}

}  // namespace QIV
